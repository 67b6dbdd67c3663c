/*
 * Classifies the machine's power source from a power_supply folder. Each supply's type and scope
 * files are read through ReadAttribute, and supplies are visited in sorted path order. The first
 * Battery or UPS whose scope is not Device decides the result.
 */
#include "platform/system/power_source.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace KestroPlatform {

namespace {

// The attribute files are one short line; anything longer is not ours.
constexpr std::size_t kMaxAttributeLength = 64;

std::string ReadAttribute(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    // A missing, empty or overlong file gives an empty string, which matches no type.
    if (!in || !std::getline(in, line) || line.size() > kMaxAttributeLength) {
        return {};
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

}  // namespace

int32_t ReadPowerSourceType(const std::string& root) {
    std::error_code error;
    std::vector<std::filesystem::path> supplies;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        supplies.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes "first" mean first by name.
    std::sort(supplies.begin(), supplies.end());
    for (const auto& supply : supplies) {
        const std::string type = ReadAttribute(supply / "type");
        if (type != "Battery" && type != "UPS") {
            continue;
        }
        // A missing scope file reads as empty and counts as a system supply.
        if (ReadAttribute(supply / "scope") == "Device") {
            continue;
        }
        return type == "Battery" ? kPowerInternalBattery : kPowerOtherSource;
    }
    return kPowerNoSource;
}

}  // namespace KestroPlatform
