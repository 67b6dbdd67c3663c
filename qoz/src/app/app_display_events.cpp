// Display and screen events: the display requests of the page, the remote
// outputs' resolutions, local screens coming and going, further windows and
// the end of an output.
#include "app/app.h"
#include "edid/composition_manager.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "state_monitor/state_monitor.h"

namespace QOZ {

namespace {

// The same absent-stream marker as in the display queries: it splits into client 255 and output
// 255.
constexpr uint16_t kNoStream = 0xFFFF;
// Reported to the start-up monitor when a further window opens.
constexpr RendererState kFurtherWindowState = static_cast<RendererState>(47);
// Passed to CreateWindow for a further window when no saved frame is used.
constexpr float kWindowSizeRatio = 0.8f;

// The manufacturer and a space are left out when the manufacturer is empty.
std::string ScreenText(const Screen& screen) {
    return screen.manufacturer.empty() ? screen.model : screen.manufacturer + " " + screen.model;
}

}  // namespace

void App::SendDisplayMetric(std::string_view event, nlohmann::json extra) {
    nlohmann::json values = {{"type", "display_management"}, {"event", std::string(event)}};
    // update() overwrites matching keys, so an extra "type" or "event" key replaces the default
    // one.
    values.update(extra);
    SendRendererMetric("event", std::move(values));
}

// Collects the output byte of every window's stream, then scans all 256 byte values starting at
// the configured output id. For example, starting at 3 with {3,4} in use gives 5; starting at 254
// with {254,255} in use wraps to 0. nullopt comes back only when all 256 are taken.
std::optional<uint8_t> App::SmallestFreeOutputId() const {
    std::set<uint8_t> used;
    for (const auto& [windowId, streamId] : windowOutputs) {
        used.insert(static_cast<uint8_t>(streamId & 0xFF));
    }
    // From the option's output id upwards, wrapping once around the byte.
    const unsigned first = options->OutputId();
    for (unsigned i = 0; i < 256; ++i) {
        const auto candidate = static_cast<uint8_t>((first + i) & 0xFF);
        if (used.count(candidate) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Returns the first screen, in the window manager's order, that is not excluded and is held by no
// window in windowScreens.
std::optional<uint64_t> App::FindFreeScreen(std::optional<uint64_t> excluded) {
    for (const uint64_t screenId : windowManager->GetScreenIds()) {
        if (excluded && screenId == *excluded) {
            continue;
        }
        bool taken = false;
        for (const auto& [windowId, screen] : windowScreens) {
            taken |= screen == screenId;
        }
        if (!taken) {
            return screenId;
        }
    }
    return std::nullopt;
}

// All of these must hold: a primary client; automatic multiscreen from settings (default false) or
// from the renderer's capabilities; client support; and no display safe mode.
bool App::IsMultiscreenAllowed() {
    if (!m_PrimaryClient) {
        return false;
    }
    const bool automatic = Settings().getAutomaticMultiscreen(false) || rendererCapabilities->automaticMultiscreen;
    return automatic && m_PrimaryClient->IsMultiscreenSupported() && !m_PrimaryClient->GetConfig().displaySafeMode;
}

// Returns -1 without the capability and 0 when no screen besides the primary window's is free.
// Otherwise the first negative InitScreen result is returned.
int32_t App::InitMultipleScreen() {
    if (!rendererCapabilities->automaticMultiscreen) {
        KLOG_INFO("Multi screen not supported");
        return -1;
    }
    // The pre-check excludes the primary window's screen, taken from the map when present and from
    // the window manager otherwise.
    if (!FindFreeScreen(windowScreens.count(primaryWindowId) ? std::optional<uint64_t>(windowScreens[primaryWindowId])
                                                               : windowManager->GetWindowScreen(primaryWindowId))) {
        KLOG_INFO("No screen available for multi screen");
        return 0;
    }
    // The primary window's screen counts as taken even before a window
    // event placed it.
    if (const auto primaryScreen = windowManager->GetWindowScreen(primaryWindowId)) {
        windowScreens.try_emplace(primaryWindowId, *primaryScreen);
    }
    // Each successful InitScreen adds one entry to windowOutputs and one to windowScreens. The
    // loop therefore stops at max_screen_count, or earlier when screens or output ids run out.
    while (windowOutputs.size() < options->max_screen_count) {
        const auto screen = FindFreeScreen(std::nullopt);
        const auto output = SmallestFreeOutputId();
        if (!screen || !output) {
            break;
        }
        if (const int32_t result = InitScreen(*screen, *output); result < 0) {
            return result;
        }
    }
    return 0;
}

// The new window copies the primary window's fullscreen state. A saved frame for this output is
// used only when the capability allows it and the frame is valid; otherwise a default window is
// created.
int32_t App::InitScreen(uint64_t screenId, uint8_t outputId) {
    KLOG_INFO("Starting outputId {} on screen {}", static_cast<int>(outputId), screenId);
    const bool fullscreen = windowManager->IsWindowFullscreen(primaryWindowId);
    int32_t window = -1;
    if (rendererCapabilities->restoreWindowFrames) {
        auto frame = Settings().getWindowFrames(outputId);
        if (frame && frame->isValid()) {
            frame->setState(fullscreen ? WindowState::Fullscreen : WindowState::Windowed);
            window = windowManager->CreateWindowWithFrame(selectedPipeline.painter, *frame);
        }
    }
    if (window == -1) {
        window = windowManager->CreateWindow(selectedPipeline.painter, 0, fullscreen, kWindowSizeRatio);
        if (window == -1) {
            windowManager->RemoveWindow(-1);
            return -1;
        }
    }
    // If the move fails, the new window is removed and the move's error is returned.
    if (const int32_t moved = windowManager->MoveWindowToScreen(window, screenId); moved < 0) {
        windowManager->RemoveWindow(window);
        return moved;
    }
    if (stateMonitor) {
        stateMonitor->onStateChanged(kFurtherWindowState);
    }
    // The client is checked only after the window exists, so that window has to be removed again
    // here.
    if (!m_PrimaryClient) {
        windowManager->RemoveWindow(window);
        return CLIENT_UNKNOWN;
    }
    // The stream id packs the client and the output, for example client 2 with output 1 gives
    // 0x0201. Nothing is registered until every earlier step has succeeded, so a failure leaves
    // both maps as they were.
    windowOutputs.try_emplace(window, static_cast<uint16_t>((m_PrimaryClient->GetId() << 8) | outputId));
    windowScreens.try_emplace(window, screenId);
    m_PrimaryClient->AddNewVideoStream(outputId);
    // Observers are notified only after the video stream has been added to the client.
    NotifyVideoAvailable(primaryWindowId, false);
    NotifyStartingWindow(window);
    NotifyTopologyChanged();
    SendDisplayMetric("screen_added", {{"output_id", outputId}});
    return 0;
}

int32_t App::StopStreamForWindow(int32_t windowId) {
    KLOG_INFO("Stop stream associated with window {}", windowId);
    // Closing the primary window quits the whole application rather than one stream.
    if (windowId == primaryWindowId) {
        return OnKestroQuit(APP_ASKED_TO_QUIT, QuitReason::WindowClosed);
    }
    const auto it = windowOutputs.find(windowId);
    const uint16_t streamId = it == windowOutputs.end() ? kNoStream : it->second;
    if (!m_PrimaryClient) {
        return 0;
    }
    // A window with no entry reads as client 255 and is refused unless that matches the primary
    // client's id.
    if (static_cast<int32_t>(streamId >> 8) != m_PrimaryClient->GetId()) {
        KLOG_ERROR("Cannot stop stream for window {} has it is not owned by the primary client {}", windowId,
                   m_PrimaryClient->GetId());
        return 0;
    }
    const auto outputId = static_cast<uint8_t>(streamId & 0xFF);
    // Only the stream is stopped here. CleanupOutputId, run on the output-stopped event, removes
    // the window and its map entries.
    m_PrimaryClient->StopVideoStream(outputId);
    SendDisplayMetric("screen_removed", {{"output_id", outputId}});
    return 0;
}

void App::CleanupOutputId(int32_t clientId, uint8_t outputId) {
    KLOG_INFO("Cleanup for client id {} and output id {}", clientId, static_cast<int>(outputId));
    const int32_t window = FindWindowOfOutput(clientId, outputId);
    // Unknown outputs and the primary window are never torn down here.
    if (window == -1 || window == primaryWindowId) {
        return;
    }
    // The window frame is saved per output id before removal, so InitScreen can restore it for the
    // next window on that output.
    if (rendererCapabilities->restoreWindowFrames) {
        const WindowFrame frame = windowManager->GetWindowFrame(window);
        if (frame.isValid()) {
            KLOG_INFO("Save last position {} of window in output id {}", frame.toString(), static_cast<int>(outputId));
            Settings().setWindowFrames(frame, outputId);
        }
    }
    // The rendering engine is stopped before its window is removed. After that, every per-window
    // map drops the window.
    if (const auto engineIt = renderingEngines.find(window); engineIt != renderingEngines.end()) {
        engineIt->second->Stop();
        renderingEngines.erase(engineIt);
    }
    compositionManagers.erase(window);
    windowManager->RemoveWindow(window);
    windowOutputs.erase(window);
    windowScreens.erase(window);
    renderingStartedWindows.erase(window);
    NotifyWindowRemoved(window);
    NotifyTopologyChanged();
    NotifyVideoAvailable(primaryWindowId, true);
}

// Nothing is saved in display safe mode or for a window without a screen. Configurations are
// stored per screen, not per window.
void App::SaveScreenConfiguration(int32_t windowId, const Settings::ScreenConfiguration& config) {
    if (options->display_safe_mode) {
        KLOG_INFO("Do not save configuration in display safe mode");
        return;
    }
    const auto screen = windowManager->GetWindowScreen(windowId);
    if (!screen) {
        return;
    }
    Settings settings;
    if (fitToScreen) {
        KLOG_INFO("Fit To Screen is ON, only save position {}:{} of screen configuration for window {}", config.posX,
                  config.posY, windowId);
        // With fit to screen on, only the position replaces the stored values; the stored size and
        // rate are kept.
        Settings::ScreenConfiguration saved = settings.getScreenConfiguration(*screen);
        saved.posX = config.posX;
        saved.posY = config.posY;
        settings.setScreenConfiguration(*screen, saved);
        return;
    }
    KLOG_INFO("Save screen configuration for window {} : {}", windowId, config.toString());
    settings.setScreenConfiguration(*screen, config);
}

void App::OnCurrentResolutionChanged(int32_t clientId, uint8_t outputId,
                                     const Settings::ScreenConfiguration& config) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != clientId) {
        // -1 is logged as the primary id when there is no primary client.
        KLOG_INFO("Received OnCurrentResolutionChanged for client {} but primary is {}", clientId,
                  m_PrimaryClient ? m_PrimaryClient->GetId() : -1);
        return;
    }
    m_PrimaryClient->SetCurrentResolution(outputId, config);
    NotifyCurrentDisplayResolutionChanged(FindWindowOfOutput(clientId, outputId), config);
}

// An unknown window completes with WINDOW_NOT_FOUND and a missing client with
// CLIENT_NOT_INITIALIZED. Otherwise the output byte of the window's stream gets the new size, rate
// and scale, and the completion reports 0.
void App::HandleEvent(const KestroDisplaySetResolutionEvent& event) {
    KLOG_INFO("Set resolution {}x{} {}Hz (x{})", event.width, event.height, event.refreshRate, event.scale);
    const auto it = windowOutputs.find(event.windowId);
    if (it == windowOutputs.end()) {
        KLOG_ERROR("Window {} not found to change resolution", event.windowId);
        event.completion.Complete(WINDOW_NOT_FOUND);
        return;
    }
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    Settings::ScreenConfiguration config;
    config.width = event.width;
    config.height = event.height;
    config.rate = event.refreshRate;
    config.scaling = event.scale;
    m_PrimaryClient->SetResolution(static_cast<uint8_t>(it->second & 0xFF), config);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroDisplayApplyCurrentScreenEvent& event) {
    KLOG_INFO("Apply current screen");
    const auto it = windowOutputs.find(event.windowId);
    // A window mapped to the absent-stream marker counts as having no stream.
    if (it == windowOutputs.end() || it->second == kNoStream) {
        KLOG_ERROR("Cannot apply current screen for window {}, stream ID not found", event.windowId);
        event.completion.Complete(STREAM_NOT_FOUND);
        return;
    }
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    const auto outputId = static_cast<uint8_t>(it->second & 0xFF);
    const int32_t result = m_PrimaryClient->ApplyCurrentScreenConfiguration(outputId);
    // When the configuration was already applied, the current resolution is saved. The completion
    // still receives CLIENT_CONFIGURATION_ALREADY_APPLIED, not 0.
    if (result == CLIENT_CONFIGURATION_ALREADY_APPLIED) {
        SaveScreenConfiguration(event.windowId, m_PrimaryClient->GetCurrentResolution(outputId));
    } else if (result != 0) {
        KLOG_ERROR("Failed to forward current screen with error {}", KestroErrorToStr(result));
    }
    event.completion.Complete(result);
}

void App::HandleEvent(const KestroDisplayFitToScreenModeEvent& event) {
    Settings settings;
    // The stored setting defaults to true; a request matching it changes nothing and completes
    // with 0.
    const bool current = settings.getFitToScreen(true);
    if (current == event.enabled) {
        KLOG_INFO("'Fit to screen' already at {}", current);
        event.completion.Complete(0);
        return;
    }
    KLOG_INFO("Set 'Fit to screen' mode to {}", event.enabled);
    settings.setFitToScreen(event.enabled);
    fitToScreen = event.enabled;
    SendDisplayMetric("fit_to_screen_updated", {{"enabled", event.enabled}});
    // Only enabling re-applies the screens, and the completion carries the last output's result.
    // An earlier failure is therefore only logged, and disabling always completes with 0.
    int32_t result = 0;
    if (event.enabled && m_PrimaryClient) {
        for (const uint8_t output : m_PrimaryClient->GetOutputIds()) {
            result = m_PrimaryClient->ApplyCurrentScreenConfiguration(output);
            if (result != 0 && result != CLIENT_CONFIGURATION_ALREADY_APPLIED) {
                KLOG_ERROR("Client {} : Failed to forward current screen with error {}", m_PrimaryClient->GetId(),
                           KestroErrorToStr(result));
            }
        }
    }
    event.completion.Complete(result);
}

void App::HandleEvent(const KestroDisplayOpenWindowEvent& event) {
    KLOG_INFO("Request to open window on screen {}", event.screenId);
    // The limit counts windows that have an output entry, the primary window included if it has
    // one.
    if (windowOutputs.size() >= options->max_screen_count) {
        KLOG_WARN("Capabilities limit of {} reached for number of screens", options->max_screen_count);
        event.completion.Complete(CALL_REJECTED);
        return;
    }
    const auto screens = windowManager->GetScreenIds();
    if (std::find(screens.begin(), screens.end(), event.screenId) == screens.end()) {
        KLOG_WARN("Screen {} not available", event.screenId);
        event.completion.Complete(OBJECT_NOT_FOUND);
        return;
    }
    // The output a new window shows: the smallest one no window shows yet,
    // so a window closed in the middle leaves its id to the next one.
    const auto outputId = SmallestFreeOutputId();
    if (!outputId) {
        KLOG_WARN("No output id left for a new window");
        event.completion.Complete(CALL_REJECTED);
        return;
    }
    event.completion.Complete(InitScreen(event.screenId, *outputId));
}

void App::HandleEvent(const KestroDisplayCloseWindowEvent& event) {
    KLOG_INFO("Request to close window {}", event.windowId);
    // An unknown window still completes with 0.
    if (windowOutputs.count(event.windowId) == 0) {
        KLOG_ERROR("Could not find window {} to close", event.windowId);
        event.completion.Complete(0);
        return;
    }
    // A successfully hidden window is queued in closingWindows. If hiding fails, its stream is
    // stopped at once.
    if (windowManager->HideWindow(event.windowId)) {
        closingWindows.push_back(event.windowId);
    } else {
        StopStreamForWindow(event.windowId);
    }
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroDisplayResolutionChangedEvent& event) {
    Settings::ScreenConfiguration config;
    config.width = event.width;
    config.height = event.height;
    config.rate = event.refreshRate;
    config.posX = event.posX;
    config.posY = event.posY;
    config.scaling = event.scaling;
    config.rotation = event.rotation;
    // portraitRotation is updated before the client check, so events from any client change it.
    // Rotation values 1 and 3 count as portrait.
    portraitRotation = event.rotation == 1 || event.rotation == 3;
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        return;
    }
    const int32_t window = FindWindowOfOutput(event.clientId, event.outputId);
    // The configuration is saved only when it is valid and the client has display management
    // enabled.
    if (config.isValid() && !m_PrimaryClient->IsDisplayManagementDisabled()) {
        SaveScreenConfiguration(window, config);
    }
    if (const auto manager = compositionManagers.find(window); manager != compositionManagers.end()) {
        manager->second->SetStreamInfos(static_cast<uint16_t>((event.clientId << 8) | event.outputId), config);
    }
    const ClientRole role = m_PrimaryClient->GetRole();
    // A zero height skips the ratio to avoid dividing by zero. For example, 1920x1080 gives about
    // 1.778.
    if ((role.IsMainScreen() || role.IsSecondary()) && event.height != 0) {
        const float ratio = static_cast<float>(event.width) / static_cast<float>(event.height);
        KLOG_INFO("Aspect ratio changed : {}", ratio);
        windowManager->SetAspectRatio(window, ratio);
    }
    OnCurrentResolutionChanged(event.clientId, event.outputId, config);
    // Only the primary window's refresh rate reaches the overlay.
    if (window == primaryWindowId && overlay) {
        overlay->OnRefreshRateChanged(event.refreshRate);
    }
}

void App::HandleEvent(const KestroDisplayListResolutionChangedEvent& event) {
    // The list is stored only when the output resolves to a screen, but observers hear of a
    // topology change in every case.
    if (const auto screen = GetScreenID(event.clientId, event.outputId)) {
        availableResolutions[*screen] = event.configurations;
    }
    NotifyTopologyChanged();
}

void App::HandleEvent(const KestroDisplayChangingScreenEvent& event) {
    KLOG_INFO("Window {} changing to screen {}", event.windowId, ScreenText(event.screen));
    NotifyChangingScreen(event.windowId, event.screen);
}

void App::HandleEvent(const KestroDisplayChangingConfigurationEvent& event) {
    KLOG_INFO("Changing configuration {}", event.configuration.toString());
    NotifyChangingConfiguration(event.windowId, event.configuration);
}

void App::HandleEvent(const KestroDisplayChangingVideoModeEvent& event) {
    // The codec change is only logged.
    KLOG_INFO("Changing codec to {}", static_cast<int32_t>(event.codec));
}

void App::HandleEvent(const KestroClientOutputIdStoppedEvent& event) {
    KLOG_INFO("Client {} : Output ID {} stopped", event.clientId, static_cast<int>(event.outputId));
    CleanupOutputId(event.clientId, event.outputId);
}

// The cached EDID for this id is dropped so the next query asks the window manager again.
void App::HandleEvent(const KestroDisplayScreenAddedEvent& event) {
    KLOG_INFO("screen: {} connected", event.screenId);
    // Another monitor may now answer under this id: ask again.
    screenEdids.erase(event.screenId);
    NotifyTopologyChanged();
    // Observers hear of an added screen only once at least two screens exist. Further windows may
    // then be opened onto free screens.
    if (windowManager->GetScreenCount() >= 2) {
        NotifyScreenAdded(event.screenId);
    }
    if (IsMultiscreenAllowed()) {
        InitMultipleScreen();
    }
}

void App::HandleEvent(const KestroDisplayScreenRemovedEvent& event) {
    KLOG_INFO("screen: {} disconnected - remaining {}", event.screenId, windowManager->GetScreenCount());
    screenEdids.erase(event.screenId);
    // At most one non-primary window on the removed screen is handled per event, because of the
    // break. It moves to a free screen other than the removed one, or its stream is stopped.
    for (const auto& [window, screen] : windowScreens) {
        if (screen != event.screenId || window == primaryWindowId) {
            continue;
        }
        if (const auto free = FindFreeScreen(event.screenId)) {
            KLOG_INFO("Screen {} unplugged: moving window {} to free screen {}", event.screenId, window, *free);
            windowManager->MoveWindowToScreen(window, *free);
            windowScreens[window] = *free;
        } else {
            KLOG_INFO("Screen {} unplugged: no free screen for window {}, closing it", event.screenId, window);
            StopStreamForWindow(window);
        }
        break;
    }
    NotifyTopologyChanged();
    // Observers hear of the removal only while at least one screen remains.
    if (windowManager->GetScreenCount() >= 1) {
        NotifyScreenRemoved(event.screenId);
    }
    // Unless the renderer may run without a screen, losing the last screen stops the client. The
    // lock-key states are sent and the keyboard flushed first, so the remote side receives the
    // final key state before the stop.
    if (!rendererCapabilities->keepRunningWithoutScreen && windowManager->GetScreenCount() == 0 && m_PrimaryClient) {
        KLOG_INFO("No screen available, quitting...");
        const auto keys = windowManager->GetLockKeyStates();
        m_PrimaryClient->SetHIDStatus(keys.caps, keys.num, keys.scroll);
        FlushKeyboard();
        m_PrimaryClient->Stop(APP_ASKED_TO_QUIT);
    }
}

}  // namespace QOZ
