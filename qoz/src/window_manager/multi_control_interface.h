// The front end's window manager as the engine drives it: windows and
// screens (ScreenInterface), the main loop that delivers the engine's events
// and timers (EventLoopAbstract) and an observer of the application. The
// window and screen operations run on the main thread; the loop operations
// follow EventLoopAbstract's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_interface/observer.h"
#include "events/event_loop_abstract.h"
#include "events/session_events.h"
#include "settings/setting_records.h"
#include "video/pipeline_kinds.h"
#include "window_manager/screen_interface.h"

namespace QOZ {

class MultiControlInterface : public ScreenInterface, public EventLoopAbstract, public Observer {
  public:
    struct LockKeys {
        bool caps = false;
        bool num = false;
        bool scroll = false;
    };
    struct CursorPosition {
        int32_t windowId = -1;  // -1: the pointer is over no window of ours
        int32_t x = 0;
        int32_t y = 0;
    };

    ~MultiControlInterface() override = default;

    // Window id, or -1 when the window cannot be made.
    virtual int32_t CreateWindowWithFrame(PainterType painter, const WindowFrame& frame) = 0;
    virtual int32_t CreateWindow(PainterType painter, uint64_t offset, bool fullscreen, float ratio) = 0;
    // Leaves full screen first; -1 names no window.
    virtual void RemoveWindow(int32_t windowId) = 0;
    virtual std::vector<int32_t> GetWindowIds() = 0;
    virtual int32_t GetMainWindowId() = 0;
    virtual std::optional<uint64_t> GetWindowScreen(int32_t windowId) = 0;
    virtual int32_t MoveWindowToScreen(int32_t windowId, uint64_t screenId) = 0;
    virtual std::size_t GetScreenCount() = 0;
    virtual bool ShowWindow(int32_t windowId) = 0;
    virtual bool HideWindow(int32_t windowId) = 0;
    virtual void FocusWindow(int32_t windowId) = 0;
    virtual bool IsWindowFocused(int32_t windowId) = 0;
    virtual bool IsWindowFullscreen(int32_t windowId) = 0;
    virtual void SetWindowFullscreen(int32_t windowId, bool fullscreen) = 0;
    virtual void SetAspectRatio(int32_t windowId, float ratio) = 0;
    // The window's current frame; state Undefined when the window is unknown.
    virtual WindowFrame GetWindowFrame(int32_t windowId) = 0;
    virtual CursorPosition GetWindowUnderCursor() = 0;
    virtual void WarpCursor(int32_t windowId, int32_t x, int32_t y) = 0;
    virtual LockKeys GetLockKeyStates() = 0;
    virtual void FlushKeys() = 0;
    virtual void SetOverlayMouseFocus(bool focus) = 0;
    // True once each time the local clipboard changed since last asked.
    virtual bool HasLocalClipboardChanged() = 0;
    virtual void ClearClipboard() = 0;
    virtual void OnRemoteClipboardUpdate(uint16_t format) = 0;
    // Posts KestroClipboardDataAsyncEvent with the local text, nothing when
    // the clipboard holds no text.
    virtual void ReadClipboard(uint16_t format) = 0;
    virtual void SetClipboardText(const std::string& text) = 0;
    // False when the system withholds the input-monitoring permission that
    // a locked pointer needs.
    virtual bool HasInputMonitoringAccess() { return true; }
    // Applies the mouse mode in force to the pointer (captured and hidden
    // when locked).
    virtual void SetMouseMode(MouseUserState) {}
    // The local cursor's visibility over our windows.
    virtual bool IsCursorVisible() { return true; }
    virtual void SetCursorVisible(bool) {}
    // True when the pointer is over the window.
    virtual bool IsCursorInWindow(int32_t) { return false; }
    // The remote cursor's RGBA image, with the stream's horizontal and
    // vertical scale factors (window pixels per stream pixel).
    virtual void SetCursorImage(const std::vector<uint8_t>&, float, float, const CursorValues&) {}
};

}  // namespace QOZ
