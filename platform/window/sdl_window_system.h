// WindowSystem on SDL2. Needs the SDL main loop (platform/mainloop): window
// events arrive through its native-event handler, and the deferred reports
// (full-screen changes, the merged size of a loop turn) go through its
// front-end events. Initialises SDL's video subsystem; main thread only.
#pragma once

#include <SDL2/SDL.h>

#include <map>
#include <memory>

#include "platform/mainloop/sdl_main_loop.h"
#include "platform/window/window_system.h"

namespace KestroPlatform {

class SdlWindowSystem : public WindowSystem {
  public:
    explicit SdlWindowSystem(SdlMainLoop& loop);
    ~SdlWindowSystem() override;
    SdlWindowSystem(const SdlWindowSystem&) = delete;
    SdlWindowSystem& operator=(const SdlWindowSystem&) = delete;

    // False when no video driver could be initialised.
    bool IsValid() const { return initialised; }

    uint32_t CreateWindow(const std::string& title, const WindowRect& frame) override;
    void DestroyWindow(uint32_t windowId) override;
    bool ShowWindow(uint32_t windowId) override;
    bool HideWindow(uint32_t windowId) override;
    bool RaiseWindow(uint32_t windowId) override;
    std::optional<WindowRect> GetFrame(uint32_t windowId) override;
    bool SetFrame(uint32_t windowId, const WindowRect& frame) override;
    std::optional<std::pair<int32_t, int32_t>> GetPixelSize(uint32_t windowId) override;
    void* GetNativeHandle(uint32_t windowId) override;
    bool SetFullscreen(uint32_t windowId, bool fullscreen) override;
    bool IsFullscreen(uint32_t windowId) override;
    bool IsFullscreenPending(uint32_t windowId) override;
    bool HasFocus(uint32_t windowId) override;
    bool WarpPointer(uint32_t windowId, int32_t x, int32_t y) override;
    bool SetRelativePointer(bool relative) override;
    bool IsRelativePointer() override;
    bool SetCursorImage(const std::vector<uint8_t>& bgra, int32_t width, int32_t height, int32_t hotX,
                        int32_t hotY) override;
    void ShowCursor(bool shown) override;
    std::optional<std::string> GetClipboardText() override;
    bool SetClipboardText(const std::string& text) override;
    int32_t GetDisplayCount() override;
    std::vector<DisplayInfo> GetDisplays() override;
    int32_t GetWindowDisplay(uint32_t windowId) override;
    void SetEventListener(EventListener listener) override { this->listener = std::move(listener); }

    // Main thread: one SDL event from the loop. Other handlers (input) may
    // see the same event; this one only looks at window events.
    void HandleNativeEvent(const SDL_Event& event);

  private:
    struct Window {
        SDL_Window* handle = nullptr;
        bool fullscreen = false;
        bool fullscreenPending = false;
        bool resizeReportPending = false;
        int32_t lastWidth = 0;
        int32_t lastHeight = 0;
    };

    Window* Find(uint32_t windowId);
    void Emit(const WindowEvent& event);

    SDL_Cursor* cursor = nullptr;  // ours, freed when replaced and at the end

    SdlMainLoop& loop;
    bool initialised = false;
    std::map<uint32_t, Window> windows;
    EventListener listener;
    // Guards the deferred reports against a destroyed window system.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace KestroPlatform
