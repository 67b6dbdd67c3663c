// A window system in memory, for tests of the window manager: windows are
// records, the test injects window events, full-screen changes complete on
// the next turn of the given loop, and the clipboard is a string.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/mainloop/main_loop.h"
#include "platform/window/window_system.h"

namespace KestroPlatform {

// Implements WindowSystem in memory; the public members after the test-side marker let a test set
// displays and the clipboard, and inspect the cursor, the last warp and the records.
class FakeWindowSystem : public WindowSystem {
  public:
    // Per-window state; only Inject changes focused, and only the posted fullscreen callback
    // changes fullscreen.
    struct Record {
        WindowRect frame;
        bool visible = false;
        bool fullscreen = false;
        bool fullscreenPending = false;
        bool focused = false;
    };

    explicit FakeWindowSystem(MainLoop& loop) : loop(loop) {}
    // Marks the shared flag dead, so a fullscreen callback still queued on the loop does nothing.
    ~FakeWindowSystem() override { *alive = false; }

    uint32_t CreateWindow(const std::string& title, const WindowRect& frame) override;
    // Erasing an unknown id does nothing; erasing a known one invalidates the pointers
    // GetNativeHandle and Find returned for it.
    void DestroyWindow(uint32_t windowId) override { records.erase(windowId); }
    bool ShowWindow(uint32_t windowId) override;
    bool HideWindow(uint32_t windowId) override;
    // Only checks that the window exists; the fake keeps no stacking order.
    bool RaiseWindow(uint32_t windowId) override { return records.contains(windowId); }
    std::optional<WindowRect> GetFrame(uint32_t windowId) override;
    bool SetFrame(uint32_t windowId, const WindowRect& frame) override;
    std::optional<std::pair<int32_t, int32_t>> GetPixelSize(uint32_t windowId) override;
    void* GetNativeHandle(uint32_t windowId) override;
    bool SetFullscreen(uint32_t windowId, bool fullscreen) override;
    bool IsFullscreen(uint32_t windowId) override;
    bool IsFullscreenPending(uint32_t windowId) override;
    bool HasFocus(uint32_t windowId) override;
    bool WarpPointer(uint32_t windowId, int32_t x, int32_t y) override;
    bool SetRelativePointer(bool relative) override {
        relativePointer = relative;
        return true;
    }
    bool IsRelativePointer() override { return relativePointer; }
    bool SetCursorImage(const std::vector<uint8_t>& bgra, int32_t width, int32_t height, int32_t hotX,
                        int32_t hotY) override {
        cursor = Cursor{bgra, width, height, hotX, hotY};
        // Counts every call, even with an identical image, so tests can see repeats.
        ++cursorImages;
        return true;
    }
    void ShowCursor(bool shown) override { cursorShown = shown; }
    // An empty optional until a test or SetClipboardText writes a value.
    std::optional<std::string> GetClipboardText() override { return clipboard; }
    // Like a window system, a write is announced as a change.
    bool SetClipboardText(const std::string& text) override {
        clipboard = text;
        // Window id 0 matches no record, so only the listener sees it.
        Inject(WindowEvent{WindowEventType::ClipboardChanged, 0, 0, 0});
        return true;
    }
    int32_t GetDisplayCount() override { return static_cast<int32_t>(displays.size()); }
    std::vector<DisplayInfo> GetDisplays() override { return displays; }
    // The display whose bounds hold the window's centre; else the first.
    int32_t GetWindowDisplay(uint32_t windowId) override;
    void SetEventListener(EventListener listener) override { this->listener = std::move(listener); }

    // Test side.
    struct Cursor {
        std::vector<uint8_t> bgra;
        int32_t width = 0;
        int32_t height = 0;
        int32_t hotX = 0;
        int32_t hotY = 0;
    };
    void Inject(const WindowEvent& event);
    // The last image set; empty until SetCursorImage runs.
    std::optional<Cursor> cursor;
    int cursorImages = 0;
    bool cursorShown = true;
    const Record* Find(uint32_t windowId) const;
    std::optional<std::string> clipboard;
    // One 1920 by 1080 display by default; tests may replace the list.
    std::vector<DisplayInfo> displays = {
        DisplayInfo{"Fake-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1920, 1080, 1920, 1080, 60.0f, 1.0f}};
    // Window id and coordinates of the latest successful WarpPointer; calls on unknown windows
    // leave it as it was.
    std::optional<std::pair<uint32_t, std::pair<int32_t, int32_t>>> lastWarp;

  private:
    // Held by reference, so the loop must outlive this object for SetFullscreen to post to it.
    MainLoop& loop;
    std::map<uint32_t, Record> records;
    // Starts at 1 so that 0 can mean failure from CreateWindow.
    uint32_t nextId = 1;
    bool relativePointer = false;
    EventListener listener;
    // Shared with posted callbacks through weak pointers, which read it to tell whether this
    // object still exists.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace KestroPlatform
