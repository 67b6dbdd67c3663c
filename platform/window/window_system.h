// The windows of the program and what the window system tells about them:
// create, show, hide, move to full screen, read the frame, warp the pointer,
// relative pointer mode, the clipboard's text, and the window events
// (shown, exposed, moved, resized, focus, pointer enter/leave, close
// request, full screen entered/left). Coordinates have their origin at the
// top left of the display, y downwards; FlipY turns a bottom-left origin
// into this one.
//
// Backends: SdlWindowSystem (SDL2; works under Xvfb and with SDL's
// offscreen driver) and FakeWindowSystem (for tests). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace KestroPlatform {

struct WindowRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const WindowRect&) const = default;
};

enum class WindowEventType : int32_t {
    Shown,
    Hidden,
    Exposed,
    Moved,
    Resized,  // one per window and loop turn, with the last size of that turn
    Minimized,
    Restored,
    MouseEntered,
    MouseLeft,
    FocusGained,
    FocusLost,
    CloseRequested,  // the window stays: the application decides
    EnteredFullscreen,
    LeftFullscreen,
    DisplayChanged,  // windowId 0: a display was added, removed or changed mode
    ClipboardChanged,  // windowId 0: another program (or we) wrote the clipboard
};

struct WindowEvent {
    WindowEventType type = WindowEventType::Shown;
    uint32_t windowId = 0;
    int32_t data1 = 0;  // Moved: x, Resized: width
    int32_t data2 = 0;  // Moved: y, Resized: height
    bool operator==(const WindowEvent&) const = default;
};

// One display as the window system sees it. Bounds in points, top-left
// origin; the pixel sizes of its current (desktop) mode and of its largest
// (native) mode; scale = pixels per point.
struct DisplayInfo {
    std::string name;  // the output's name ("HDMI-1"), as the window system gives it
    WindowRect bounds;
    WindowRect usable;  // without panels and docks
    int32_t pixelWidth = 0;
    int32_t pixelHeight = 0;
    int32_t nativeWidth = 0;
    int32_t nativeHeight = 0;
    float refreshRate = 0.0f;  // Hz; 0 when unknown
    float scale = 1.0f;
    bool operator==(const DisplayInfo&) const = default;
};

// A window rectangle given with its origin at the bottom left of a display
// of `displayHeight`, turned to the top-left origin (and back: the map is
// its own inverse).
constexpr int32_t FlipY(int32_t y, int32_t height, int32_t displayHeight) { return displayHeight - y - height; }

class WindowSystem {
  public:
    using EventListener = std::function<void(const WindowEvent&)>;

    virtual ~WindowSystem() = default;

    // A new window (hidden until ShowWindow), resizable; 0 on failure.
    virtual uint32_t CreateWindow(const std::string& title, const WindowRect& frame) = 0;
    virtual void DestroyWindow(uint32_t windowId) = 0;
    virtual bool ShowWindow(uint32_t windowId) = 0;
    virtual bool HideWindow(uint32_t windowId) = 0;
    virtual bool RaiseWindow(uint32_t windowId) = 0;
    virtual std::optional<WindowRect> GetFrame(uint32_t windowId) = 0;
    virtual bool SetFrame(uint32_t windowId, const WindowRect& frame) = 0;
    // Size in pixels (the renderer's drawable), which may differ from the
    // frame's points on scaled displays.
    virtual std::optional<std::pair<int32_t, int32_t>> GetPixelSize(uint32_t windowId) = 0;
    // The window system's own handle (SDL_Window* for SDL), for the renderer.
    virtual void* GetNativeHandle(uint32_t windowId) = 0;

    // Full screen on the window's display. The change is requested now; the
    // EnteredFullscreen / LeftFullscreen event follows on a later loop turn.
    // While a change is pending IsFullscreenPending is true.
    virtual bool SetFullscreen(uint32_t windowId, bool fullscreen) = 0;
    virtual bool IsFullscreen(uint32_t windowId) = 0;
    virtual bool IsFullscreenPending(uint32_t windowId) = 0;

    virtual bool HasFocus(uint32_t windowId) = 0;
    virtual bool WarpPointer(uint32_t windowId, int32_t x, int32_t y) = 0;
    virtual bool SetRelativePointer(bool relative) = 0;
    virtual bool IsRelativePointer() = 0;

    // The pointer's image over our windows: `bgra` holds width x height
    // pixels, 4 bytes each (blue, green, red, alpha, not premultiplied),
    // rows `width * 4` bytes apart. False when the window system refuses it.
    virtual bool SetCursorImage(const std::vector<uint8_t>& bgra, int32_t width, int32_t height, int32_t hotX,
                                int32_t hotY) = 0;
    virtual void ShowCursor(bool shown) = 0;

    // Nothing when the clipboard holds no text.
    virtual std::optional<std::string> GetClipboardText() = 0;
    virtual bool SetClipboardText(const std::string& text) = 0;

    virtual int32_t GetDisplayCount() = 0;
    // In the window system's order; the first is the main display.
    virtual std::vector<DisplayInfo> GetDisplays() = 0;
    // Index in GetDisplays of the display holding most of the window; -1
    // for an unknown window.
    virtual int32_t GetWindowDisplay(uint32_t windowId) = 0;

    // The window events, on the main thread.
    virtual void SetEventListener(EventListener listener) = 0;
};

}  // namespace KestroPlatform
