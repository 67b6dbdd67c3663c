// The local pointer on its way to the VM (motion placed on the window's
// remote screen) and the remote cursor on its way to the windows (image,
// visibility, which window draws it).
#include <variant>

#include "app/app.h"
#include "edid/composition_manager.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Stream id given to the composition manager when the window has no entry in windowOutputs; the
// translation and stream lookup below then run with this value.
constexpr uint16_t kNoStream = 0xFFFF;
// The only value of the primary client's GetState() for which local motion is forwarded; in any
// other state the motion is dropped.
constexpr int32_t kClientReady = 9;

}  // namespace

// Relative motion goes straight to the primary pointer port. Absolute motion is first mapped by
// the window's composition manager into the remote stream's coordinates. It is then sent only if
// it lands inside that stream's configured width and height.
void App::HandleEvent(const KestroMouseMotionEvent& event) {
    // Motion is ignored while the mouse is grabbed, before a primary client exists, and while that
    // client is not ready.
    if (mouseGrabbed || !m_PrimaryClient || m_PrimaryClient->GetState() != kClientReady) {
        return;
    }
    const auto* absolute = std::get_if<MouseAbsoluteMotion>(&event.motion);
    const ClientRole role = m_PrimaryClient->GetRole();
    // An extra-screen client shows the local cursor on absolute motion even without input
    // permission, which is why this runs before the permission check.
    if (absolute && role.IsExtraScreen()) {
        SetCursorVisibility(true);
    }
    if (!role.HasPermissions(Permission::kInput)) {
        return;
    }
    auto* pointer = PrimaryPointerPort();
    if (!pointer) {
        return;
    }
    if (!absolute) {
        const auto& relative = std::get<MouseRelativeMotion>(event.motion);
        pointer->OnMouseRelativeMoveEvent(relative.dx, relative.dy, event.timestamp);
        return;
    }
    // A window without a composition manager cannot map positions, so its absolute motion is
    // dropped.
    const auto manager = compositionManagers.find(event.windowId);
    if (manager == compositionManagers.end() || !manager->second) {
        return;
    }
    const auto it = windowOutputs.find(event.windowId);
    const uint16_t streamId = it == windowOutputs.end() ? kNoStream : it->second;
    auto x = static_cast<int32_t>(absolute->x);
    auto y = static_cast<int32_t>(absolute->y);
    // TranslateInputPosition rewrites x and y in place; the bounds check below works on the
    // translated values.
    manager->second->TranslateInputPosition(streamId, &x, &y);
    StreamInfos infos;
    if (manager->second->GetStreamInfos(streamId, infos) < 0) {
        KLOG_ERROR("Failed to get stream infos");
        return;
    }
    const auto width = static_cast<int64_t>(infos.config.width);
    const auto height = static_cast<int64_t>(infos.config.height);
    // With a width of 1920, x = 1919 passes and x = 1920 is dropped; negative values are dropped
    // as well.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;  // outside the remote screen
    }
    // Only the low byte of the stream id is sent, which is the output part of ids packed as client
    // << 8 | output: 0x0203 goes out as 3.
    pointer->OnMouseAbsoluteMoveEvent(static_cast<uint8_t>(streamId & 0xFF), x, y, event.timestamp);
}

// Cursors are accepted only from the primary client and only for an output it owns. The client's
// mouse mode is updated when the local pointer is in the target window. The cursor image is scaled
// by the stream's zoom, and visibility follows the event's mouse mode.
void App::HandleEvent(const KestroCursorReceivedEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    const int32_t clientId = m_PrimaryClient->GetId();
    if (event.clientId != clientId) {
        KLOG_WARN("Received cursor from unknown client id {}", event.clientId);
        return;
    }
    // kMainOutput stands for this renderer's own output id from the launch options.
    const uint8_t outputId =
        event.outputId == KestroCursorReceivedEvent::kMainOutput ? options->OutputId() : event.outputId;
    if (!PrimaryClientOwnsOutput(outputId)) {
        return;
    }
    const int32_t window = FindWindowOfOutput(clientId, outputId);
    const bool pointerHere = windowManager->IsCursorInWindow(window);
    if (pointerHere) {
        m_PrimaryClient->SetMouseMode(event.mouseMode ? 1 : 0);
    }
    // With several windows, only the one holding the pointer draws the
    // remote cursor; while the pointer is elsewhere every window may.
    const auto windowIds = windowManager->GetWindowIds();
    // Example with two windows: if the pointer is in the other window, that window keeps the
    // cursor and this event changes nothing.
    if (windowIds.size() >= 2 && !pointerHere) {
        for (const int32_t other : windowIds) {
            if (other != window && windowManager->IsCursorInWindow(other)) {
                return;
            }
        }
    }
    const auto manager = compositionManagers.find(window);
    if (manager == compositionManagers.end() || !manager->second) {
        return;
    }
    // An empty image keeps the current cursor image; only the visibility is updated.
    if (!event.image.empty()) {
        StreamInfos infos;
        // The low byte of the client id goes above the output id: client 2 and output 3 give
        // 0x0203, that is 515.
        const auto streamId = static_cast<uint16_t>(((clientId & 0xFF) << 8) | outputId);
        if (manager->second->GetStreamInfos(streamId, infos) < 0) {
            KLOG_ERROR("Failed to get stream infos");
            return;
        }
        windowManager->SetCursorImage(event.image, infos.zoom[0], infos.zoom[1], event.values);
    }
    SetCursorVisibility(event.mouseMode);
}

}  // namespace QOZ
