/*
 * Implements the in-memory window system over a map of records keyed by window id. Queries and
 * setters look up the record and fail on unknown ids. Inject updates focus and size from events
 * before passing them to the listener. SetFullscreen posts a callback on the main loop that
 * completes the change and injects the matching event. A weak pointer guards that callback so it
 * does nothing once the fake is destroyed.
 */
#include "platform/window/fake_window_system.h"

namespace KestroPlatform {

uint32_t FakeWindowSystem::CreateWindow(const std::string& title, const WindowRect& frame) {
    (void)title;
    // Zero or negative sizes fail with id 0; since ids start at 1, 0 names no window.
    if (frame.width <= 0 || frame.height <= 0) {
        return 0;
    }
    // nextId only grows, so DestroyWindow does not free an id for reuse.
    const uint32_t id = nextId++;
    records[id] = Record{frame, false, false, false, false};
    return id;
}

bool FakeWindowSystem::ShowWindow(uint32_t windowId) {
    const auto found = records.find(windowId);
    if (found == records.end()) {
        return false;
    }
    found->second.visible = true;
    return true;
}

bool FakeWindowSystem::HideWindow(uint32_t windowId) {
    const auto found = records.find(windowId);
    if (found == records.end()) {
        return false;
    }
    found->second.visible = false;
    return true;
}

std::optional<WindowRect> FakeWindowSystem::GetFrame(uint32_t windowId) {
    const auto found = records.find(windowId);
    if (found == records.end()) {
        return std::nullopt;
    }
    return found->second.frame;
}

bool FakeWindowSystem::SetFrame(uint32_t windowId, const WindowRect& frame) {
    const auto found = records.find(windowId);
    // A bad size leaves the stored frame unchanged.
    if (found == records.end() || frame.width <= 0 || frame.height <= 0) {
        return false;
    }
    found->second.frame = frame;
    return true;
}

std::optional<std::pair<int32_t, int32_t>> FakeWindowSystem::GetPixelSize(uint32_t windowId) {
    const auto frame = GetFrame(windowId);
    if (!frame) {
        return std::nullopt;
    }
    // Pixel size equals the frame size; the fake applies no scale.
    return std::make_pair(frame->width, frame->height);
}

void* FakeWindowSystem::GetNativeHandle(uint32_t windowId) {
    const auto found = records.find(windowId);
    // The record's address serves as the handle; std::map keeps it valid until DestroyWindow
    // erases the record.
    return found == records.end() ? nullptr : &found->second;
}

bool FakeWindowSystem::SetFullscreen(uint32_t windowId, bool fullscreen) {
    const auto found = records.find(windowId);
    // While a change is pending, further requests fail until the posted callback runs.
    if (found == records.end() || found->second.fullscreenPending) {
        return false;
    }
    // Asking for the current state succeeds at once, without an event.
    if (found->second.fullscreen == fullscreen) {
        return true;
    }
    found->second.fullscreenPending = true;
    // The callback holds only a weak pointer: once the owner is gone lock() returns null, and the
    // destructor also sets the flag false, so either way the callback stops before touching this.
    std::weak_ptr<bool> guard = alive;
    loop.PostFrontEndEvent(
        [this, guard, windowId, fullscreen] {
            const auto live = guard.lock();
            if (!live || !*live) {
                return;
            }
            const auto target = records.find(windowId);
            // The window may have been destroyed before the loop ran the callback; then no event
            // is sent.
            if (target == records.end()) {
                return;
            }
            target->second.fullscreenPending = false;
            target->second.fullscreen = fullscreen;
            Inject(WindowEvent{fullscreen ? WindowEventType::EnteredFullscreen : WindowEventType::LeftFullscreen,
                               windowId, 0, 0});
        },
        0);
    return true;
}

bool FakeWindowSystem::IsFullscreen(uint32_t windowId) {
    const auto found = records.find(windowId);
    return found != records.end() && found->second.fullscreen;
}

bool FakeWindowSystem::IsFullscreenPending(uint32_t windowId) {
    const auto found = records.find(windowId);
    return found != records.end() && found->second.fullscreenPending;
}

bool FakeWindowSystem::HasFocus(uint32_t windowId) {
    const auto found = records.find(windowId);
    return found != records.end() && found->second.focused;
}

bool FakeWindowSystem::WarpPointer(uint32_t windowId, int32_t x, int32_t y) {
    if (!records.contains(windowId)) {
        return false;
    }
    lastWarp = std::make_pair(windowId, std::make_pair(x, y));
    return true;
}

void FakeWindowSystem::Inject(const WindowEvent& event) {
    // Events for unknown windows, such as ClipboardChanged with id 0, skip the record update but
    // still reach the listener.
    const auto found = records.find(event.windowId);
    if (found != records.end()) {
        if (event.type == WindowEventType::FocusGained || event.type == WindowEventType::FocusLost) {
            found->second.focused = event.type == WindowEventType::FocusGained;
        }
        // data1 and data2 carry the new width and height.
        if (event.type == WindowEventType::Resized) {
            found->second.frame.width = event.data1;
            found->second.frame.height = event.data2;
        }
    }
    if (listener) {
        listener(event);
    }
}

const FakeWindowSystem::Record* FakeWindowSystem::Find(uint32_t windowId) const {
    const auto found = records.find(windowId);
    return found == records.end() ? nullptr : &found->second;
}

}  // namespace KestroPlatform

namespace KestroPlatform {

int32_t FakeWindowSystem::GetWindowDisplay(uint32_t windowId) {
    const auto frame = GetFrame(windowId);
    if (!frame) {
        return -1;
    }
    // Example: a frame at (100, 100) sized 800 by 600 has centre (500, 400), inside the default
    // Fake-1 display, so the result is 0.
    const int32_t cx = frame->x + frame->width / 2;
    const int32_t cy = frame->y + frame->height / 2;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const WindowRect& b = displays[i].bounds;
        // Bounds are half-open: a centre exactly on a display's right or bottom edge counts as
        // outside it.
        if (cx >= b.x && cx < b.x + b.width && cy >= b.y && cy < b.y + b.height) {
            return static_cast<int32_t>(i);
        }
    }
    // -1 comes only from an unknown window or an empty display list.
    return displays.empty() ? -1 : 0;
}

}  // namespace KestroPlatform
