// SdlWindowManager's screens: identities, display metrics, the screen of a
// window, and the screens added or removed. Main thread.
#include <cmath>

#include "linux/screen_ids.h"
#include "linux/screen_metrics.h"
#include "linux/sdl_window_manager.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Used when a screen reports no positive refresh rate.
constexpr float kDefaultRefreshRate = 60.0f;

// X servers name some outputs without the kernel's connector type letter
// ("HDMI-1" for the kernel's "HDMI-A-1").
std::string WithoutTypeLetter(std::string name) {
    // Erasing the two characters at the match drops "-A" and keeps the dash, so "HDMI-A-1" becomes
    // "HDMI-1". The next search starts at that dash, so every occurrence is removed.
    for (std::size_t at = name.find("-A-"); at != std::string::npos; at = name.find("-A-", at)) {
        name.erase(at, 2);
    }
    return name;
}

ScreenSize FrameOf(const KestroPlatform::DisplayInfo& info) {
    return ScreenSize{static_cast<double>(info.bounds.width), static_cast<double>(info.bounds.height)};
}

ScreenSize NativeOf(const KestroPlatform::DisplayInfo& info) {
    return ScreenSize{static_cast<double>(info.nativeWidth), static_cast<double>(info.nativeHeight)};
}

}  // namespace

// A connectedDisplays hook replaces the platform query when set. The list is cached in
// `connected`, which CurrentScreens reads; OnDisplaysChanged refreshes it.
void SdlWindowManager::ReadConnectedDisplays() {
    connected = hooks.connectedDisplays ? hooks.connectedDisplays() : KestroPlatform::ListConnectedDisplays();
}

// Pairs each display from the window system with an EDID from the cached connector list. A display
// matches on the exact output name or on the name without the type letter. Displays with no match
// get an empty EDID. IdentifyScreens then assigns the ids, which are joined back to the displays
// by index. The window system's order is kept, and other methods treat entry 0 as the main screen.
std::vector<SdlWindowManager::Screen> SdlWindowManager::CurrentScreens() {
    const auto displays = windows.GetDisplays();
    std::vector<KestroPlatform::ConnectedDisplay> named;
    for (const auto& info : displays) {
        KestroPlatform::ConnectedDisplay entry{info.name, {}};
        for (const auto& output : connected) {
            if (output.outputName == info.name || WithoutTypeLetter(output.outputName) == info.name) {
                entry.edid = output.edid;
                // The first matching connector wins.
                break;
            }
        }
        named.push_back(std::move(entry));
    }
    const auto identities = IdentifyScreens(named);
    std::vector<Screen> screens;
    // The join stops at the shorter of the two lists.
    for (std::size_t i = 0; i < displays.size() && i < identities.size(); ++i) {
        screens.push_back(Screen{identities[i].id, displays[i], identities[i].display.edid});
    }
    return screens;
}

// Returns the screen with the given id, or else the first screen after a warning. It is empty only
// when there are no screens at all. fallbackLog must hold one placeholder for the id; fmt::runtime
// defers the format check to run time.
std::optional<SdlWindowManager::Screen> SdlWindowManager::FindScreenOrMain(uint64_t screenId,
                                                                          const char* fallbackLog) {
    auto screens = CurrentScreens();
    for (auto& screen : screens) {
        if (screen.id == screenId) {
            return std::move(screen);
        }
    }
    if (screens.empty()) {
        return std::nullopt;
    }
    KLOG_WARN(fmt::runtime(fallbackLog), screenId);
    return std::move(screens.front());
}

std::vector<uint64_t> SdlWindowManager::GetScreenIds() {
    std::vector<uint64_t> ids;
    for (const auto& screen : CurrentScreens()) {
        ids.push_back(screen.id);
    }
    return ids;
}

// Like every lookup here, this rebuilds the screen list on each call.
std::size_t SdlWindowManager::GetScreenCount() { return CurrentScreens().size(); }

// Rounds to a whole rate, so 59.94 gives 60.
float SdlWindowManager::GetRefreshRate(uint64_t screenId) {
    const auto screen = FindScreenOrMain(screenId, "Could not find screen {}, using main screen");
    // Written as !(rate > 0) so that NaN is caught too. The error is logged as fatal, yet the call
    // still returns the 60 default.
    if (!screen || !(screen->info.refreshRate > 0.0f)) {
        KLOG_FATAL("Refresh period is 0");
        return kDefaultRefreshRate;
    }
    return std::round(screen->info.refreshRate);
}

// Unlike its neighbours, this has no main-screen fallback: an unknown id gives 0.
float SdlWindowManager::GetScreenScaleFactor(uint64_t screenId) {
    for (const auto& screen : CurrentScreens()) {
        if (screen.id == screenId) {
            return screen.info.scale;
        }
    }
    return 0.0f;
}

// Always returns true; with no screens at all the scaling is 1.
bool SdlWindowManager::GetScaling(uint64_t screenId, float& scaling) {
    const auto screen = FindScreenOrMain(screenId, "Could not find screen {}, using main screen");
    if (!screen) {
        scaling = 1.0f;
        return true;
    }
    const ScreenSize frame = FrameOf(screen->info);
    const float scale = screen->info.scale;
    scaling = ScreenScaling(frame, scale, BestMatchingSize(screen->id, frame, scale, NativeOf(screen->info)));
    return true;
}

// Returns -1 with config untouched when there are no screens, and 0 otherwise.
int32_t SdlWindowManager::GetCurrentScreenConfiguration(uint64_t screenId, Settings::ScreenConfiguration& config) {
    const auto screen = FindScreenOrMain(screenId, "Screen {} not found, using main screen");
    if (!screen) {
        return -1;
    }
    const ScreenSize frame = FrameOf(screen->info);
    const float scale = screen->info.scale;
    config.width = static_cast<uint64_t>(frame.width);
    config.height = static_cast<uint64_t>(frame.height);
    // The same rounding as GetRefreshRate, but the default is used without a log.
    config.rate = screen->info.refreshRate > 0.0f ? std::round(screen->info.refreshRate) : kDefaultRefreshRate;
    const ScreenSize best = BestMatchingSize(screen->id, frame, scale, NativeOf(screen->info));
    const ScreenSize physical = PhysicalScreenSize(frame, scale, best);
    // A zero physical width leaves config's physical size as the caller set it.
    if (physical.width != 0.0) {
        config.physicalSize.width = static_cast<uint64_t>(physical.width);
        config.physicalSize.height = static_cast<uint64_t>(physical.height);
    }
    config.scaling = ScreenScaling(frame, scale, best);
    return 0;
}

std::vector<uint8_t> SdlWindowManager::GetScreenEDID(uint64_t screenId) {
    // The cache is read before any fresh lookup, so a cached id keeps its first EDID.
    if (const auto cached = edidCache.find(screenId); cached != edidCache.end()) {
        return cached->second;
    }
    for (const auto& screen : CurrentScreens()) {
        if (screen.id == screenId) {
            edidCache.emplace(screenId, screen.edid);
            return screen.edid;
        }
    }
    // Unknown ids are not cached, so a later call for them looks again.
    return {};
}

std::optional<uint64_t> SdlWindowManager::GetWindowScreen(int32_t windowId) {
    const Window* window = Find(windowId);
    if (window == nullptr) {
        KLOG_ERROR("No window controller for window {}", windowId);
        return std::nullopt;
    }
    const auto screens = CurrentScreens();
    if (screens.empty()) {
        return std::nullopt;
    }
    int32_t index = windows.GetWindowDisplay(window->layerId);
    // A negative or out-of-range display index falls back to the first screen.
    if (index < 0 || static_cast<std::size_t>(index) >= screens.size()) {
        KLOG_INFO("No screen yet for window {}, using main screen", windowId);
        index = 0;
    }
    return screens[static_cast<std::size_t>(index)].id;
}

// Returns -1 for an unknown window, an unknown screen (there is no fallback here), a window
// without a frame, or a refused SetFrame; it returns 0 on success.
int32_t SdlWindowManager::MoveWindowToScreen(int32_t windowId, uint64_t screenId) {
    const Window* window = Find(windowId);
    if (window == nullptr) {
        return -1;
    }
    std::optional<Screen> target;
    for (auto& screen : CurrentScreens()) {
        if (screen.id == screenId) {
            target = std::move(screen);
            break;
        }
    }
    const auto frame = windows.GetFrame(window->layerId);
    if (!target || !frame) {
        return -1;
    }
    // Centred on the target's usable area, no larger than it.
    const KestroPlatform::WindowRect& area = target->info.usable;
    // The window keeps its size unless that exceeds the usable area. For example, an 800-wide
    // window on a 1920-wide area at x 0 moves to x 560.
    KestroPlatform::WindowRect moved = *frame;
    moved.width = std::min(moved.width, area.width);
    moved.height = std::min(moved.height, area.height);
    moved.x = area.x + (area.width - moved.width) / 2;
    moved.y = area.y + (area.height - moved.height) / 2;
    return windows.SetFrame(window->layerId, moved) ? 0 : -1;
}

void SdlWindowManager::OnDisplaysChanged() {
    // The connector list is read first, because CurrentScreens takes EDIDs from it.
    ReadConnectedDisplays();
    const auto screens = CurrentScreens();
    std::map<uint64_t, std::string> now;
    for (const auto& screen : screens) {
        // try_emplace keeps the first name when two screens share an id.
        now.try_emplace(screen.id, screen.info.name);
    }
    for (const auto& screen : screens) {
        if (!screenTable.contains(screen.id)) {
            KLOG_INFO("Screen added {}", screen.info.name);
            PostWindowEvent(MakeKestroEvent(KestroDisplayScreenAddedEvent{screen.id, 0}));
            // The entry is added inside the loop, so a second screen with the same id posts no
            // second added event.
            screenTable.emplace(screen.id, screen.info.name);
        }
    }
    // Each id known before but absent now posts a removed event, and then the table becomes the
    // current set.
    for (const auto& [id, name] : screenTable) {
        if (!now.contains(id)) {
            KLOG_INFO("Screen removed {} ({})", name, id);
            PostWindowEvent(MakeKestroEvent(KestroDisplayScreenRemovedEvent{id, 0}));
        }
    }
    screenTable = std::move(now);
}

}  // namespace QOZ
