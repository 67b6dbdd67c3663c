// The display questions of the session client, the topology snapshot and
// its log dump.
#include "app/app.h"
#include "edid/resolution_limiter.h"

#include <sstream>

#include "edid/screen_from_edid.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Marks a window with no entry in windowOutputs. Split like a stream id, it reads as client 255
// (0xFFFF >> 8) and output 255 (0xFFFF & 0xFF).
constexpr uint16_t kNoStream = 0xFFFF;

// Rates below App::kMinRefreshRate are raised to it with a warning; every other rate is returned
// unchanged.
float WithRefreshFloor(float rate) {
    if (rate < App::kMinRefreshRate) {
        KLOG_WARN("Refresh rate is too low ({}Hz), setting to minimum value of {}Hz", rate,
                  static_cast<int>(App::kMinRefreshRate));
        return App::kMinRefreshRate;
    }
    return rate;
}

// The fallback configuration sets scaling to 1.0; every other field keeps the type's defaults.
Settings::ScreenConfiguration EmptyConfiguration() {
    Settings::ScreenConfiguration config;
    config.scaling = 1.0f;
    return config;
}

}  // namespace

// A stream id packs the client in its high byte and the output in its low byte, and only the
// output byte is compared. For example, stream 0x0201 (client 2, output 1) matches outputId 1. The
// client parameter is unused, so the first window in map order that shows the output wins, and -1
// means none.
int32_t App::FindWindowOfOutput(int32_t, uint8_t outputId) {
    for (const auto& [windowId, streamId] : windowOutputs) {
        if ((streamId & 0xFF) == outputId) {
            return windowId;
        }
    }
    return -1;
}

// A missing window (-1) reaches GetWindowScreen like any other id. Without a screen the method
// logs and returns false, leaving scaling untouched.
bool App::GetScaling(int32_t clientId, uint8_t outputId, float& scaling) {
    const int32_t window = FindWindowOfOutput(clientId, outputId);
    const auto screen = windowManager->GetWindowScreen(window);
    if (!screen) {
        KLOG_ERROR("Failed to get screen for window {} (client {} / output {})", window, clientId, outputId);
        return false;
    }
    return windowManager->GetScaling(*screen, scaling);
}

// Resolves the output to its window and screen, then uses the screen-id overload. It returns 0
// when no screen is found.
int32_t App::GetScreenConfiguration(int32_t clientId, uint8_t outputId, Settings::ScreenConfiguration& config) {
    const int32_t window = FindWindowOfOutput(clientId, outputId);
    const auto screen = windowManager->GetWindowScreen(window);
    if (!screen) {
        KLOG_ERROR("Failed to get screen for window {} (client {} / output {})", window, clientId, outputId);
        return 0;
    }
    return GetScreenConfiguration(*screen, config);
}

int32_t App::GetScreenConfiguration(uint64_t screenId, Settings::ScreenConfiguration& config) {
    // Nothing is adjusted when the window manager reports a negative result: config stays as the
    // call left it, and that result is returned.
    const int32_t result = windowManager->GetCurrentScreenConfiguration(screenId, config);
    if (result >= 0) {
        // The floor is applied before the cap, so a max_framerate below the floor still wins. For
        // example, 144Hz with max_framerate 60 gives 60. A max_framerate of 0 disables the cap.
        config.rate = WithRefreshFloor(config.rate);
        if (options->max_framerate > 0.0f && config.rate > options->max_framerate) {
            config.rate = options->max_framerate;
        }
        // Sizes are limited only when both maxima are positive. The same limit applies to the
        // pixel size and to the physical size.
        if (options->max_width > 0 && options->max_height > 0) {
            // The limiter works on 16-bit sizes; the result is widened back
            // with its sign.
            const ResolutionLimiter::Size maximum{static_cast<int16_t>(options->max_width),
                                                  static_cast<int16_t>(options->max_height)};
            const auto limit = [&maximum](uint64_t& width, uint64_t& height) {
                const auto nearest = ResolutionLimiter::GetNearestResolution(
                    {static_cast<int16_t>(width), static_cast<int16_t>(height)}, maximum);
                width = static_cast<uint64_t>(static_cast<int64_t>(nearest.width));
                height = static_cast<uint64_t>(static_cast<int64_t>(nearest.height));
            };
            limit(config.width, config.height);
            limit(config.physicalSize.width, config.physicalSize.height);
        }
        // The remote screen's place in the VM's layout is the one saved.
        const Settings::ScreenConfiguration saved = Settings().getScreenConfiguration(screenId);
        // Only the position comes from settings. Size, rate and scaling stay as reported and
        // limited above.
        config.posX = saved.posX;
        config.posY = saved.posY;
    }
    return result;
}

// When no screen is found, 0.0f is returned directly and never raised to the floor.
float App::GetRefreshRate(int32_t clientId, uint8_t outputId) {
    const int32_t window = FindWindowOfOutput(clientId, outputId);
    const auto screen = windowManager->GetWindowScreen(window);
    if (!screen) {
        KLOG_ERROR("Failed to get screen for window {} (client {} / output {})", window, clientId, outputId);
        return 0.0f;
    }
    return WithRefreshFloor(windowManager->GetRefreshRate(*screen));
}

// EDIDs are cached per screen id in screenEdids. The first query stores whatever the window
// manager returns, an empty vector included. The screen added and removed handlers drop an entry
// so the next query asks again.
std::vector<uint8_t> App::GetScreenEDID(int32_t clientId, uint8_t outputId) {
    const int32_t window = FindWindowOfOutput(clientId, outputId);
    const auto screen = windowManager->GetWindowScreen(window);
    if (!screen) {
        KLOG_ERROR("Failed to get screen for window {} (client {} / output {})", window, clientId, outputId);
        return {};
    }
    const auto it = screenEdids.find(*screen);
    if (it != screenEdids.end()) {
        return it->second;
    }
    auto edid = windowManager->GetScreenEDID(*screen);
    screenEdids[*screen] = edid;
    return edid;
}

// nullopt here means no window shows the output. Otherwise GetWindowScreen's own optional is
// returned, which may also be empty.
std::optional<uint64_t> App::GetScreenID(int32_t clientId, uint8_t outputId) {
    const int32_t window = FindWindowOfOutput(clientId, outputId);
    if (window == -1) {
        KLOG_FATAL("No window found for client {} / output {}", clientId, outputId);
        return std::nullopt;
    }
    return windowManager->GetWindowScreen(window);
}

// Windows without a screen are left out of the snapshot.
Topology App::GetTopology() {
    Topology topology;
    const int32_t mainWindow = windowManager->GetMainWindowId();
    for (const int32_t windowId : windowManager->GetWindowIds()) {
        const auto screen = windowManager->GetWindowScreen(windowId);
        if (!screen) {
            continue;
        }
        const auto it = windowOutputs.find(windowId);
        // A window without an output entry, or one whose client byte equals stoppingClientId,
        // keeps the empty configuration. For example, stream 0x0201 belongs to client 2, so it is
        // not queried while client 2 is stopping.
        const uint16_t streamId = it == windowOutputs.end() ? kNoStream : it->second;
        Settings::ScreenConfiguration config = EmptyConfiguration();
        if (static_cast<int32_t>(streamId >> 8) != stoppingClientId && m_PrimaryClient) {
            config = m_PrimaryClient->GetCurrentResolution(static_cast<uint8_t>(streamId & 0xFF));
        }
        topology.windows.push_back(TopologyWindow{windowId, windowId == mainWindow, *screen, config});
    }
    // Every listed screen is described, including screens with no window. The result of
    // GetScreenConfiguration is ignored, so on failure the configuration keeps whatever defaults
    // it holds.
    for (const uint64_t screenId : windowManager->GetScreenIds()) {
        const auto edid = windowManager->GetScreenEDID(screenId);
        Settings::ScreenConfiguration config = EmptyConfiguration();
        GetScreenConfiguration(screenId, config);
        const auto modes = availableResolutions.find(screenId);
        const float scale = windowManager->GetScreenScaleFactor(screenId);
        // Screens for which no resolution list was received get an empty list of modes.
        topology.screens.push_back(ScreenFromEDID(
            edid, screenId, static_cast<int16_t>(options->max_width), static_cast<int16_t>(options->max_height),
            config, scale, options->max_framerate,
            modes == availableResolutions.end() ? std::vector<Settings::ScreenConfiguration>{} : modes->second));
    }
    return topology;
}

// Builds a fresh topology each time, so every dump queries the window manager and the primary
// client again.
void App::DumpTopology() {
    KLOG_INFO("Topology:");
    const Topology topology = GetTopology();
    KLOG_INFO("\tWindows:");
    for (const auto& window : topology.windows) {
        const auto it = windowOutputs.find(window.id);
        const uint16_t streamId = it == windowOutputs.end() ? kNoStream : it->second;
        KLOG_INFO("\t\tWindow {}(main: {}) on screen {} with configuration {}", window.id, window.isMain,
                  window.screenId, window.vm.toString());
        // Client and output are split out of the stream id. A window without an entry prints 255
        // for both.
        KLOG_INFO("\t\t\tclient: {}", streamId >> 8);
        KLOG_INFO("\t\t\toutput: {}", streamId & 0xFF);
    }
    KLOG_INFO("\tScreens:");
    for (const auto& screen : topology.screens) {
        KLOG_INFO("\t\tScreen {} ({} {}) {}", screen.id, screen.manufacturer, screen.model,
                  screen.currentResolution.toString());
    }
}

// The primary client's outputs are listed before the topology; with no primary client only the
// topology is logged.
void App::DumpClientWindowTopology() {
    KLOG_INFO("Clients:");
    if (m_PrimaryClient) {
        for (const uint8_t output : m_PrimaryClient->GetOutputIds()) {
            KLOG_INFO("\tClient {} / Output {}", m_PrimaryClient->GetId(), static_cast<int>(output));
        }
    }
    DumpTopology();
}

}  // namespace QOZ
