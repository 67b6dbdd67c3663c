/*
 * Turns a screen's EDID bytes into a QOZ::Screen. The EDID's timings and the caller's extra modes
 * become candidate modes, which LimitScreenModes filters against the size and refresh limits. A
 * process-wide cache, keyed by screen id, holds the EDID bytes and the Screen built from them; a
 * later call with identical bytes skips parsing and reuses the cached names and modes. The
 * saved-configuration flag is read from Settings on every call, hit or miss. The cache mutex is
 * held only while the map is read or written.
 */
#include "edid/screen_from_edid.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "edid/edid_parser.h"
#include "edid/resolution_limiter.h"
#include "logger/logger.h"

namespace {

struct CachedScreen {
    std::vector<uint8_t> edid;
    QOZ::Screen screen;
};

std::mutex gCacheMutex;
std::map<uint64_t, CachedScreen> gScreenCache;

Settings::ScreenConfiguration ModeOf(uint64_t width, uint64_t height, float rate) {
    Settings::ScreenConfiguration mode;
    mode.width = width;
    mode.height = height;
    mode.rate = rate;
    return mode;
}

// Widens through int64, so the sign of a 16-bit side is extended rather than its bits copied.
uint64_t SignExtend(int16_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

bool SavedConfigurationIsValid(uint64_t screenId) {
    Settings settings;
    return settings.getScreenConfiguration(screenId).isValid();
}

}  // namespace

std::vector<Settings::ScreenConfiguration> LimitScreenModes(
    const std::vector<Settings::ScreenConfiguration>& candidates, int16_t maxWidth, int16_t maxHeight,
    float maxRefreshRate) {
    const ResolutionLimiter::Size maximum{maxWidth, maxHeight};
    std::vector<Settings::ScreenConfiguration> modes;
    for (Settings::ScreenConfiguration mode : candidates) {
        if (!mode.isValid()) {
            continue;
        }
        const ResolutionLimiter::Size size{static_cast<int16_t>(mode.width & 0xFFFF),
                                           static_cast<int16_t>(mode.height & 0xFFFF)};
        if (!ResolutionLimiter::IsWithinLimit(size, maximum)) {
            const auto nearest = ResolutionLimiter::GetNearestResolution(size, maximum);
            mode.width = SignExtend(nearest.width);
            mode.height = SignExtend(nearest.height);
        }
        // Dedupe runs after limiting, so two large modes that shrink to one size collapse when the
        // configuration's equality treats them as equal. The earlier one stays.
        if (std::find(modes.begin(), modes.end(), mode) != modes.end()) {
            continue;
        }
        if (mode.rate > maxRefreshRate) {
            continue;
        }
        modes.push_back(mode);
    }
    return modes;
}

QOZ::Screen ScreenFromEDID(const std::vector<uint8_t>& edid, uint64_t screenId, int16_t maxWidth,
                           int16_t maxHeight, const Settings::ScreenConfiguration& current, float scaling,
                           float maxRefreshRate,
                           const std::vector<Settings::ScreenConfiguration>& extraModes) {
    Settings::ScreenConfiguration currentMode = current;
    // An invalid current mode passes through untouched; a valid one that is too fast for the limit
    // is capped rather than dropped.
    if (currentMode.isValid() && currentMode.rate > maxRefreshRate) {
        currentMode.rate = maxRefreshRate;
    }
    // Extra modes go first, so when a cached or EDID mode duplicates one of them, the extra mode
    // is the one kept.
    std::vector<Settings::ScreenConfiguration> candidates = extraModes;

    // The entry is copied out so that the settings read and the mode limiting below run without
    // the lock.
    std::optional<QOZ::Screen> cached;
    {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        auto it = gScreenCache.find(screenId);
        // A hit needs the same bytes, not just the same id; repeated empty EDIDs hit as well.
        if (it != gScreenCache.end() && it->second.edid == edid) {
            cached = it->second.screen;
        }
    }
    if (cached) {
        // The cached modes were limited by the first call's maxima and include that call's extra
        // modes; they are limited again here with the current maxima, but sizes cut earlier are
        // not restored.
        candidates.insert(candidates.end(), cached->availableResolutions.begin(),
                          cached->availableResolutions.end());
        QOZ::Screen result;
        result.id = cached->id;
        result.manufacturer = cached->manufacturer;
        result.model = cached->model;
        // On a hit, the scaling stored by the first build is returned and this call's scaling
        // argument is not used.
        result.scaling = cached->scaling;
        result.known = SavedConfigurationIsValid(screenId);
        result.currentResolution = currentMode;
        result.availableResolutions = LimitScreenModes(candidates, maxWidth, maxHeight, maxRefreshRate);
        return result;
    }

    std::string maker = "Unknown";
    std::string model = "Screen";
    const auto parser = EdidParser::FromBytes(edid);
    // Empty, unparseable and bad-checksum EDIDs all keep the "Unknown" and "Screen" names and add
    // no EDID modes, so only the extra modes remain candidates.
    if (edid.empty()) {
        KLOG_ERROR("EDID is empty for screen {}", screenId);
    } else if (!parser.IsValid() || !parser.IsChecksumValid()) {
        KLOG_ERROR("EDID not valid while parsing");
    } else {
        maker = parser.GetVendorName();
        model = parser.GetProductName();
        auto addTimings = [&](const std::vector<EdidTimingMode>& timings) {
            for (const auto& t : timings) {
                const auto mode = ModeOf(static_cast<uint64_t>(t.width), static_cast<uint64_t>(t.height),
                                         static_cast<float>(t.refreshRate));
                if (mode.isValid()) {
                    KLOG_INFO("Add timing {}", mode.toString());
                    candidates.push_back(mode);
                }
            }
        };
        addTimings(parser.GetStandardTimings());
        addTimings(parser.GetEstablishedTimings());
        // Native and extended detailed timings are both added; only the native ones are logged.
        const auto [native, extended] = parser.GetDetailedTimings();
        for (const auto& t : native) {
            const auto mode = ModeOf(static_cast<uint64_t>(t.hActive), static_cast<uint64_t>(t.vActive),
                                     static_cast<float>(t.refreshRate));
            if (mode.isValid()) {
                KLOG_INFO("Add detailed timing (1) {}", mode.toString());
                candidates.push_back(mode);
            }
        }
        for (const auto& t : extended) {
            const auto mode = ModeOf(static_cast<uint64_t>(t.hActive), static_cast<uint64_t>(t.vActive),
                                     static_cast<float>(t.refreshRate));
            if (mode.isValid()) {
                candidates.push_back(mode);
            }
        }
    }

    QOZ::Screen result;
    result.id = screenId;
    result.manufacturer = maker;
    result.model = model;
    result.known = SavedConfigurationIsValid(screenId);
    result.scaling = scaling;
    result.currentResolution = currentMode;
    result.availableResolutions = LimitScreenModes(candidates, maxWidth, maxHeight, maxRefreshRate);
    {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        // Overwrites any entry for this id, so a changed EDID replaces the old entry. Invalid
        // EDIDs are stored too and are not parsed again while their bytes stay the same.
        gScreenCache[screenId] = CachedScreen{edid, result};
    }
    return result;
}

size_t ReadEdidFile(const std::filesystem::path& path, uint8_t* buffer, size_t capacity) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return 0;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return 0;
    }
    // The whole file is read before truncation: a 256-byte file with capacity 128 copies and
    // returns 128.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t count = std::min(bytes.size(), capacity);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count), buffer);
    return count;
}

std::string EdidToHexString(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High nibble first: 0x3C gives '3' then 'c'.
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}
