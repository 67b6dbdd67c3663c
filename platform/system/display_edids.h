// The machine's connected displays as the kernel's display drivers see
// them: for each connector of /sys/class/drm whose status is "connected",
// its output name and its EDID. The root is settable so that tests give a
// tree of their own. Any thread (reads files only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KestroPlatform {

// An EDID is whole 128-byte blocks, at most this long.
inline constexpr std::size_t kEdidBlockSize = 128;
inline constexpr std::size_t kMaxEdidSize = 32768;

struct ConnectedDisplay {
    std::string outputName;     // "HDMI-A-1" (the connector folder without "cardN-")
    std::vector<uint8_t> edid;  // empty when the display gives none or an unusable one
};

// True for whole blocks within the bound that start with the EDID header.
bool IsUsableEdid(const std::vector<uint8_t>& edid);

// The connected displays under `root` (default "/sys/class/drm"), sorted by
// connector name. An unreadable or unusable EDID leaves `edid` empty.
std::vector<ConnectedDisplay> ListConnectedDisplays(const std::string& root = "/sys/class/drm");

}  // namespace KestroPlatform
