// The application interface's operations: any thread may call them. Nearly
// every one checks that the App runs, packs its arguments into one engine
// event and posts it; the handler answers on the main thread. Every
// completion is answered exactly once: by the handler, by the refusal here,
// or with -1929 when the event carrying it is discarded undelivered.
#include "app/app.h"
#include "app/page_input.h"
#include "app_interface/shortcuts.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "settings/settings.h"

namespace QOZ {

namespace {

// The completion an operation owns from its start.
CompletionHandle Own(CmdCallback& callback) {
    // The handle takes the callback by move, leaving the caller's CmdCallback empty; every
    // operation that takes a callback makes its handle first, before anything can refuse.
    return CompletionHandle(std::move(callback));
}

// An assigned Windows virtual-key code, or 0 for the unassigned and
// reserved ones.
uint8_t ToValidVirtualKey(uint8_t code) {
    // Codes on the list, singly or in ranges, become 0 and the rest pass unchanged: 0x3A falls in
    // 0x3A to 0x40 and yields 0, while 0x41 is unlisted and yields 0x41.
    const bool unassigned = code == 0x00 || code == 0x07 || code == 0x0A || code == 0x0B || code == 0x0E ||
                            code == 0x0F || (code >= 0x3A && code <= 0x40) || (code >= 0x88 && code <= 0x8F) ||
                            (code >= 0x97 && code <= 0x9F) || code == 0xB8 || code == 0xB9 ||
                            (code >= 0xC1 && code <= 0xDA) || code == 0xE0 || code == 0xE8 || code == 0xFF;
    return unassigned ? 0 : code;
}

}  // namespace

// With gated true the command is refused unless the App is Running, answering APP_INVALID_STATE
// both to the completion and to the caller; with gated false it is posted in any state. Once
// posted, the result is 0 whatever becomes of the event.
int App::PostCommand(const KestroEvent& event, const CompletionHandle& completion, bool gated) {
    if (gated && state.load() != AppState::Running) {
        completion.Complete(APP_INVALID_STATE);
        return APP_INVALID_STATE;
    }
    // Kept or taken, the event runs once a handler has it; a refused one is
    // discarded and its completion answers -1929.
    windowManager->PostEvent(event);
    return 0;
}

// Shortcut commands are refused only in the Stopped state, so they pass in states where gated
// commands fail; they are also refused when the window manager declines the event. Both refusals
// answer -1.
int App::PostShortcutCommand(const KestroEvent& event, const CompletionHandle& completion) {
    if (state.load() == AppState::Stopped || !windowManager->PostEventIfHandled(event)) {
        completion.Complete(-1);
        return -1;
    }
    return 0;
}

int App::ToggleFullscreen(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppToggleFullscreenEvent{completion}), completion, true);
}

int App::ToggleMouseModeRequest(bool flag, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppToggleMousemodeEvent{completion, flag}), completion, true);
}

int App::ToggleOverlay(CmdCallback callback) {
    const auto completion = Own(callback);
    // The overlay, stats overlay, mouse control and mouse mode commands are posted ungated, so
    // they reach the handler even when the App is not Running.
    return PostCommand(MakeKestroEvent(KestroAppToggleOverlayEvent{completion}), completion, false);
}

int App::ToggleStatsOverlay(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppToggleStatsOverlayEvent{completion}), completion, false);
}

int App::SetMouseControl(MouseControl control, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppSetMouseControlEvent{control, completion}), completion, false);
}

int App::SetMouseMode(MouseUserState mode, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppSetMouseModeEvent{static_cast<int32_t>(mode), completion}),
                       completion, false);
}

int App::Restart(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppRestartEvent{-1, completion}), completion, true);
}

int App::SetStreamingProfile(int profile, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(
        MakeKestroEvent(KestroAppSetStreamingProfileEvent{static_cast<StreamingProfile>(profile), completion}),
        completion, true);
}

int App::SetAudioOutCodec(int codec, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppSetAudioOutCodecEvent{static_cast<AudioCodecEnum>(codec), completion}),
                       completion, true);
}

int App::SetBitrate(uint32_t bitrate, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppSetBitrateEvent{bitrate, completion}), completion, true);
}

int App::SetCodec(int codec, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(
        MakeKestroEvent(KestroAppSetCodecEvent{-1, static_cast<VideoCodecEnum>(codec), true, completion}), completion,
        true);
}

int App::SetBitrateRatio(float ratio, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppSetBitrateRatioEvent{ratio, completion}), completion, true);
}

int App::SetVideoChroma(int chroma, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppSetVideoChromaEvent{static_cast<VideoChroma>(chroma), completion}),
                       completion, true);
}

int App::SetAutomaticFramerate(bool enabled, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppSetAutomaticFramerateEvent{enabled, completion}), completion, true);
}

int App::GrabKeyboard(bool grab, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppGrabKeyboardEvent{grab, completion}), completion, true);
}

int App::GrabMouse(bool grab, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppGrabMouseEvent{grab, completion}), completion, true);
}

MouseUserState App::GetMouseMode() {
    return actualMouseMode.load();
}

MouseControl App::GetMouseControl() {
    return mouseControl.load();
}

int App::EnableRecording(bool enabled, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAudioDevicesEnableRecordingEvent{enabled, completion}), completion,
                       true);
}

int App::ListRecordingDevices(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAudioDevicesListRecordingDevicesEvent{completion}), completion, true);
}

int App::SelectRecordingDevice(uint32_t deviceId, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAudioDevicesSelectRecordingDeviceEvent{deviceId, false, completion}),
                       completion, true);
}

int App::FollowDefaultRecording(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAudioDevicesFollowDefaultRecordingEvent{completion, "overlay"}),
                       completion, true);
}

int App::SelectRecordingDeviceByKind(uint8_t kind, CmdCallback callback) {
    const auto completion = Own(callback);
    // kind is shifted down by one in 8-bit arithmetic: kind 1 gives selector 0 and kind 3 gives 2,
    // while kind 0 wraps to 255. The selector is posted with true where SelectRecordingDevice
    // posts false.
    const auto selector = static_cast<uint8_t>(kind - 1);
    return PostCommand(MakeKestroEvent(KestroAudioDevicesSelectRecordingDeviceEvent{selector, true, completion}),
                       completion, true);
}

int App::ResetDisplay(CmdCallback callback) {
    const auto completion = Own(callback);
    // The state is checked here, before the saved screen configurations are cleared, so a refused
    // reset leaves the settings untouched; the post below is therefore ungated.
    if (state.load() != AppState::Running) {
        completion.Complete(APP_INVALID_STATE);
        return APP_INVALID_STATE;
    }
    {
        // The Settings object lives only inside this block, so it is gone before the event is
        // posted.
        Settings settings;
        settings.clearScreenConfigurations();
    }
    return PostCommand(MakeKestroEvent(KestroDisplayFitToScreenModeEvent{true, completion}), completion, false);
}

int App::SetResolution(int windowId, uint16_t width, uint16_t height, float refreshRate, float scaling,
                       CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(
        MakeKestroEvent(KestroDisplaySetResolutionEvent{windowId, width, height, refreshRate, scaling, completion}),
        completion, true);
}

int App::ApplyCurrentScreen(int windowId, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroDisplayApplyCurrentScreenEvent{windowId, completion}), completion, true);
}

int App::SetFitToScreenMode(bool fit, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroDisplayFitToScreenModeEvent{fit, completion}), completion, true);
}

int App::OpenWindow(const uint64_t& screenId, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroDisplayOpenWindowEvent{screenId, completion}), completion, true);
}

int App::CloseWindow(int windowId, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroDisplayCloseWindowEvent{windowId, completion}), completion, true);
}

int App::SetAutomaticMultiscreen(bool enabled, CmdCallback callback) {
    const auto completion = Own(callback);
    KLOG_INFO("Set automatic multiscreen to {}", enabled ? "on" : "off");
    {
        Settings settings;
        settings.setAutomaticMultiscreen(enabled);
    }
    // The answer is 0 before any screen is set up, in whatever state the App is: success means
    // only that the setting was stored, and turning the feature off does nothing more.
    completion.Complete(0);
    if (enabled) {
        // The windows belong to the main thread, whichever thread asked.
        windowManager->PostTask([weakApp = WeakSelf()] {
            // The task holds only a weak reference, so it does nothing if the App is gone by the
            // time it runs.
            if (const auto app = weakApp.lock()) {
                app->InitMultipleScreen();
            }
        });
    }
    return 0;
}

int App::SendWindowEvent14(int windowId) {
    KestroWindowEvent event;
    event.kind = 14;
    event.windowId = windowId;
    // Window, screen and input events carry an empty completion, so a refusal while the App is not
    // Running shows only in the returned APP_INVALID_STATE.
    return PostCommand(MakeKestroEvent(std::move(event)), {}, true);
}

int App::SendWindowEvent15(int windowId) {
    KestroWindowEvent event;
    event.kind = 15;
    event.windowId = windowId;
    return PostCommand(MakeKestroEvent(std::move(event)), {}, true);
}

int App::SendWindowEvent(int windowId, uint64_t a, uint64_t b) {
    KestroWindowEvent event;
    event.kind = 5;
    event.data1 = a;
    event.data2 = b;
    event.windowId = windowId;
    return PostCommand(MakeKestroEvent(std::move(event)), {}, true);
}

int App::AddScreen(const uint64_t& screenId) {
    return PostCommand(MakeKestroEvent(KestroDisplayScreenAddedEvent{screenId, 0}), {}, true);
}

int App::RemoveScreen(const uint64_t& screenId) {
    return PostCommand(MakeKestroEvent(KestroDisplayScreenRemovedEvent{screenId, 0}), {}, true);
}

int App::GetVmStats(int value, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppGetVmStatsEvent{value, completion}), completion, true);
}

int App::SendMouseMotion(int windowId, MouseMotion motion) {
    KestroMouseMotionEvent event;
    // std::visit copies whichever alternative MouseMotion holds into event.motion, so each
    // alternative has to be assignable to that field.
    std::visit([&event](const auto& m) { event.motion = m; }, motion);
    event.windowId = windowId;
    return PostCommand(MakeKestroEvent(std::move(event)), {}, true);
}

int App::SendMouseButton(int windowId, int positionKind, uint8_t button, int x, int y, bool pressed) {
    return PostCommand(MakeKestroEvent(KestroMouseButtonEvent{positionKind, button, pressed, 1, x, y, windowId, 0}),
                       {}, true);
}

int App::SendMouseWheel(int windowId, int horizontal, int vertical) {
    KestroMouseWheelEvent event;
    // Wheel amounts arrive as whole numbers and are widened to double.
    event.horizontal = static_cast<double>(horizontal);
    event.vertical = static_cast<double>(vertical);
    event.windowId = windowId;
    return PostCommand(MakeKestroEvent(std::move(event)), {}, true);
}

int App::SendKeyboardEvent(uint16_t scanCode, bool pressed) {
    // The three keyboard entry points each fill one key field and leave the others 0: this one the
    // scan code, the next a filtered virtual key, the last a character.
    return PostCommand(MakeKestroEvent(KestroKeyboardEvent{pressed, 0, scanCode, 0, 0}), {}, true);
}

int App::SendKeyboardScancode(uint8_t virtualKey, bool pressed) {
    // Unassigned or reserved virtual keys reach the event as 0.
    return PostCommand(MakeKestroEvent(KestroKeyboardEvent{pressed, ToValidVirtualKey(virtualKey), 0, 0, 0}), {},
                       true);
}

int App::SendKeyboardEventRaw(uint32_t character, bool pressed) {
    return PostCommand(MakeKestroEvent(KestroKeyboardEvent{pressed, 0, 0, character, 0}), {}, true);
}

int App::GetGamepadList(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroGamepadListEvent{completion}), completion, true);
}

int App::SetGamepadCompatibilityMode(bool enabled, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroGamepadCompatibilityModeEvent{enabled, completion}), completion, true);
}

int App::ToggleGamepadToMouse(int requester, CmdCallback callback) {
    const auto completion = Own(callback);
    // The state check runs on the calling thread and the toggle itself is queued; if the window
    // manager does not take the task, the completion answers CALL_REJECTED while the call still
    // returns 0.
    if (state.load() != AppState::Running) {
        completion.Complete(APP_INVALID_STATE);
        return APP_INVALID_STATE;
    }
    // The queue, the overlay's hold and the emulation belong to the main
    // thread: the rest of the toggle runs there.
    const bool taken = windowManager->PostTask([weakApp = WeakSelf(), requester, completion] {
        // If the App is destroyed before the task runs, the toggle does not happen.
        if (const auto app = weakApp.lock()) {
            app->ToggleGamepadToMouseOnMainThread(requester, completion);
        }
    });
    if (!taken) {
        completion.Complete(CALL_REJECTED);
    }
    return 0;
}

int App::ToggleDynamicBitrate(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroDynamicBitrateToggleEvent{completion}), completion, true);
}

int App::FetchState(CmdCallback callback) {
    const auto completion = Own(callback);
    // FetchState is posted ungated, so it reaches the handler whatever the App's state.
    return PostCommand(MakeKestroEvent(KestroAppFetchStateEvent{-1, completion, 0}), completion, false);
}

int App::Shutdown(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppShutdownEvent{completion}), completion, true);
}

int App::Quit(QuitReason reason) {
    // Quit is gated: while the App is not Running it returns APP_INVALID_STATE and posts nothing.
    return PostCommand(MakeKestroEvent(KestroQuitEvent{reason, 0}), {}, true);
}

int App::OpenURL(const std::string& url, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroAppOpenURLEvent{url, completion}), completion, true);
}

int App::SendMetric(const std::string& category, const std::string& name, const std::string& values,
                    CmdCallback callback) {
    const auto completion = Own(callback);
    // Metrics are not posted: validation and sending run on the calling thread, and the completion
    // and the return value carry the same result.
    if (state.load() != AppState::Running) {
        completion.Complete(APP_INVALID_STATE);
        return APP_INVALID_STATE;
    }
    const int32_t result = RecordExternalMetric(category, name, values);
    completion.Complete(result);
    return result;
}

int32_t App::RecordExternalMetric(const std::string& category, const std::string& name, const std::string& values) {
    // Category and name must each pass IsPageMetricName; the log gives only their sizes, not their
    // content.
    if (!IsPageMetricName(category) || !IsPageMetricName(name)) {
        KLOG_ERROR("API: metric refused (category of {} bytes, name of {} bytes)", category.size(), name.size());
        return CALL_REJECTED;
    }
    auto parsed = ParsePageMetricValues(values);
    if (!parsed) {
        KLOG_ERROR("API: metric renderer_{}.{} refused: its values are not a JSON object of at most {} bytes",
                   category, name, kMaxPageMetricValuesBytes);
        return CALL_REJECTED;
    }
    // Without a metric sender from the factory, the metric is refused with CALL_REJECTED.
    const auto sender = factory->MetricSender();
    if (!sender) {
        return CALL_REJECTED;
    }
    // The metric is named renderer_ followed by the category, a dot and the name, so category page
    // and name load give renderer_page.load; it is sent with the value 1 and the parsed values.
    sender("renderer_" + category + "." + name, 1, std::move(*parsed));
    return 0;
}

int App::StartDebugInfo(CmdCallback callback) {
    const auto completion = Own(callback);
    const int result = PostCommand(MakeKestroEvent(KestroAppStartDebugInfoEvent{}), completion, true);
    // The event carries no completion: posting is the whole answer.
    completion.Complete(result);
    return result;
}

int App::StopDebugInfo(CmdCallback callback) {
    const auto completion = Own(callback);
    const int result = PostCommand(MakeKestroEvent(KestroAppStopDebugInfoEvent{}), completion, true);
    completion.Complete(result);
    return result;
}

int App::EnableClipboardSync(bool enabled, CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroClipboardSyncEvent{enabled, completion}), completion, true);
}

int App::AddGamepadShortcut(const GamepadShortcut& shortcut, CmdCallback callback) {
    const auto completion = Own(callback);
    // The event owns its own shared copy of the shortcut, independent of the caller's object, and
    // the text is built from the caller's shortcut; quiet silences only the info log, never the
    // error log below.
    auto copy = std::make_shared<GamepadShortcut>(shortcut);
    const std::string text = GamepadShortcutToString(shortcut);
    if (!shortcut.quiet) {
        KLOG_INFO("API: add {}", text);
    }
    const int result = PostShortcutCommand(MakeKestroEvent(KestroShortcutAddGamepadEvent{copy, completion}), completion);
    if (result != 0) {
        KLOG_ERROR("API: could not post event to add {}", text);
    }
    return result;
}

int App::AddKeyboardShortcut(const KeyboardShortcut& shortcut, CmdCallback callback) {
    const auto completion = Own(callback);
    auto copy = std::make_shared<KeyboardShortcut>(shortcut);
    const std::string text = shortcut.ToString();
    if (!shortcut.quiet) {
        KLOG_INFO("API: add {}", text);
    }
    const int result =
        PostShortcutCommand(MakeKestroEvent(KestroShortcutAddKeyboardEvent{copy, completion}), completion);
    if (result != 0) {
        KLOG_ERROR("API: could not post event to add {}", text);
    }
    return result;
}

int App::RemoveShortcut(uint64_t shortcutId, CmdCallback callback) {
    const auto completion = Own(callback);
    KLOG_INFO("API: remove shortuct #{}", shortcutId);
    const int result = PostShortcutCommand(MakeKestroEvent(KestroShortcutRemoveEvent{shortcutId, completion}),
                                           completion);
    if (result != 0) {
        KLOG_ERROR("API: could not post event to remove shortcut #{}", shortcutId);
    }
    return result;
}

int App::ClearShortcuts(CmdCallback callback) {
    const auto completion = Own(callback);
    KLOG_INFO("API: clear shortucts");
    const int result = PostShortcutCommand(MakeKestroEvent(KestroShortcutClearEvent{completion}), completion);
    if (result != 0) {
        KLOG_ERROR("API: could not post event to clear shortcuts");
    }
    return result;
}

int App::SendFiles(const std::vector<std::string>& paths, CmdCallback callback) {
    const auto completion = Own(callback);
    // SendFiles and CancelTransfer are posted ungated; with no primary client, the handler answers
    // CLIENT_NOT_INITIALIZED.
    return PostCommand(MakeKestroEvent(KestroAppStartFileTransferEvent{paths, completion}), completion, false);
}

int App::CancelTransfer(const std::string& transferId, CmdCallback callback) {
    const auto completion = Own(callback);
    // An unparsable id is refused with -1 before anything is posted; the log shows at most its
    // first 64 characters, which keeps the line bounded.
    const auto id = ParseTransferId(transferId);
    if (!id) {
        KLOG_ERROR("API: invalid file transfer id {}", transferId.substr(0, 64));
        completion.Complete(-1);
        return -1;
    }
    return PostCommand(MakeKestroEvent(KestroAppCancelFileTransferEvent{*id, completion}), completion, false);
}

int App::ForceTraceroute(CmdCallback callback) {
    const auto completion = Own(callback);
    return PostCommand(MakeKestroEvent(KestroNetworkForceTracerouteEvent{completion}), completion, true);
}

}  // namespace QOZ
