/*
 * Reads the CPU's model name from /proc/cpuinfo and its online cores and physical memory from
 * sysconf. For the GPU it picks the first cardN directory, in path order, under a DRM root and
 * reads its hex PCI ids and driver link. Every failed read turns into an empty text, 0 or
 * "unknown" rather than an error, so callers may get partly filled infos.
 */
#include "bench/system_infos.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace {

std::string ReadSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    // /proc and /sys files are small; a bound keeps an odd file from growing memory.
    constexpr std::size_t kMaxBytes = 1 << 20;
    std::string text(kMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Shrinks to the bytes actually read; anything past the 1 MiB bound is dropped.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string Trim(std::string text) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    // base() of the reverse iterator points just past the last non-space character; an all-space
    // text was already emptied by the first erase.
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

std::uint32_t ReadHexId(const std::filesystem::path& path) {
    const std::string text = Trim(ReadSmallFile(path));
    if (text.empty()) {
        return 0;
    }
    try {
        // Base 16 also accepts a 0x prefix, so sysfs text such as "0x8086" parses. Text that stoul
        // rejects, or that overflows unsigned long, throws and gives 0.
        return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

std::string CpuModelName(const std::string& cpuinfo) {
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // Keys in cpuinfo are padded with tabs before the colon, hence the trim; the first
        // matching line wins.
        if (Trim(line.substr(0, colon)) == "model name") {
            return Trim(line.substr(colon + 1));
        }
    }
    return {};
}

CpuInfos GetCpuInfos() {
    CpuInfos infos;
    infos.description = CpuModelName(ReadSmallFile("/proc/cpuinfo"));
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which maps to 0 cores.
    infos.nbCores = cores > 0 ? static_cast<std::uint64_t>(cores) : 0;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // systemMemory stays 0 when either query fails.
    if (pages > 0 && pageSize > 0) {
        infos.systemMemory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    return infos;
}

std::optional<GpuInfos> GetGpuInfos(const std::string& drmRoot) {
    std::error_code error;
    std::vector<std::filesystem::path> cards;
    // The error_code overload gives an empty loop when the root is missing, instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(drmRoot, error)) {
        const std::string name = entry.path().filename().string();
        // cardN only: cardN-HDMI-A-1 and the like are its connectors.
        if (name.size() > 4 && name.rfind("card", 0) == 0 &&
            std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
            cards.push_back(entry.path());
        }
    }
    // Lexical path order puts card10 before card2.
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
        const auto device = card / "device";
        // A card without a device/vendor file is skipped; the first one that has it is the result.
        if (!std::filesystem::exists(device / "vendor", error)) {
            continue;
        }
        GpuInfos infos;
        infos.vendorId = ReadHexId(device / "vendor");
        infos.deviceId = ReadHexId(device / "device");
        infos.subSysId = ReadHexId(device / "subsystem_device");
        infos.revisionId = ReadHexId(device / "revision");
        const auto driver = std::filesystem::read_symlink(device / "driver", error);
        // The driver link's last component is the driver's name; without the link the description
        // is "unknown".
        infos.description = error ? std::string("unknown") : driver.filename().string();
        return infos;
    }
    return std::nullopt;
}
