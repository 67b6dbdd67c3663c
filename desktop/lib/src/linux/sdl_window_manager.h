// The engine's window manager on this desktop: windows, full screen, frames,
// pointer warp and clipboard through the window layer, the engine's tasks
// and timers through the main loop, and the window system's events turned
// into the engine's window events for the registered receiver.
//
// Threads: the loop operations (PostTask, SetTimer, KillTimer, PostEvent,
// PostWindowEvent) from any thread; everything else on the main thread.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mainloop/main_loop.h"
#include "platform/system/display_edids.h"
#include "platform/window/window_system.h"
#include "window_manager/window_manager.h"

namespace QOZ {

// The description that comes with a remote cursor image. The pixels are 4
// bytes each in memory order blue, green, red, alpha (not premultiplied).
struct CursorImageInfo {
    uint32_t reserved = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
};

class SdlWindowManager : public WindowManager {
  public:
    // The largest remote cursor side accepted, before and after scaling.
    static constexpr uint32_t kMaxCursorSide = 512;
    // Size of a window made without a stored frame.
    static constexpr int32_t kDefaultWidth = 1280;
    static constexpr int32_t kDefaultHeight = 720;
    // A frame reports at least this size.
    static constexpr uint64_t kMinFrameSide = 100;
    // A screen change is reported once the window has settled there.
    static constexpr uint32_t kScreenChangeDelayMs = 250;
    static constexpr const char* kTitle = "Kestro";
    // Points kept between a warped pointer and a full-screen window's corners.
    static constexpr int32_t kWarpMargin = 3;

    struct Hooks {
        // The lock keys' real states (keyboard layer).
        std::function<LockKeys()> lockKeys;
        // Releases what the keyboard capture holds back.
        std::function<void()> flushKeys;
        // The kernel's connected displays with their EDIDs (empty: those of
        // /sys/class/drm). Read at Init and on every display change.
        std::function<std::vector<KestroPlatform::ConnectedDisplay>()> connectedDisplays;
    };

    // The loop and the window layer outlive the window manager.
    SdlWindowManager(std::shared_ptr<WindowManager::Interface> receiver, KestroPlatform::MainLoop& loop,
                     KestroPlatform::WindowSystem& windows, Hooks hooks = {});
    ~SdlWindowManager() override;

    // WindowManager
    bool Init() override;
    void Run() override;
    void Stop() override;

    // The front end's own events to the receiver: at once or after a delay.
    bool PostWindowEvent(const KestroEvent& event, uint32_t delayMs = 0);

    // EventLoopAbstract
    bool PostTask(LoopTaskFn task) override;
    int64_t SetTimer(TimerCallbackFn callback, int64_t intervalMs, bool repeat) override;
    int KillTimer(int64_t timerId) override;

    // MultiControlInterface
    int32_t CreateWindowWithFrame(PainterType painter, const WindowFrame& frame) override;
    int32_t CreateWindow(PainterType painter, uint64_t offset, bool fullscreen, float ratio) override;
    void RemoveWindow(int32_t windowId) override;
    std::vector<int32_t> GetWindowIds() override;
    int32_t GetMainWindowId() override { return mainWindowId; }
    std::optional<uint64_t> GetWindowScreen(int32_t windowId) override;
    int32_t MoveWindowToScreen(int32_t windowId, uint64_t screenId) override;
    std::size_t GetScreenCount() override;
    bool ShowWindow(int32_t windowId) override;
    bool HideWindow(int32_t windowId) override;
    void FocusWindow(int32_t windowId) override;
    bool IsWindowFocused(int32_t windowId) override;
    bool IsWindowFullscreen(int32_t windowId) override;
    void SetWindowFullscreen(int32_t windowId, bool fullscreen) override;
    void SetAspectRatio(int32_t windowId, float ratio) override;
    WindowFrame GetWindowFrame(int32_t windowId) override;
    CursorPosition GetWindowUnderCursor() override;
    void WarpCursor(int32_t windowId, int32_t x, int32_t y) override;
    LockKeys GetLockKeyStates() override;
    void FlushKeys() override;
    void SetOverlayMouseFocus(bool focus) override { overlayMouseFocus = focus; }
    bool HasLocalClipboardChanged() override;
    void ClearClipboard() override;
    void OnRemoteClipboardUpdate(uint16_t format) override { (void)format; }
    void ReadClipboard(uint16_t format) override;
    void SetClipboardText(const std::string& text) override;

    // ScreenInterface: the window system's displays, each identified by the
    // kernel's EDID of the output of the same name (else by the name). An
    // unknown screen id falls back to the main display.
    int32_t GetCurrentScreenConfiguration(uint64_t screenId, Settings::ScreenConfiguration& config) override;
    bool GetScaling(uint64_t screenId, float& scaling) override;
    float GetScreenScaleFactor(uint64_t screenId) override;
    float GetRefreshRate(uint64_t screenId) override;
    std::vector<uint8_t> GetScreenEDID(uint64_t screenId) override;
    std::vector<uint64_t> GetScreenIds() override;

    // The remote cursor. An image of width or height 0 changes nothing; one
    // whose description does not fit its bytes (rows shorter than the width,
    // fewer bytes than the rows, a side above kMaxCursorSide, a hot spot
    // outside) is refused with false. The same bytes at the same scale are
    // not rebuilt. The scale is `scaleX` for an image wider than tall, else
    // `scaleY`.
    bool SetCursorImage(const std::vector<uint8_t>& bytes, float scaleX, float scaleY, const CursorImageInfo& info);
    // False (and nothing changes) while the main window is not shown.
    bool SetCursorVisibility(bool visible);
    bool IsCursorVisible() override { return remoteCursorVisible; }
    // The application's view of the same operations: a cursor image as the
    // stream describes it (tightly packed rows), and the visibility.
    void SetCursorImage(const std::vector<uint8_t>& image, float scaleX, float scaleY,
                        const CursorValues& values) override;
    void SetCursorVisible(bool visible) override { SetCursorVisibility(visible); }
    // From the pointer's enter and leave events of that window.
    bool IsCursorInWindow(int32_t windowId) override;
    // Locked: relative pointer motion, the pointer hidden and kept in the
    // window; any other mode: the pointer is free and shown when the remote
    // cursor is.
    void SetMouseMode(MouseUserState mode) override;
    MouseUserState GetMouseMode() const { return mouseMode; }
    // The size and hot spot of the cursor image last installed.
    struct CursorShape {
        int32_t width = 0;
        int32_t height = 0;
        int32_t hotX = 0;
        int32_t hotY = 0;
    };
    const CursorShape& GetCursorShape() const { return cursorShape; }

    bool IsOverlayMouseFocused() const { return overlayMouseFocus; }
    // The ratio kept for a window (0 when none).
    float GetAspectRatio(int32_t windowId) const;
    // The engine's window id of a window-layer window; -1 when not ours.
    int32_t WindowIdOfLayer(uint32_t layerId) const;
    // The window system's handle of a window (what a renderer draws into);
    // null for an unknown window.
    void* GetNativeWindow(int32_t windowId);

  private:
    struct Screen {
        uint64_t id = 0;
        KestroPlatform::DisplayInfo info;
        std::vector<uint8_t> edid;
    };

    struct Window {
        uint32_t layerId = 0;
        bool visible = false;
        bool fullscreenPending = false;  // to enter once shown
        float aspectRatio = 0.0f;
        bool pointerInside = false;
    };

    int32_t AddWindow(const KestroPlatform::WindowRect& rect, bool fullscreen);
    Window* Find(int32_t windowId);
    std::vector<Screen> CurrentScreens();
    // The screen of that id; the main one (logged with `fallbackLog`) when
    // none has it; nothing without any display.
    std::optional<Screen> FindScreenOrMain(uint64_t screenId, const char* fallbackLog);
    void ReadConnectedDisplays();
    // Reports the screens added and removed since the last look.
    void OnDisplaysChanged();
    void OnLayerEvent(const KestroPlatform::WindowEvent& event);
    void PostKind(WindowEventKind kind, int32_t windowId, uint64_t data1 = 0, uint64_t data2 = 0,
                  uint32_t delayMs = 0);

    std::shared_ptr<WindowManager::Interface> receiver;
    KestroPlatform::MainLoop& loop;
    KestroPlatform::WindowSystem& windows;
    Hooks hooks;
    std::map<int32_t, Window> registry;
    int32_t mainWindowId = -1;
    bool overlayMouseFocus = false;
    bool clipboardChanged = false;
    // Our own clipboard writes still to be announced by the window system.
    uint32_t ownClipboardWrites = 0;
    std::vector<KestroPlatform::ConnectedDisplay> connected;
    std::map<uint64_t, std::string> screenTable;  // id -> display name, to see additions and removals
    std::map<uint64_t, std::vector<uint8_t>> edidCache;  // first EDID read per screen
    bool remoteCursorVisible = true;
    MouseUserState mouseMode = MouseUserState::Unlocked;
    std::vector<uint8_t> lastCursorBytes;
    CursorImageInfo lastCursorInfo;
    float lastCursorScale = 0.0f;
    CursorShape cursorShape;
};

}  // namespace QOZ
