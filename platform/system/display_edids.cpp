/*
 * Finds connected display connectors under a sysfs-style tree and reads each one's EDID.
 * ListConnectedDisplays filters folders by name and status file, then reads the edid file through
 * ReadBounded, capped just past kMaxEdidSize. It keeps the bytes only if IsUsableEdid accepts
 * them. Unreadable files simply yield empty bytes or an empty line.
 */
#include "platform/system/display_edids.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace KestroPlatform {

namespace {

// The eight bytes every EDID begins with.
constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// At most `limit` + 1 bytes, so that an oversized file is seen as such
// without reading all of it.
std::vector<uint8_t> ReadBounded(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (!in) {
        return bytes;
    }
    bytes.resize(limit + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Shrinks to what was read: with limit 32768, a 32896-byte file gives 32769 bytes, which
    // IsUsableEdid then rejects as too long.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::string ReadFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

bool IsUsableEdid(const std::vector<uint8_t>& edid) {
    // A 200-byte file fails the block test (200 % 128 = 72); passing all three tests means at
    // least 128 bytes, so comparing 8 header bytes stays in range.
    if (edid.empty() || edid.size() > kMaxEdidSize || edid.size() % kEdidBlockSize != 0) {
        return false;
    }
    return std::equal(std::begin(kHeader), std::end(kHeader), edid.begin());
}

std::vector<ConnectedDisplay> ListConnectedDisplays(const std::string& root) {
    std::vector<ConnectedDisplay> displays;
    std::error_code error;
    // With the error_code form, a missing root gives an empty loop instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string folder = entry.path().filename().string();
        // Connectors are "card<N>-<output>"; "card<N>" itself is the device.
        if (folder.rfind("card", 0) != 0) {
            continue;
        }
        const std::size_t dash = folder.find('-');
        // The first dash splits off the output name, so "card0-HDMI-A-1" gives "HDMI-A-1"; a
        // folder ending in a dash is skipped.
        if (dash == std::string::npos || dash + 1 >= folder.size()) {
            continue;
        }
        if (ReadFirstLine(entry.path() / "status") != "connected") {
            continue;
        }
        ConnectedDisplay display;
        display.outputName = folder.substr(dash + 1);
        display.edid = ReadBounded(entry.path() / "edid", kMaxEdidSize);
        if (!IsUsableEdid(display.edid)) {
            display.edid.clear();
        }
        displays.push_back(std::move(display));
    }
    // Plain string order puts uppercase before lowercase, so "eDP-1" sorts after "VGA-1".
    std::sort(displays.begin(), displays.end(),
              [](const ConnectedDisplay& a, const ConnectedDisplay& b) { return a.outputName < b.outputName; });
    return displays;
}

}  // namespace KestroPlatform
