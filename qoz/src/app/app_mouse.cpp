// Mouse control, the user's mouse mode, the full-screen switch and the
// overlay's hold on keyboard and mouse.
#include <chrono>

#include "app/app.h"
#include "edid/composition_manager.h"
#include "logger/logger.h"
#include "settings/settings.h"

namespace QOZ {

namespace {

// These names are used only in log lines. A value outside the three cases gives "unknown".
std::string_view MouseUserStateName(MouseUserState mode) {
    switch (mode) {
        case MouseUserState::None:
            return "kMouseNone";
        case MouseUserState::Locked:
            return "kMouseLocked";
        case MouseUserState::Unlocked:
            return "kMouseUnlocked";
    }
    return "unknown";
}

}  // namespace

void App::UpdateMouseMode() {
    // Observers are told the gamepad emulation is off before it is toggled, and this happens
    // before any lock decision below.
    if (mouseGrabbed && userMouseMode.load() == MouseUserState::Unlocked && IsGamepadToMouseEnabled()) {
        // The overlay uses the pointer itself: the emulation gives way.
        NotifyGamepadToMouseMode(false);
        gamepadToMouse->Toggle();
    }
    // Locking needs all four conditions. For example: the windows are shown, the pointer is
    // inside, the overlay does not hold the mouse, and the primary window has focus. A
    // primaryWindowId of -1 skips the focus test.
    const bool canLock = windowsShown && !pointerOutside && !mouseGrabbed &&
                         (primaryWindowId == -1 || windowManager->IsWindowFocused(primaryWindowId));
    MouseUserState wanted = userMouseMode.load();
    // Only the local copy is downgraded. userMouseMode stays Locked, so a later call made once the
    // conditions hold again restores the lock.
    if (wanted == MouseUserState::Locked && !canLock) {
        KLOG_INFO(
            "Cannot lock mouse because app does not have focus or cursor is out of the window or window is hidden");
        wanted = MouseUserState::Unlocked;
    }
    // None is never checked against the renderer's modes. An unsupported mode returns before
    // actualMouseMode is touched.
    if (wanted != MouseUserState::None && rendererCapabilities->mouseModes.count(wanted) == 0) {
        return;  // the mode in force stays
    }
    // exchange stores the new mode before the side effects run. A repeated call with the same
    // wanted mode does nothing.
    if (actualMouseMode.exchange(wanted) != wanted) {
        if (wanted == MouseUserState::Locked) {
            // The motion is sent while actualMouseMode already reads Locked. The re-check after it
            // can therefore tell whether the motion handling stored another mode in between.
            SendPointerPositionBeforeLock();
            if (actualMouseMode.load() != wanted) {
                return;  // the motion changed the mode again, and applied it
            }
        }
        windowManager->SetMouseMode(wanted);
        KLOG_INFO("actual mouse mode changed : {}", MouseUserStateName(wanted));
    }
}

void App::SetAndSaveMouseControl(MouseControl control) {
    // When the control is unchanged, nothing is logged, saved or sent to observers.
    if (control == mouseControl.load()) {
        return;
    }
    KLOG_INFO("Set mouse control to {}", MouseControlName(control));
    mouseControl = control;
    NotifyMouseControlChanged(control);
    {
        Settings settings;
        // Values numbered 3 and above are saved as Smart, while mouseControl keeps the value
        // given. The braces end the Settings object's life right after this write.
        settings.setMouseControl(static_cast<int32_t>(control) < 3 ? control : MouseControl::Smart);
    }
    if (control != MouseControl::Smart) {
        return;
    }
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client found to update mouse mode in smart control");
        return;
    }
    // GetMouseMode returning true is read as a visible cursor and mapped to Unlocked; false maps
    // to Locked. The keyboard is not flushed here.
    const bool visible = m_PrimaryClient->GetMouseMode();
    KLOG_INFO("Smart mouse control: updating mouse mode to {}", visible ? "unlocked" : "locked");
    OnKestroUserMouseMode(visible ? MouseUserState::Unlocked : MouseUserState::Locked, false);
}

void App::OnKestroUserMouseMode(MouseUserState mode, bool flushKeyboard) {
    // The steps run in a fixed order. An unchanged mode is ignored, and so is a mode the renderer
    // does not support. A Locked mode without input-monitoring access is downgraded to Unlocked.
    // Only after these checks is the mode stored, saved, sent to observers and applied.
    if (mode == userMouseMode.load()) {
        KLOG_INFO("User mouse mode already set to {}", MouseUserStateName(mode));
        return;
    }
    if (mode != MouseUserState::None && rendererCapabilities->mouseModes.count(mode) == 0) {
        KLOG_INFO("Renderer does not support mouse mode {} on this platform, ignore user request",
                  MouseUserStateName(mode));
        return;
    }
    if (mode == MouseUserState::Locked && !windowManager->HasInputMonitoringAccess()) {
        KLOG_WARN("Cannot switch to lock mode as it requires authorization, stay in unlocked");
        // Observers learn of the missing authorization even when the downgrade ends in the early
        // return below, because Unlocked was already set.
        NotifyAuthorizationMissing(SystemAuthorizations{true});
        mode = MouseUserState::Unlocked;
        if (mode == userMouseMode.load()) {
            return;
        }
    }
    userMouseMode = mode;
    if (mouseControl.load() == MouseControl::User) {
        // The mode is saved only under User control. Under Smart control the mode follows the
        // client and is not kept in settings.
        SaveMouseMode();
    }
    NotifyMouseModeChanged(mode);
    UpdateMouseMode();
    if (flushKeyboard) {
        FlushKeyboard();
    }
}

void App::ToggleMouseMode() {
    // The ExtraScreen test is guarded by the null check inside it. The missing-client case is then
    // logged on its own just below.
    if (m_PrimaryClient && m_PrimaryClient->GetRole().IsExtraScreen()) {
        KLOG_INFO("Toggle mouse mode deactivated in ExtraScreen role");
        return;
    }
    if (!m_PrimaryClient) {
        KLOG_INFO("No primary primaryClient to toggle mouse mode");
        return;
    }
    OnKestroUserMouseMode(
        userMouseMode.load() == MouseUserState::Unlocked ? MouseUserState::Locked : MouseUserState::Unlocked, true);
}

void App::SwitchFullscreen(bool fullscreen, bool flush) {
    // Only the primary window's state decides whether anything is done. After that, every window
    // is switched.
    if (windowManager->IsWindowFullscreen(primaryWindowId) == fullscreen) {
        return;
    }
    // When leaving full screen, under User control, if the renderer does not keep a mouse mode per
    // window state, the mouse is unlocked before any window changes.
    if (!fullscreen && !rendererCapabilities->mouseModePerWindowState &&
        mouseControl.load() == MouseControl::User) {
        OnKestroUserMouseMode(MouseUserState::Unlocked, false);
    }
    for (const int32_t windowId : windowManager->GetWindowIds()) {
        windowManager->SetWindowFullscreen(windowId, fullscreen);
    }
    if (flush) {
        FlushKeyboard();
    }
}

void App::FlushKeyboard() {
    if (!m_PrimaryClient) {
        KLOG_INFO("Client is invalid");
        return;
    }
    // The lock-key states are sent to the client before the local keys are flushed, so the remote
    // side matches the local Caps, Num and Scroll states.
    const auto keys = windowManager->GetLockKeyStates();
    m_PrimaryClient->SetHIDStatus(keys.caps, keys.num, keys.scroll);
    windowManager->FlushKeys();
}

void App::ApplySavedMouseMode(WindowState windowState, MouseUserState defaultMode, bool allowLocked,
                              bool fromWindow) {
    // Precedence goes from low to high. First comes defaultMode, then the mode saved for this
    // window state when the renderer keeps one per state, and last the client's mode under Smart
    // control. An Undefined saved mode keeps the default.
    MouseUserState mode = defaultMode;
    if (rendererCapabilities->mouseModePerWindowState) {
        switch (Settings().getMouseMode(windowState)) {
            case SavedMouseMode::Locked:
                mode = MouseUserState::Locked;
                break;
            case SavedMouseMode::Unlocked:
                mode = MouseUserState::Unlocked;
                break;
            case SavedMouseMode::Undefined:
                break;
        }
    }
    if (mouseControl.load() == MouseControl::Smart && m_PrimaryClient) {
        mode = m_PrimaryClient->GetMouseMode() ? MouseUserState::Unlocked : MouseUserState::Locked;
        KLOG_INFO("Override saved mouse mode in smart mouse control with mode {}", MouseUserStateName(mode));
    }
    // A resulting Locked mode is dropped unless allowLocked is set. fromWindow becomes the
    // keyboard-flush flag.
    if (mode != MouseUserState::Locked || allowLocked) {
        OnKestroUserMouseMode(mode, fromWindow);
    }
}

void App::SetCursorVisibility(bool visible) {
    // Under Smart control, cursor visibility drives the user mouse mode: visible maps to Unlocked
    // and hidden maps to Locked. This runs even when the local cursor already matches.
    if (mouseControl.load() == MouseControl::Smart) {
        const MouseUserState mode = visible ? MouseUserState::Unlocked : MouseUserState::Locked;
        if (mode != userMouseMode.load()) {
            KLOG_INFO("In Smart mouse control, set mouse mode to {} due to cursor visibility change to {}",
                      MouseUserStateName(mode), visible ? "visible" : "invisible");
            OnKestroUserMouseMode(mode, false);
        }
    }
    if (windowManager->IsCursorVisible() == visible) {
        return;
    }
    bool show = visible;
    // The local cursor never disappears where the stream does not draw one:
    // outside our windows and over a window the user is not working in.
    const auto position = windowManager->GetWindowUnderCursor();
    // A windowId of -1 means the cursor is over none of the windows.
    if (position.windowId == -1 || !windowManager->IsWindowFocused(position.windowId)) {
        show = true;
    }
    windowManager->SetCursorVisible(show);
}

ClientPointerPort* App::PrimaryPointerPort() const {
    // dynamic_cast yields null both when there is no client and when the client does not implement
    // ClientPointerPort.
    return dynamic_cast<ClientPointerPort*>(m_PrimaryClient.get());
}

bool App::PrimaryClientOwnsOutput(uint8_t outputId) const {
    if (!m_PrimaryClient) {
        return false;
    }
    // A client that is a pointer port answers for itself. Any other client is checked against its
    // set of output ids.
    if (const auto* pointer = PrimaryPointerPort()) {
        return pointer->OwnsOutput(outputId);
    }
    return m_PrimaryClient->GetOutputIds().count(outputId) != 0;
}

void App::SendPointerPositionBeforeLock() {
    // The position is sent only when the client's GetMouseMode is true, the same value that maps
    // to Unlocked elsewhere.
    if (!m_PrimaryClient || !m_PrimaryClient->GetMouseMode()) {
        return;
    }
    const auto position = windowManager->GetWindowUnderCursor();
    if (position.windowId == -1) {
        return;
    }
    KestroMouseMotionEvent motion;
    // Only the low 16 bits of each coordinate are kept, so an x of 70000 is sent as 4464.
    motion.motion = MouseAbsoluteMotion{static_cast<uint32_t>(position.x) & 0xFFFFu,
                                        static_cast<uint32_t>(position.y) & 0xFFFFu};
    motion.windowId = position.windowId;
    // The timestamp is steady-clock nanoseconds, a monotonic count rather than wall time.
    motion.timestamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // The synthesized motion goes through the same handler as a real one.
    HandleEvent(motion);
}

void App::SetOverlayKeyboardFocus(bool grab) {
    // A keyboard grab only records the flag. It makes no window-manager call and no mode update,
    // unlike the mouse.
    keyboardGrabbed = grab;
}

void App::SetOverlayMouseFocus(bool grab) {
    mouseGrabbed = grab;
    windowManager->SetOverlayMouseFocus(grab);
    // When the mouse is released with gamepad-to-mouse events pending, they are replayed and this
    // call returns without updating the mouse mode itself.
    if (!grab && !deferredGamepadToMouseEvents.empty()) {
        ReplayDeferredGamepadToMouse();
        return;
    }
    UpdateMouseMode();
}

Capabilities App::ComputeCapabilities() const {
    Capabilities capabilities;
    // With no client, the default-constructed capabilities are returned.
    if (!m_PrimaryClient) {
        return capabilities;
    }
    // Channel type 1 is what turns on dynamic bitrate and, with exactly one window, network
    // notifications.
    const bool udpVideo = m_PrimaryClient->GetVideoChannelType() == 1;
    capabilities.displayManagement = m_PrimaryClient->IsDisplayManagementSupported();
    capabilities.gamepads = true;
    capabilities.fitToScreen = true;
    capabilities.networkNotifications = udpVideo && windowManager->GetWindowIds().size() == 1;
    capabilities.dynamicBitrate = udpVideo;
    capabilities.multiscreen = m_PrimaryClient->IsMultiscreenSupported();
    return capabilities;
}

}  // namespace QOZ
