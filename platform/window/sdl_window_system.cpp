/*
 * Implements WindowSystem on SDL2. Windows are kept in a map from SDL window id to a small record
 * holding the SDL handle and the pending-report flags. Every per-window call first looks the id up
 * through Find and fails (false, nullopt, null or -1) for an unknown id. SDL window events arrive
 * through HandleNativeEvent, which turns them into WindowEvents for the single listener via Emit.
 * Full-screen changes and resizes are reported later, through lambdas posted to the main loop;
 * each lambda holds a weak copy of the shared `alive` flag, which the destructor clears, so a
 * report still queued after destruction does nothing.
 */
#include "platform/window/sdl_window_system.h"

namespace KestroPlatform {

SdlWindowSystem::SdlWindowSystem(SdlMainLoop& mainLoop) : loop(mainLoop) {
    // SDL_InitSubSystem returns 0 on success. On failure initialised stays false, which makes
    // CreateWindow, SetCursorImage and GetDisplays refuse and keeps the destructor from quitting a
    // subsystem it never started.
    initialised = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

SdlWindowSystem::~SdlWindowSystem() {
    *alive = false;
    for (auto& [id, window] : windows) {
        SDL_DestroyWindow(window.handle);
    }
    windows.clear();
    if (cursor != nullptr) {
        // The default cursor is made active before ours is freed, so SDL never keeps a freed
        // cursor as the current one.
        SDL_SetCursor(SDL_GetDefaultCursor());
        SDL_FreeCursor(cursor);
    }
    if (initialised) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

SdlWindowSystem::Window* SdlWindowSystem::Find(uint32_t windowId) {
    const auto found = windows.find(windowId);
    // Returns a pointer into the map; it stays valid until that entry is erased by DestroyWindow
    // or the destructor.
    return found == windows.end() ? nullptr : &found->second;
}

void SdlWindowSystem::Emit(const WindowEvent& event) {
    // With no listener set, the event is dropped.
    if (listener) {
        listener(event);
    }
}

uint32_t SdlWindowSystem::CreateWindow(const std::string& title, const WindowRect& frame) {
    // A zero or negative size fails before SDL is asked: {0, 0, 0, 10} gives 0, the same value as
    // an SDL failure.
    if (!initialised || frame.width <= 0 || frame.height <= 0) {
        return 0;
    }
    // Created hidden, so a window appears only after ShowWindow. High DPI is allowed, so
    // GetPixelSize may exceed the frame's size.
    SDL_Window* handle = SDL_CreateWindow(title.c_str(), frame.x, frame.y, frame.width, frame.height,
                                          SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (handle == nullptr) {
        return 0;
    }
    const uint32_t id = SDL_GetWindowID(handle);
    // The last size starts at the requested frame, with no full-screen state and no report
    // pending; an existing record under the same id is replaced.
    windows[id] = Window{handle, false, false, false, frame.width, frame.height};
    return id;
}

void SdlWindowSystem::DestroyWindow(uint32_t windowId) {
    if (Window* window = Find(windowId)) {
        SDL_DestroyWindow(window->handle);
        // Erasing makes the pointer from Find invalid. Deferred reports for this id then find
        // nothing and return.
        windows.erase(windowId);
    }
}

bool SdlWindowSystem::ShowWindow(uint32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return false;
    }
    SDL_ShowWindow(window->handle);
    return true;
}

bool SdlWindowSystem::HideWindow(uint32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return false;
    }
    SDL_HideWindow(window->handle);
    return true;
}

bool SdlWindowSystem::RaiseWindow(uint32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return false;
    }
    SDL_RaiseWindow(window->handle);
    return true;
}

std::optional<WindowRect> SdlWindowSystem::GetFrame(uint32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return std::nullopt;
    }
    WindowRect rect;
    // Position and size in points; the size in pixels comes from GetPixelSize.
    SDL_GetWindowPosition(window->handle, &rect.x, &rect.y);
    SDL_GetWindowSize(window->handle, &rect.width, &rect.height);
    return rect;
}

bool SdlWindowSystem::SetFrame(uint32_t windowId, const WindowRect& frame) {
    Window* window = Find(windowId);
    // Same size rule as CreateWindow; the position may take any value, negative included.
    if (window == nullptr || frame.width <= 0 || frame.height <= 0) {
        return false;
    }
    SDL_SetWindowPosition(window->handle, frame.x, frame.y);
    SDL_SetWindowSize(window->handle, frame.width, frame.height);
    return true;
}

std::optional<std::pair<int32_t, int32_t>> SdlWindowSystem::GetPixelSize(uint32_t windowId) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    SDL_GetWindowSizeInPixels(window->handle, &width, &height);
    return std::make_pair(width, height);
}

void* SdlWindowSystem::GetNativeHandle(uint32_t windowId) {
    Window* window = Find(windowId);
    return window == nullptr ? nullptr : window->handle;
}

bool SdlWindowSystem::SetFullscreen(uint32_t windowId, bool fullscreen) {
    Window* window = Find(windowId);
    // One change at a time: while a change is pending, any further request fails, even one back to
    // the old state.
    if (window == nullptr || window->fullscreenPending) {
        return false;
    }
    // Asking for the current state succeeds without calling SDL or posting a report.
    if (window->fullscreen == fullscreen) {
        return true;
    }
    // Desktop full screen keeps the display's mode, and 0 returns to windowed. When SDL fails,
    // nothing is marked pending.
    if (SDL_SetWindowFullscreen(window->handle, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
        return false;
    }
    // The fullscreen field changes only in the posted report, so IsFullscreen keeps the old value
    // until the loop runs it.
    window->fullscreenPending = true;
    // Reported on a later loop turn, like a window system that animates the
    // change and tells when it is done.
    std::weak_ptr<bool> guard = alive;
    loop.PostFrontEndEvent(
        [this, guard, windowId, fullscreen] {
            // lock() fails once the shared flag is gone, and *live is false once the destructor
            // has run.
            const auto live = guard.lock();
            if (!live || !*live) {
                return;
            }
            // The window may have been destroyed since the post.
            Window* target = Find(windowId);
            if (target == nullptr) {
                return;
            }
            target->fullscreenPending = false;
            target->fullscreen = fullscreen;
            Emit(WindowEvent{fullscreen ? WindowEventType::EnteredFullscreen : WindowEventType::LeftFullscreen,
                             windowId, 0, 0});
        },
        0);
    return true;
}

bool SdlWindowSystem::IsFullscreen(uint32_t windowId) {
    Window* window = Find(windowId);
    return window != nullptr && window->fullscreen;
}

bool SdlWindowSystem::IsFullscreenPending(uint32_t windowId) {
    Window* window = Find(windowId);
    return window != nullptr && window->fullscreenPending;
}

bool SdlWindowSystem::HasFocus(uint32_t windowId) {
    Window* window = Find(windowId);
    // Read from SDL's window flags on each call rather than from a stored field.
    return window != nullptr && (SDL_GetWindowFlags(window->handle) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

bool SdlWindowSystem::WarpPointer(uint32_t windowId, int32_t x, int32_t y) {
    Window* window = Find(windowId);
    if (window == nullptr) {
        return false;
    }
    SDL_WarpMouseInWindow(window->handle, x, y);
    return true;
}

bool SdlWindowSystem::SetRelativePointer(bool relative) {
    // Applies to SDL's mouse as a whole rather than to one window; false when SDL refuses.
    return SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE) == 0;
}

bool SdlWindowSystem::IsRelativePointer() { return SDL_GetRelativeMouseMode() == SDL_TRUE; }

bool SdlWindowSystem::SetCursorImage(const std::vector<uint8_t>& bgra, int32_t width, int32_t height, int32_t hotX,
                                     int32_t hotY) {
    // Each pixel takes 4 bytes, so a 32x32 image needs at least 4096 bytes. A longer buffer is
    // accepted, and its extra bytes are not read.
    if (!initialised || width <= 0 || height <= 0 ||
        bgra.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return false;
    }
    // SDL reads the pixels while it makes the cursor; the surface borrows them.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(bgra.data()), width, height, 32,
                                                              width * 4, SDL_PIXELFORMAT_BGRA32);
    if (surface == nullptr) {
        return false;
    }
    SDL_Cursor* made = SDL_CreateColorCursor(surface, hotX, hotY);
    // The surface can go as soon as the cursor exists, since it never owned the pixels.
    SDL_FreeSurface(surface);
    if (made == nullptr) {
        return false;
    }
    // The new cursor is made current before the old one is freed, so the current cursor is never a
    // freed one. From here on, cursor owns the new one.
    SDL_SetCursor(made);
    if (cursor != nullptr) {
        SDL_FreeCursor(cursor);
    }
    cursor = made;
    return true;
}

void SdlWindowSystem::ShowCursor(bool shown) { SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE); }

std::optional<std::string> SdlWindowSystem::GetClipboardText() {
    if (SDL_HasClipboardText() != SDL_TRUE) {
        return std::nullopt;
    }
    // SDL returns a string it allocated; it is copied into a std::string and then released with
    // SDL_free.
    char* text = SDL_GetClipboardText();
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string copy(text);
    SDL_free(text);
    return copy;
}

bool SdlWindowSystem::SetClipboardText(const std::string& text) { return SDL_SetClipboardText(text.c_str()) == 0; }

// A negative count, which is SDL's error, is clamped to 0.
int32_t SdlWindowSystem::GetDisplayCount() { return std::max(0, SDL_GetNumVideoDisplays()); }

std::vector<DisplayInfo> SdlWindowSystem::GetDisplays() {
    std::vector<DisplayInfo> displays;
    if (!initialised) {
        return displays;
    }
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        DisplayInfo info;
        if (const char* name = SDL_GetDisplayName(i)) {
            info.name = name;
        }
        SDL_Rect rect{};
        if (SDL_GetDisplayBounds(i, &rect) == 0) {
            info.bounds = WindowRect{rect.x, rect.y, rect.w, rect.h};
        }
        // usable falls back to the full bounds when SDL cannot give the usable area.
        info.usable = info.bounds;
        if (SDL_GetDisplayUsableBounds(i, &rect) == 0) {
            info.usable = WindowRect{rect.x, rect.y, rect.w, rect.h};
        }
        SDL_DisplayMode mode{};
        if (SDL_GetDesktopDisplayMode(i, &mode) == 0) {
            info.pixelWidth = mode.w;
            info.pixelHeight = mode.h;
            info.refreshRate = static_cast<float>(mode.refresh_rate);
        }
        // SDL lists a display's modes largest first: the first is its native one.
        if (SDL_GetNumDisplayModes(i) > 0 && SDL_GetDisplayMode(i, 0, &mode) == 0) {
            info.nativeWidth = mode.w;
            info.nativeHeight = mode.h;
        }
        // scale is pixels per point: a 2880-pixel mode over 1440-point bounds gives 2.0. It stays
        // 1.0 when either size is unknown.
        if (info.bounds.width > 0 && info.pixelWidth > 0) {
            info.scale = static_cast<float>(info.pixelWidth) / static_cast<float>(info.bounds.width);
        }
        displays.push_back(std::move(info));
    }
    return displays;
}

int32_t SdlWindowSystem::GetWindowDisplay(uint32_t windowId) {
    const auto it = windows.find(windowId);
    if (it == windows.end()) {
        return -1;
    }
    // Any negative SDL error becomes -1, the same value as an unknown window.
    return std::max(-1, SDL_GetWindowDisplayIndex(it->second.handle));
}

void SdlWindowSystem::HandleNativeEvent(const SDL_Event& event) {
    if (event.type == SDL_DISPLAYEVENT) {
        // Display events belong to no window: windowId is 0 and data1 holds the display index.
        Emit(WindowEvent{WindowEventType::DisplayChanged, 0, static_cast<int32_t>(event.display.display), 0});
        return;
    }
    if (event.type == SDL_CLIPBOARDUPDATE) {
        Emit(WindowEvent{WindowEventType::ClipboardChanged, 0, 0, 0});
        return;
    }
    if (event.type != SDL_WINDOWEVENT) {
        return;
    }
    const uint32_t id = event.window.windowID;
    Window* window = Find(id);
    // Events for windows this object did not create, or has destroyed, are ignored.
    if (window == nullptr) {
        return;
    }
    const auto emit = [this, id](WindowEventType type, int32_t a = 0, int32_t b = 0) {
        Emit(WindowEvent{type, id, a, b});
    };
    switch (event.window.event) {
        case SDL_WINDOWEVENT_SHOWN:
            emit(WindowEventType::Shown);
            break;
        case SDL_WINDOWEVENT_HIDDEN:
            emit(WindowEventType::Hidden);
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            emit(WindowEventType::Exposed);
            break;
        case SDL_WINDOWEVENT_MOVED:
            emit(WindowEventType::Moved, event.window.data1, event.window.data2);
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            // A drag sends many sizes in one turn: report the last one once.
            window->lastWidth = event.window.data1;
            window->lastHeight = event.window.data2;
            // A report is already posted for this turn, and it will read the size just stored.
            // Sizes 400x300 then 500x350 in one turn give a single Resized with 500x350.
            if (window->resizeReportPending) {
                break;
            }
            window->resizeReportPending = true;
            std::weak_ptr<bool> guard = alive;
            loop.PostFrontEndEvent(
                [this, guard, id] {
                    const auto live = guard.lock();
                    if (!live || !*live) {
                        return;
                    }
                    if (Window* target = Find(id)) {
                        // Cleared before Emit, so a size change that arrives after this report
                        // posts a new one.
                        target->resizeReportPending = false;
                        Emit(WindowEvent{WindowEventType::Resized, id, target->lastWidth, target->lastHeight});
                    }
                },
                0);
            break;
        }
        case SDL_WINDOWEVENT_MINIMIZED:
            emit(WindowEventType::Minimized);
            break;
        case SDL_WINDOWEVENT_RESTORED:
            emit(WindowEventType::Restored);
            break;
        case SDL_WINDOWEVENT_ENTER:
            emit(WindowEventType::MouseEntered);
            break;
        case SDL_WINDOWEVENT_LEAVE:
            emit(WindowEventType::MouseLeft);
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            emit(WindowEventType::FocusGained);
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            emit(WindowEventType::FocusLost);
            break;
        case SDL_WINDOWEVENT_CLOSE:
            emit(WindowEventType::CloseRequested);
            break;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            // data1 is the index of the display the window moved to.
            emit(WindowEventType::DisplayChanged, event.window.data1);
            break;
        default:
            break;
    }
}

}  // namespace KestroPlatform
