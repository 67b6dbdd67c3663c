/*
 * Turns the window system's begin, per-path and complete calls into drag events sent through post.
 * Begin resets the paths and posts a start, File filters and keeps paths, and Complete posts the
 * paths with the drop point, or a cancel.
 */
#include "linux/drop_collector.h"

#include "logger/logger.h"

namespace QOZ {

void DropCollector::Begin(int32_t windowId) {
    open = true;
    window = windowId;
    paths.clear();
    post(MakeKestroEvent(KestroWindowDragNDropStartedEvent{windowId}));
}

void DropCollector::File(int32_t windowId, const std::string& path) {
    if (!open) {
        // A window system that sends paths without a beginning still starts one.
        Begin(windowId);
    }
    // A path is kept only if it is non-empty, at most 4096 bytes, starts with a slash and has no
    // NUL, and fewer than 1024 are held.
    if (path.empty() || path.size() > kMaxPathLength || path.front() != '/' ||
        path.find('\0') != std::string::npos || paths.size() >= kMaxDroppedFiles) {
        ++refused;
        KLOG_WARN("Dropped path refused ({} refused so far)", refused);
        return;
    }
    paths.push_back(path);
}

void DropCollector::Complete(int32_t windowId, int32_t x, int32_t y) {
    if (!open) {
        return;
    }
    open = false;
    // The window from Begin wins unless it was -1.
    const int32_t target = window != -1 ? window : windowId;
    if (paths.empty()) {
        KLOG_WARN("No file found in the drag operation when performing drag");
        post(MakeKestroEvent(KestroWindowDragNDropCancelledEvent{target}));
        return;
    }
    post(MakeKestroEvent(KestroWindowDragNDropCompletedEvent{target, std::move(paths), x, y}));
    paths.clear();
}

}  // namespace QOZ
