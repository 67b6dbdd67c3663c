// The front end's window events: focus, pointer, full screen, size, screen
// changes, hiding and closing.
#include "app/app.h"
#include "edid/composition_manager.h"
#include "logger/logger.h"
#include "overlay/overlay.h"
#include "settings/settings.h"

namespace QOZ {

namespace {

// Marks a window whose windowOutputs entry has no stream; any other entry packs the owning client
// id in the high byte and the output id in the low byte, e.g. 0x0102 is client 1, output 2.
constexpr uint16_t kNoStream = 0xFFFF;

// Gives the log name of a window event kind by using the kind as an index; a kind past the last
// entry gives an empty view, which the caller treats as having no name.
std::string_view WindowEventKindName(uint16_t kind) {
    // Each name's position is its kind value, and HandleEvent's cases use the same numbers, e.g. 6
    // is CHANGE_SCREEN and 18 is TOGGLE_FULLSCREEN, so reordering this table would only make the
    // logged names wrong.
    static constexpr std::string_view kNames[] = {
        "KESTRO_WINDOWEVENT_NOEVENT",     "KESTRO_WINDOWEVENT_SHOWN",        "KESTRO_WINDOWEVENT_HIDDEN",
        "KESTRO_WINDOWEVENT_EXPOSED",     "KESTRO_WINDOWEVENT_MOVED",        "KESTRO_WINDOWEVENT_SIZE_CHANGED",
        "KESTRO_WINDOWEVENT_CHANGE_SCREEN", "KESTRO_WINDOWEVENT_MINIMIZED",  "KESTRO_WINDOWEVENT_MAXIMIZED",
        "KESTRO_WINDOWEVENT_FULLSCREEN",  "KESTRO_WINDOWEVENT_WINDOWED",     "KESTRO_WINDOWEVENT_RESTORED",
        "KESTRO_WINDOWEVENT_ENTER",       "KESTRO_WINDOWEVENT_LEAVE",        "KESTRO_WINDOWEVENT_FOCUS_GAINED",
        "KESTRO_WINDOWEVENT_FOCUS_LOST",  "KESTRO_WINDOWEVENT_USER_ASK_TO_CLOSE", "KESTRO_WINDOWEVENT_REMOVED",
        "KESTRO_WINDOWEVENT_TOGGLE_FULLSCREEN"};
    return kind < std::size(kNames) ? kNames[kind] : std::string_view();
}

}  // namespace

// Dispatches one window event by its numeric kind. Kinds 3, 4, 7 and 11 are dropped silently, and
// every kind from 1 to 18 returns before the default, so only kind 0 or an out-of-range value is
// logged as unhandled.
void App::HandleEvent(const KestroWindowEvent& event) {
    const int32_t window = event.windowId;
    switch (event.kind) {
        case 1:
            NotifyWindowVisible();
            return;
        case 2:
            OnWindowHidden(window);
            return;
        case 3:
        case 4:
        case 7:
        case 11:
            return;
        case 5:
        case 8:
            // Kinds 5 and 8 are both treated as a size change, with data1 and data2 passed on as
            // width and height.
            OnWindowSizeChanged(window, event.data1, event.data2);
            return;
        case 6:
            // event.value is passed on as the display id and flags[2] as the force flag.
            OnWindowScreenChanged(window, event.value, event.flags[2]);
            return;
        case 9:
            OnWindowFullscreen(window);
            return;
        case 10:
            OnWindowWindowed(window);
            return;
        case 12:
            OnWindowEntered(window);
            return;
        case 13:
            OnWindowLeft();
            return;
        case 14:
            OnWindowFocusChanged(window);
            return;
        case 15:
            OnWindowFocusLost();
            return;
        case 16:
            KLOG_INFO("Window closed {} (primary is {})", window, primaryWindowId);
            // A close request stops the window's stream at once, without waiting for the window to
            // be hidden.
            StopStreamForWindow(window);
            return;
        case 17:
            KLOG_INFO("Window removed {} (primary is {})", window, primaryWindowId);
            NotifyWindowRemoved(window);
            return;
        case 18:
            // flags[0] and flags[1] are handed to SwitchFullscreen unchanged.
            SwitchFullscreen(event.flags[0], event.flags[1]);
            return;
        default:
            // Example: kind 0 is logged with its table name, while kind 40 is past the table, gets
            // an empty name and is logged as the number.
            if (const auto name = WindowEventKindName(event.kind); !name.empty()) {
                KLOG_INFO("Unhandled window event: {}", name);
            } else {
                KLOG_INFO("Unhandled window event: {}", event.kind);
            }
    }
}

// Returns the primary client only when the window has an entry whose high byte equals that
// client's id. Windows of other clients give null, and so do windows with no entry, which also log
// a warning.
std::shared_ptr<ClientPort> App::GetClientForWindowId(int32_t windowId) {
    const auto it = windowOutputs.find(windowId);
    if (it == windowOutputs.end()) {
        KLOG_WARN("Stream for window {} not found", windowId);
        return nullptr;
    }
    if (m_PrimaryClient && m_PrimaryClient->GetId() == static_cast<int32_t>(it->second >> 8)) {
        return m_PrimaryClient;
    }
    return nullptr;
}

// Starts a read of clipboard slot 0 for the server only when sync is on and the window manager
// reports a local change; localClipboardPending is set before the read starts.
void App::RequestClipboardUpdate() {
    if (clipboardSync && windowManager->HasLocalClipboardChanged()) {
        KLOG_INFO("Local clipboard changed, notifying server");
        localClipboardPending = true;
        windowManager->ReadClipboard(0);
    }
}

// On focus gain, shortcut progress is reset and the keyboard flushed. The cursor visibility then
// follows the owning client's mouse mode, any changed local clipboard is offered, and the pointer
// is counted as inside before UpdateMouseMode runs.
void App::OnWindowFocusChanged(int32_t windowId) {
    KLOG_INFO("Window {} focus changed", windowId);
    if (shortcutManager) {
        shortcutManager->ResetProcessed();
    }
    FlushKeyboard();
    // A window not owned by the primary client leaves the cursor visibility as it was.
    if (const auto client = GetClientForWindowId(windowId)) {
        const bool visible = client->GetMouseMode();
        KLOG_INFO("Due to focus changed, set cursor visibility to {} based on owning client of focused window {}",
                  visible ? 1 : 0, windowId);
        SetCursorVisibility(visible);
    }
    RequestClipboardUpdate();
    pointerOutside = false;
    UpdateMouseMode();
    KLOG_INFO("Window {} focus changed, user mouse mode is {}, actual mouse mode is {}", windowId,
              static_cast<int32_t>(userMouseMode.load()), static_cast<int32_t>(actualMouseMode.load()));
}

void App::OnWindowFocusLost() {
    FlushKeyboard();
    FetchPendingClipboardData();
    // pointerOutside must be set before UpdateMouseMode, so that the update sees the pointer as
    // outside after focus is lost.
    pointerOutside = true;
    UpdateMouseMode();
}

void App::OnWindowLeft() {
    // If the pointer is already over another of the application's windows (id not -1), this is a
    // move between windows, so nothing changes.
    if (windowManager->GetWindowUnderCursor().windowId != -1) {
        return;
    }
    pointerOutside = true;
    // With the pointer over none of the windows, the local cursor is shown whatever the remote
    // mouse mode is.
    SetCursorVisibility(true);
    UpdateMouseMode();
}

// Handles the pointer entering a window that has a stream. In locked mode an unfocused window is
// focused first; the rest runs only when the pointer was counted as outside and the window now has
// focus.
void App::OnWindowEntered(int32_t windowId) {
    const auto it = windowOutputs.find(windowId);
    // A window with no entry, or whose entry is kNoStream, is ignored, so a window whose stream is
    // not set up or was removed does nothing.
    if (it == windowOutputs.end() || it->second == kNoStream) {
        KLOG_INFO("Ignore cursor entered unknown/removed window {}", windowId);
        return;
    }
    const bool focused = windowManager->IsWindowFocused(windowId);
    if (userMouseMode.load() == MouseUserState::Locked && !focused) {
        KLOG_INFO("Switched to window {}: take focus", windowId);
        windowManager->FocusWindow(windowId);
    }
    // Moves between the application's own windows leave pointerOutside false, so cursor, clipboard
    // and mouse mode are restored only on a return from outside, after OnWindowLeft or a focus
    // loss has marked it.
    if (!pointerOutside) {
        return;
    }
    // Focus is checked again because the FocusWindow call above may have changed it.
    if (!windowManager->IsWindowFocused(windowId)) {
        KLOG_INFO("Ignore cursor entered window {}, window not focused", windowId);
        return;
    }
    if (const auto client = GetClientForWindowId(windowId)) {
        SetCursorVisibility(client->GetMouseMode());
        client->AskForNewCursor();
    }
    RequestClipboardUpdate();
    pointerOutside = false;
    // UpdateMouseMode is called only when the actual mode differs from the user's choice.
    if (userMouseMode.load() != actualMouseMode.load()) {
        KLOG_INFO("Update mouse mode as user mode != actual mode");
        UpdateMouseMode();
    }
}

void App::OnWindowFullscreen(int32_t windowId) {
    KLOG_INFO("Window {} fullscreen", windowId);
    // lockAllowed is false without a primary client and otherwise needs the video permission; only
    // the primary window under user mouse control gets ApplySavedMouseMode.
    const bool lockAllowed = m_PrimaryClient && m_PrimaryClient->GetRole().HasPermissions(Permission::kVideo);
    if (windowId == primaryWindowId && mouseControl.load() == MouseControl::User) {
        ApplySavedMouseMode(WindowState::Fullscreen, MouseUserState::Locked, lockAllowed, true);
    }
    // While stopping, the change is not stored, so lastWindowMode keeps the mode from before the
    // stop began.
    if (state.load() != AppState::Stopping) {
        lastWindowMode = WindowState::Fullscreen;
    }
    NotifyFullscreen(true);
}

void App::OnWindowWindowed(int32_t windowId) {
    KLOG_INFO("Window {} windowed", windowId);
    // Unlike the fullscreen path, this returns before NotifyFullscreen(false) when there is no
    // primary client; locking is allowed for any role that is not an extra screen.
    if (!m_PrimaryClient) {
        return;
    }
    const bool lockAllowed = !m_PrimaryClient->GetRole().IsExtraScreen();
    if (windowId == primaryWindowId && mouseControl.load() == MouseControl::User) {
        ApplySavedMouseMode(WindowState::Windowed, MouseUserState::Unlocked, lockAllowed, true);
    }
    if (state.load() != AppState::Stopping) {
        lastWindowMode = WindowState::Windowed;
    }
    NotifyFullscreen(false);
}

// Passes the new size to the window's composition manager and, for the main window, to the
// overlay. It then asks the primary client for a new cursor and, while the mouse is locked,
// replays the last remote cursor position against the new size.
void App::OnWindowSizeChanged(int32_t windowId, uint64_t width, uint64_t height) {
    if (const auto manager = compositionManagers.find(windowId); manager != compositionManagers.end()) {
        manager->second->OnWindowSizeChanged(width, height);
    }
    if (windowManager->GetMainWindowId() == windowId && overlay) {
        overlay->OnWindowSizeChanged(width, height);
    }
    if (m_PrimaryClient) {
        m_PrimaryClient->AskForNewCursor();
    }
    if (actualMouseMode.load() == MouseUserState::Locked) {
        const auto it = windowOutputs.find(windowId);
        // The output id is the entry's low byte, or 0xFF for a window without an entry; e.g.
        // 0x0102 gives output 2.
        const auto outputId = static_cast<uint8_t>(it == windowOutputs.end() ? 0xFF : it->second & 0xFF);
        ApplyRemoteCursorPosition(m_PrimaryClient, lastCursorX, lastCursorY, outputId, true);
    }
}

// Maps a remote cursor position on a client's output to its window and warps the local cursor
// there. It warps only when the app has focus and the mouse is locked, or when the client is an
// extra screen with the VM proxy permission.
void App::ApplyRemoteCursorPosition(const std::shared_ptr<ClientPort>& client, int32_t x, int32_t y,
                                    uint8_t outputId, bool focused) {
    // The position is stored before any check, so a later resize can replay it even when this call
    // warps nothing.
    lastCursorX = x;
    lastCursorY = y;
    if (!client) {
        return;
    }
    const int32_t window = FindWindowOfOutput(client->GetId(), outputId);
    const auto manager = compositionManagers.find(window);
    if (manager == compositionManagers.end() || !manager->second) {
        return;
    }
    // The key packs client and output: client 1, output 2 gives 0x0102 = 258. x and y are
    // rewritten in place before the warp.
    manager->second->TranslateCursorPosition(static_cast<uint16_t>((client->GetId() << 8) | outputId), &x, &y);
    const ClientRole role = client->GetRole();
    const bool extraScreenFollows = role.IsExtraScreen() && role.HasPermissions(Permission::kVmProxy);
    if (!focused || (actualMouseMode.load() != MouseUserState::Locked && !extraScreenFollows)) {
        return;
    }
    // An extra-screen client takes focus for its window before the warp.
    if (role.IsExtraScreen() && !windowManager->IsWindowFocused(window)) {
        windowManager->FocusWindow(window);
    }
    windowManager->WarpCursor(window, x, y);
}

// focused is true when any of the application's windows has focus, not only the one the position
// maps to. Positions from a primary client without the cursor permission are ignored.
void App::HandleEvent(const KestroInputPositionEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    bool focused = false;
    for (const int32_t window : windowManager->GetWindowIds()) {
        if (windowManager->IsWindowFocused(window)) {
            focused = true;
            break;
        }
    }
    if (m_PrimaryClient->GetRole().HasPermissions(Permission::kCursor)) {
        // The byte after the position names the output.
        ApplyRemoteCursorPosition(m_PrimaryClient, static_cast<int32_t>(event.x), static_cast<int32_t>(event.y),
                                  event.flags, focused);
    }
}

// Handles a window moving to another display. It acts only for a window with a stream of the
// primary client: it records the display, tells the overlay for the primary window, and then
// either forces the current configuration or picks and reports a wanted one.
void App::OnWindowScreenChanged(int32_t windowId, uint64_t displayId, bool force) {
    const auto it = windowOutputs.find(windowId);
    if (it == windowOutputs.end() || it->second == kNoStream) {
        KLOG_INFO("Ignoring screen changed to {} for window {}, stream not yet ready", displayId, windowId);
        return;
    }
    if (!m_PrimaryClient) {
        return;
    }
    if (static_cast<int32_t>(it->second >> 8) != m_PrimaryClient->GetId()) {
        KLOG_ERROR("Received OnWindowScreenChanged for client {} but primary is {}", it->second >> 8,
                   m_PrimaryClient->GetId());
        return;
    }
    const auto outputId = static_cast<uint8_t>(it->second & 0xFF);
    // Stored before the force and safe-mode checks, so windowScreens follows the display even when
    // nothing is applied.
    windowScreens[windowId] = displayId;
    if (windowId == primaryWindowId && overlay) {
        overlay->OnScreenChanged(displayId);
    }
    // force applies the current configuration at once and skips the safe-mode check and both
    // notifications below.
    if (force) {
        KLOG_INFO("Force current screen");
        m_PrimaryClient->ApplyCurrentScreenConfiguration(outputId);
        return;
    }
    if (m_PrimaryClient->GetConfig().displaySafeMode) {
        KLOG_INFO("Display safe mode: skip screen changed event");
        return;
    }
    Settings settings;
    // fit defaults to true when unset. With fit on, wanted is the display's own configuration;
    // otherwise it is the configuration saved for this display, falling back to the display's own
    // when no valid one is saved.
    const bool fit = settings.getFitToScreen(true);
    Settings::ScreenConfiguration wanted;
    if (fit) {
        GetScreenConfiguration(displayId, wanted);
    } else {
        wanted = settings.getScreenConfiguration(displayId);
    }
    const bool saved = wanted.isValid();
    if (!saved) {
        GetScreenConfiguration(displayId, wanted);
    }
    // Applied only with fit on or a valid saved configuration, and only when the output is not
    // already on this display; e.g. with fit off and nothing saved, wanted is only reported.
    if ((fit || saved) && m_PrimaryClient->GetOutputScreenId(outputId) != std::optional<uint64_t>(displayId)) {
        m_PrimaryClient->ApplyCurrentScreenConfiguration(outputId);
    }
    KLOG_INFO("Client {} / Output {} : Changed to screen {} ({}) with wanted configuration {}",
              m_PrimaryClient->GetId(), static_cast<int>(outputId),
              m_PrimaryClient->GetOutputScreenConfiguration(outputId).toString(), displayId, wanted.toString());
    // Both notifications go out even when nothing was applied.
    NotifyTopologyChanged();
    Screen screen;
    screen.id = displayId;
    screen.currentResolution = wanted;
    NotifyCurrentScreenChanged(windowId, wanted, screen);
}

// Every hide notifies observers. When the window is queued in closingWindows, its first queued
// entry is removed and its stream stopped, so for those windows the stop follows the hide.
void App::OnWindowHidden(int32_t windowId) {
    KLOG_INFO("Window hidden {} (primary is {})", windowId, primaryWindowId);
    NotifyWindowHidden();
    const auto it = std::find(closingWindows.begin(), closingWindows.end(), windowId);
    if (it != closingWindows.end()) {
        KLOG_INFO("Stop stream for window {}", windowId);
        closingWindows.erase(it);
        StopStreamForWindow(windowId);
    }
}

}  // namespace QOZ
