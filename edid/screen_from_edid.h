// Builds the description of a local screen from its EDID, its current mode
// and the client's limits. Callable from any thread: the per-screen cache is
// locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "edid/screen.h"
#include "settings/settings.h"

// Maker and model are parsed once per screen id and EDID content; a screen
// whose EDID changes (another monitor on the same port) is parsed again.
QOZ::Screen ScreenFromEDID(const std::vector<uint8_t>& edid, uint64_t screenId, int16_t maxWidth,
                           int16_t maxHeight, const Settings::ScreenConfiguration& current, float scaling,
                           float maxRefreshRate,
                           const std::vector<Settings::ScreenConfiguration>& extraModes);

// Valid modes in order, sizes limited, duplicates (first wins) and modes above
// the maximum refresh rate dropped.
std::vector<Settings::ScreenConfiguration> LimitScreenModes(
    const std::vector<Settings::ScreenConfiguration>& candidates, int16_t maxWidth, int16_t maxHeight,
    float maxRefreshRate);

// Copies at most `capacity` bytes of the file into `buffer`; 0 when the file
// does not exist or cannot be read.
size_t ReadEdidFile(const std::filesystem::path& path, uint8_t* buffer, size_t capacity);

// Two lower-case hexadecimal digits per byte, no separators.
std::string EdidToHexString(const std::vector<uint8_t>& bytes);
