/*
 * Bridges the engine's window manager to a window layer and a main loop. Windows live in a
 * registry keyed by engine id, which AddWindow takes from the layer id; each entry keeps what the
 * layer does not: visibility, a full-screen request waiting for the window to be shown, the kept
 * aspect ratio and whether the pointer is inside. Tasks, timers and window events go through the
 * loop, events reaching the receiver through a weak reference. Init seeds the screen table and
 * installs OnLayerEvent as the layer's listener; the destructor removes it before destroying the
 * remaining windows.
 */
#include "linux/sdl_window_manager.h"

#include <algorithm>
#include <cmath>

#include "logger/logger.h"

namespace QOZ {

using KestroPlatform::WindowEvent;
using KestroPlatform::WindowEventType;
using KestroPlatform::WindowRect;

SdlWindowManager::SdlWindowManager(std::shared_ptr<WindowManager::Interface> eventReceiver,
                                   KestroPlatform::MainLoop& mainLoop, KestroPlatform::WindowSystem& windowSystem,
                                   Hooks h)
    : receiver(std::move(eventReceiver)), loop(mainLoop), windows(windowSystem), hooks(std::move(h)) {}

// The listener goes first, so no layer event reaches this object while its windows are destroyed
// or after it is gone.
SdlWindowManager::~SdlWindowManager() {
    windows.SetEventListener(nullptr);
    for (const auto& [id, window] : registry) {
        windows.DestroyWindow(window.layerId);
    }
}

// A linear scan of the registry; AddWindow stores each window under its layer id, so for our
// windows the answer equals layerId.
int32_t SdlWindowManager::WindowIdOfLayer(uint32_t layerId) const {
    for (const auto& [id, window] : registry) {
        if (window.layerId == layerId) {
            return id;
        }
    }
    return -1;
}

void* SdlWindowManager::GetNativeWindow(int32_t windowId) {
    const Window* window = Find(windowId);
    return window == nullptr ? nullptr : windows.GetNativeHandle(window->layerId);
}

// Reads the displays and records every current screen in screenTable before the listener is
// installed, so the first display change is compared against this set. Always returns true.
bool SdlWindowManager::Init() {
    ReadConnectedDisplays();
    for (const auto& screen : CurrentScreens()) {
        screenTable.try_emplace(screen.id, screen.info.name);
    }
    windows.SetEventListener([this](const WindowEvent& event) { OnLayerEvent(event); });
    return true;
}

void SdlWindowManager::Run() { loop.Run(); }

void SdlWindowManager::Stop() {
    // The loop wakes itself; the wake-up event keeps the engine's contract.
    loop.Stop();
    const KestroEvent wakeup(std::in_place_type<KestroWindowEvents>, std::in_place_type<KestroWindowWakeupEvent>);
    PostWindowEvent(wakeup);
}

bool SdlWindowManager::PostWindowEvent(const KestroEvent& event, uint32_t delayMs) {
    // A weak reference: an event whose receiver has been released by the time the loop runs it,
    // now or after delayMs, is dropped. The event is captured by value.
    std::weak_ptr<WindowManager::Interface> target = receiver;
    return loop.PostFrontEndEvent(
        [target, event] {
            if (const auto live = target.lock()) {
                live->PostEvent(event);
            }
        },
        delayMs);
}

bool SdlWindowManager::PostTask(LoopTaskFn task) {
    return loop.PostTask([task = std::move(task)] { RunTask(task); });
}

int64_t SdlWindowManager::SetTimer(TimerCallbackFn callback, int64_t intervalMs, bool repeat) {
    // A missing callback or negative interval is refused with -1 before the loop sees it; the
    // wrapper returns true only for TimerRet::Continue.
    if (!callback || intervalMs < 0) {
        return -1;
    }
    return loop.SetTimer([callback = std::move(callback)] { return RunTimerCallback(callback) == TimerRet::Continue; },
                         static_cast<uint64_t>(intervalMs), repeat);
}

int SdlWindowManager::KillTimer(int64_t timerId) {
    // Any nonzero result is logged as an unknown timer and returned unchanged.
    const int result = loop.KillTimer(timerId);
    if (result != 0) {
        KLOG_WARN("trying to remove unregistered timer {}", timerId);
    }
    return result;
}

void SdlWindowManager::PostKind(WindowEventKind kind, int32_t windowId, uint64_t data1, uint64_t data2,
                                uint32_t delayMs) {
    KestroWindowEvent event;
    event.kind = static_cast<uint16_t>(kind);
    event.windowId = windowId;
    event.data1 = data1;
    event.data2 = data2;
    PostWindowEvent(KestroEvent{KestroWindowEvents{event}}, delayMs);
}

SdlWindowManager::Window* SdlWindowManager::Find(int32_t windowId) {
    const auto found = registry.find(windowId);
    return found == registry.end() ? nullptr : &found->second;
}

int32_t SdlWindowManager::AddWindow(const WindowRect& rect, bool fullscreen) {
    // Layer id 0 means creation failed; an id above INT32_MAX cannot be an engine id, so that
    // window is destroyed again. The full-screen request is stored as pending for ShowWindow, and
    // the window registered while none exists becomes main.
    const uint32_t layerId = windows.CreateWindow(kTitle, rect);
    if (layerId == 0 || layerId > static_cast<uint32_t>(INT32_MAX)) {
        if (layerId != 0) {
            windows.DestroyWindow(layerId);
        }
        return -1;
    }
    const auto id = static_cast<int32_t>(layerId);
    registry[id] = Window{layerId, false, fullscreen, 0.0f};
    if (registry.size() == 1) {
        mainWindowId = id;
    }
    KLOG_INFO("Init window {} ({} screens available)", id, windows.GetDisplayCount());
    return id;
}

int32_t SdlWindowManager::CreateWindowWithFrame(PainterType painter, const WindowFrame& frame) {
    (void)painter;
    WindowRect rect{0, 0, kDefaultWidth, kDefaultHeight};
    // An invalid frame or a side above INT32_MAX gives the default 1280 x 720 at 0,0; the origin
    // is clamped into int32 range instead of refused.
    if (frame.isValid() && frame.width <= INT32_MAX && frame.height <= INT32_MAX) {
        rect = WindowRect{static_cast<int32_t>(std::clamp<int64_t>(frame.origX, INT32_MIN, INT32_MAX)),
                          static_cast<int32_t>(std::clamp<int64_t>(frame.origY, INT32_MIN, INT32_MAX)),
                          static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height)};
    }
    return AddWindow(rect, frame.state == WindowState::Fullscreen);
}

int32_t SdlWindowManager::CreateWindow(PainterType painter, uint64_t offset, bool fullscreen, float ratio) {
    (void)painter;
    int32_t height = kDefaultHeight;
    if (std::isfinite(ratio) && ratio > 0.0f) {
        // Height from the default width, e.g. ratio 16/9 gives lround(1280 / 1.778) = 720 and 4/3
        // gives 960; never under 1.
        height = std::max<int32_t>(1, static_cast<int32_t>(std::lround(kDefaultWidth / ratio)));
    }
    // The horizontal offset is capped at 4096 points.
    const auto shift = static_cast<int32_t>(std::min<uint64_t>(offset, 4096));
    const int32_t id = AddWindow(WindowRect{shift, 0, kDefaultWidth, height}, fullscreen);
    if (id >= 0 && std::isfinite(ratio) && ratio > 0.0f) {
        // Only a valid ratio on a created window is kept; otherwise aspectRatio stays 0, meaning
        // none.
        registry[id].aspectRatio = ratio;
    }
    return id;
}

void SdlWindowManager::RemoveWindow(int32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return;
    }
    if (windows.IsFullscreen(window->layerId)) {
        windows.SetFullscreen(window->layerId, false);
    }
    windows.DestroyWindow(window->layerId);
    registry.erase(windowId);
    if (windowId == mainWindowId) {
        // The next window takes the main role, so that the id never names
        // a window that is gone.
        mainWindowId = registry.empty() ? -1 : registry.begin()->first;
    }
}

std::vector<int32_t> SdlWindowManager::GetWindowIds() {
    std::vector<int32_t> ids;
    // Ids in ascending order, as std::map iterates.
    for (const auto& [id, window] : registry) {
        ids.push_back(id);
    }
    return ids;
}


bool SdlWindowManager::ShowWindow(int32_t windowId) {
    Window* window = Find(windowId);
    // visible is set only when the layer showed the window; a full-screen request saved while
    // hidden is applied here, once.
    if (window == nullptr || !windows.ShowWindow(window->layerId)) {
        return false;
    }
    window->visible = true;
    if (window->fullscreenPending) {
        window->fullscreenPending = false;
        windows.SetFullscreen(window->layerId, true);
    }
    return true;
}

bool SdlWindowManager::HideWindow(int32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return false;
    }
    // Full screen is left before hiding, and ShowWindow does not restore it.
    if (windows.IsFullscreen(window->layerId)) {
        windows.SetFullscreen(window->layerId, false);
    }
    window->visible = false;
    return windows.HideWindow(window->layerId);
}

void SdlWindowManager::FocusWindow(int32_t windowId) {
    KLOG_INFO("Focus window {}", windowId);
    if (Window* window = Find(windowId)) {
        windows.RaiseWindow(window->layerId);
    }
}

bool SdlWindowManager::IsWindowFocused(int32_t windowId) {
    Window* window = Find(windowId);
    return window != nullptr && windows.HasFocus(window->layerId);
}

bool SdlWindowManager::IsWindowFullscreen(int32_t windowId) {
    Window* window = Find(windowId);
    return window != nullptr && windows.IsFullscreen(window->layerId);
}

void SdlWindowManager::SetWindowFullscreen(int32_t windowId, bool fullscreen) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return;
    }
    // A hidden window only records the request, true or false, replacing an earlier one;
    // ShowWindow acts on it only when it is true.
    if (!window->visible) {
        KLOG_INFO("Postpone fullscreen for window {}", windowId);
        window->fullscreenPending = fullscreen;
        return;
    }
    windows.SetFullscreen(window->layerId, fullscreen);
}

void SdlWindowManager::SetAspectRatio(int32_t windowId, float ratio) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return;
    }
    // A zero, negative, infinite or NaN ratio is ignored and the kept one stays.
    if (!std::isfinite(ratio) || ratio <= 0.0f) {
        KLOG_WARN("Ignoring aspect ratio {} for window {}", ratio, windowId);
        return;
    }
    window->aspectRatio = ratio;
    // In full screen the ratio is only stored; the windowed frame is not resized.
    if (windows.IsFullscreen(window->layerId)) {
        return;
    }
    if (auto frame = windows.GetFrame(window->layerId)) {
        // The height follows the current width, e.g. width 1000 at ratio 1.6 gives 625, at least
        // 1.
        frame->height = std::max<int32_t>(1, static_cast<int32_t>(std::lround(frame->width / ratio)));
        windows.SetFrame(window->layerId, *frame);
    }
}

float SdlWindowManager::GetAspectRatio(int32_t windowId) const {
    const auto found = registry.find(windowId);
    return found == registry.end() ? 0.0f : found->second.aspectRatio;
}

WindowFrame SdlWindowManager::GetWindowFrame(int32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return WindowFrame{0, 0, 0, 0, WindowState::Undefined};
    }
    const auto rect = windows.GetFrame(window->layerId);
    if (!rect) {
        return WindowFrame{0, 0, 0, 0, WindowState::Undefined};
    }
    // Negative sides count as 0 and every side is raised to kMinFrameSide, e.g. a 40-point width
    // reports 100.
    const auto side = [](int32_t value) { return std::max<uint64_t>(kMinFrameSide, value < 0 ? 0 : value); };
    return WindowFrame{rect->x, rect->y, side(rect->width), side(rect->height),
                       windows.IsFullscreen(window->layerId) ? WindowState::Fullscreen : WindowState::Windowed};
}

MultiControlInterface::CursorPosition SdlWindowManager::GetWindowUnderCursor() { return CursorPosition{}; }

void SdlWindowManager::WarpCursor(int32_t windowId, int32_t x, int32_t y) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return;
    }
    // In full screen the corners belong to the desktop's hot corners and
    // edges: the pointer is kept a few points inside.
    const auto frame = windows.GetFrame(window->layerId);
    // Applies to full screen and to full screen still being entered. E.g. in a 1920 x 1080 window,
    // (0, 0) goes to (3, 3) and (1919, 1079) to (1916, 1076); points not within 3 of both a side
    // edge and a top or bottom edge stay.
    if (frame && (windows.IsFullscreen(window->layerId) || windows.IsFullscreenPending(window->layerId))) {
        const int32_t w = frame->width;
        const int32_t h = frame->height;
        if (x < kWarpMargin && y < kWarpMargin) {
            x += kWarpMargin;
            y += kWarpMargin;
        }
        if (x > w - kWarpMargin && y < kWarpMargin) {
            x -= kWarpMargin;
            y += kWarpMargin;
        }
        if (x < kWarpMargin && y > h - kWarpMargin) {
            x += kWarpMargin;
            y -= kWarpMargin;
        }
        if (x > w - kWarpMargin && y > h - kWarpMargin) {
            x -= kWarpMargin;
            y -= kWarpMargin;
        }
    }
    windows.WarpPointer(window->layerId, x, y);
}

MultiControlInterface::LockKeys SdlWindowManager::GetLockKeyStates() {
    return hooks.lockKeys ? hooks.lockKeys() : LockKeys{};
}

void SdlWindowManager::FlushKeys() {
    if (hooks.flushKeys) {
        hooks.flushKeys();
    }
}

// Returns the flag and clears it, so each change seen by OnLayerEvent is reported once.
bool SdlWindowManager::HasLocalClipboardChanged() { return std::exchange(clipboardChanged, false); }

// Written through SetClipboardText, so the window system's change notice for it is counted as our
// own.
void SdlWindowManager::ClearClipboard() { SetClipboardText(std::string()); }

void SdlWindowManager::ReadClipboard(uint16_t format) {
    (void)format;
    // The format is not used; only text is read, and nothing is posted when the layer has none.
    auto text = windows.GetClipboardText();
    if (!text) {
        return;
    }
    KestroClipboardDataAsyncEvent event;
    event.data = std::move(*text);
    PostWindowEvent(KestroEvent{KestroClipboardEvents{std::move(event)}});
}

void SdlWindowManager::SetClipboardText(const std::string& text) {
    // Counted first: a window system may announce the write at once.
    ++ownClipboardWrites;
    // A failed write brings the count back, so a later user change is not taken for this write.
    if (!windows.SetClipboardText(text)) {
        --ownClipboardWrites;
    }
}

void SdlWindowManager::OnLayerEvent(const WindowEvent& event) {
    const auto id = static_cast<int32_t>(event.windowId);
    switch (event.type) {
        // Clipboard and display events are handled before the registry check, since they are not
        // tied to one of our windows.
        case WindowEventType::ClipboardChanged:
            // Our own writes come back as changes: they are not the user's.
            if (ownClipboardWrites > 0) {
                --ownClipboardWrites;
            } else {
                clipboardChanged = true;
            }
            return;
        case WindowEventType::DisplayChanged:
            // Window id 0 stands for the set of displays; for one of our windows the screen change
            // is posted 250 ms late.
            if (event.windowId == 0) {
                OnDisplaysChanged();
                return;
            }
            if (registry.contains(id)) {
                PostKind(WindowEventKind::ScreenChanged, id, 0, 0, kScreenChangeDelayMs);
            }
            return;
        default:
            break;
    }
    // Every other event for a window not in the registry is dropped.
    if (!registry.contains(id)) {
        return;
    }
    switch (event.type) {
        case WindowEventType::Shown:
            PostKind(WindowEventKind::ViewAppeared, id);
            break;
        case WindowEventType::Hidden:
            PostKind(WindowEventKind::ViewDisappeared, id);
            break;
        case WindowEventType::Exposed:
            // Exposed, Moved, Minimized, Restored and ResignedActive are posted with window id 0,
            // not the window's id.
            PostKind(WindowEventKind::Exposed, 0);
            break;
        case WindowEventType::Moved:
            PostKind(WindowEventKind::Moved, 0);
            break;
        case WindowEventType::Resized: {
            Window& window = registry[id];
            // No aspect lock in the window system: the kept ratio is applied
            // after a user resize (the next size report carries the result).
            if (window.aspectRatio > 0.0f && !windows.IsFullscreen(window.layerId) && event.data1 > 0) {
                // E.g. width 1000 with ratio 1.6 wants height 625; a reported 630 differs by 5 and
                // the frame is set, while 624 to 626 are left, so rounding does not cause resize
                // after resize.
                const auto wanted = static_cast<int32_t>(std::lround(event.data1 / window.aspectRatio));
                if (wanted > 0 && std::abs(wanted - event.data2) > 1) {
                    if (auto frame = windows.GetFrame(window.layerId)) {
                        frame->height = wanted;
                        windows.SetFrame(window.layerId, *frame);
                    }
                }
            }
            // The new width and height go to the engine as a Custom event; the casts through int64
            // sign-extend, so a negative size keeps its value when read back as int64.
            PostKind(WindowEventKind::Custom, id, static_cast<uint64_t>(static_cast<int64_t>(event.data1)),
                     static_cast<uint64_t>(static_cast<int64_t>(event.data2)));
            break;
        }
        case WindowEventType::Minimized:
            PostKind(WindowEventKind::Minimized, 0);
            break;
        case WindowEventType::Restored:
            PostKind(WindowEventKind::Restored, 0);
            break;
        case WindowEventType::MouseEntered:
            if (Window* window = Find(id)) {
                window->pointerInside = true;
            }
            PostKind(WindowEventKind::MouseEntered, id);
            break;
        case WindowEventType::MouseLeft:
            if (Window* window = Find(id)) {
                window->pointerInside = false;
            }
            PostKind(WindowEventKind::MouseLeft, id);
            break;
        case WindowEventType::FocusGained:
            PostKind(WindowEventKind::BecameKey, id);
            break;
        case WindowEventType::FocusLost:
            // The pointer and keyboard left our windows: pending clipboard
            // data is fetched and held keys are released by the engine.
            PostKind(WindowEventKind::ResignedActive, 0);
            break;
        case WindowEventType::CloseRequested:
            PostKind(WindowEventKind::CloseRequested, id);
            break;
        case WindowEventType::EnteredFullscreen:
            PostKind(WindowEventKind::EnteredFullscreen, id);
            break;
        case WindowEventType::LeftFullscreen:
            PostKind(WindowEventKind::LeftFullscreen, id);
            break;
        default:
            break;
    }
}


}  // namespace QOZ
