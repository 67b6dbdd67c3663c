// Local input on its way to the VM: keys (shortcuts and the power key
// first), mouse buttons placed on the remote screen, wheel turns in whole
// notches; and the other input-side reports.
#include <cmath>

#include "app/app.h"
#include "edid/composition_manager.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Used for a window that has no output; its low byte, 0xFF, then becomes the output id sent to the
// VM.
constexpr uint16_t kNoStream = 0xFFFF;
// Wheel amounts add up until one whole notch of 120 units is reached.
constexpr double kWheelNotch = 120.0;

// Input reaches the VM only with a client that holds the input permission.
bool MayInput(const std::shared_ptr<ClientPort>& client) {
    return client && client->GetRole().HasPermissions(Permission::kInput);
}

}  // namespace

void App::HandleEvent(const KestroKeyboardEvent& event) {
    // Shortcuts and the power key are checked before the grab and the permission, so they still
    // work while the keyboard is grabbed or input is not allowed.
    if (shortcutManager) {
        // A key that completes a shortcut acts locally and never reaches
        // the VM.
        if (const int64_t id = shortcutManager->Process(event); id != SHORTCUTMANAGER_NO_SHORTCUT_TRIGGERED) {
            NotifyShortcutTriggered(static_cast<uint64_t>(id));
            return;
        }
    }
    // The power key quits only when the renderer's capabilities say so; otherwise it goes through
    // as a normal key.
    if (event.scanCode == KestroKeyboardEvent::kPowerKeyScanCode && rendererCapabilities->powerKeyQuits) {
        OnKestroQuit(APP_ASKED_TO_QUIT, QuitReason::PowerButton);
        return;
    }
    if (keyboardGrabbed || !MayInput(m_PrimaryClient)) {
        return;
    }
    // The scan code wins over the code point; an event with neither is dropped.
    if (event.scanCode != 0) {
        m_PrimaryClient->OnScanCodeEvent(event.scanCode, event.down, event.timestamp);
    } else if (event.codePoint != 0) {
        m_PrimaryClient->OnUnicodeEvent(event.codePoint, event.down, event.timestamp);
    }
}

void App::HandleEvent(const KestroMouseButtonEvent& event) {
    if (mouseGrabbed || !MayInput(m_PrimaryClient)) {
        return;
    }
    const auto it = windowOutputs.find(event.windowId);
    const uint16_t streamId = it == windowOutputs.end() ? kNoStream : it->second;
    // Only the stream id's low byte goes to the VM as the output id.
    const auto outputId = static_cast<uint8_t>(streamId & 0xFF);
    if (event.positionKind != KestroMouseButtonEvent::kWindowPosition) {
        // A button without a window position goes out at 0,0, with the positioned flag false.
        m_PrimaryClient->OnMouseButtonEvent(outputId, event.button, 0, 0, event.pressed, false, event.timestamp);
        return;
    }
    const auto manager = compositionManagers.find(event.windowId);
    if (manager == compositionManagers.end() || !manager->second) {
        return;
    }
    int32_t x = event.x;
    int32_t y = event.y;
    // Window coordinates become stream coordinates before they are checked against the stream's
    // size.
    manager->second->TranslateInputPosition(streamId, &x, &y);
    StreamInfos infos;
    if (manager->second->GetStreamInfos(streamId, infos) < 0) {
        KLOG_ERROR("Failed to get stream infos");
        return;
    }
    const auto width = static_cast<int64_t>(infos.config.width);
    const auto height = static_cast<int64_t>(infos.config.height);
    // With a width of 1920, a release at x 2000 is sent at 1919 and a release at x -5 at 0;
    // presses outside the screen are dropped below.
    if (!event.pressed && width > 0 && height > 0) {
        // A release is never lost: it lands on the nearest edge.
        x = static_cast<int32_t>(std::clamp<int64_t>(x, 0, width - 1));
        y = static_cast<int32_t>(std::clamp<int64_t>(y, 0, height - 1));
    }
    // A stream with zero width or height drops every button here.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    m_PrimaryClient->OnMouseButtonEvent(outputId, event.button, x, y, event.pressed, true, event.timestamp);
}

void App::HandleEvent(const KestroMouseWheelEvent& event) {
    if (mouseGrabbed || !MayInput(m_PrimaryClient)) {
        return;
    }
    // An all-zero event clears both remainders, so part of a notch is not carried over.
    if (event.horizontal == 0.0 && event.vertical == 0.0) {
        wheelRemainderX = 0.0;
        wheelRemainderY = 0.0;
        return;
    }
    // Start at 0 and add 50, 50, 50: the first two return 0, the third reaches 150 and sends 120,
    // keeping 30; -130 sends -120 and keeps -10. A change of sign drops what was kept first.
    const auto step = [](double& remainder, double amount) -> int32_t {
        if (remainder * amount < 0) {
            remainder = 0.0;  // the direction changed
        }
        remainder += amount;
        if (std::fabs(remainder) < kWheelNotch) {
            return 0;
        }
        const double rest = std::fmod(remainder, kWheelNotch);
        const auto sent = static_cast<int32_t>(remainder - rest);
        remainder = rest;
        return sent;
    };
    const int32_t x = step(wheelRemainderX, event.horizontal);
    const int32_t y = step(wheelRemainderY, event.vertical);
    if (x != 0 || y != 0) {
        m_PrimaryClient->OnMouseWheelEvent(event.timestamp, x, y);
    }
}

// Shared by touch and pen: it rewrites the records in place into stream coordinates and returns
// true only when the batch may be forwarded.
template <typename Batch, typename Records>
bool App::PlaceBatch(Batch& batch, Records& records, int32_t windowId, const char* kind) {
    if (!MayInput(m_PrimaryClient)) {
        return false;
    }
    if (windowId == -1) {
        KLOG_ERROR("Invalid window id for {} event", kind);
        return false;
    }
    if (records.empty()) {
        KLOG_ERROR("No {} infos to process", kind);
        return false;
    }
    const auto it = windowOutputs.find(windowId);
    const uint16_t streamId = it == windowOutputs.end() ? kNoStream : it->second;
    const auto manager = compositionManagers.find(windowId);
    if (manager == compositionManagers.end() || !manager->second) {
        return false;
    }
    StreamInfos infos;
    if (manager->second->GetStreamInfos(streamId, infos) < 0) {
        KLOG_ERROR("Failed to get stream infos");
        return false;
    }
    const auto width = static_cast<int64_t>(infos.config.width);
    const auto height = static_cast<int64_t>(infos.config.height);
    const auto translate = [&](int32_t& x, int32_t& y) { manager->second->TranslateInputPosition(streamId, &x, &y); };
    for (auto& record : records) {
        auto& pointer = record.pointer;
        // Each pointer gets the stream id's low byte, the same output id a mouse button gets.
        pointer.streamIndex = streamId & 0xFF;
        for (auto* point : {&pointer.point0, &pointer.point1, &pointer.point2, &pointer.point3}) {
            translate(point->x, point->y);
        }
        // Only record types with rectangles translate them; all four points are translated in
        // every record.
        if constexpr (requires { record.rect0; }) {
            for (auto* rect : {&record.rect0, &record.rect1}) {
                translate(rect->x0, rect->y0);
                translate(rect->x1, rect->y1);
            }
        }
        // Only the first point decides whether a record is outside the screen.
        const auto& first = pointer.point0;
        if (first.x < 0 || first.y < 0 || first.x >= width || first.y >= height) {
            // Outside the remote screen: still sent, as neither down nor in contact.
            pointer.state = 0;
            pointer.flag = 0;
        }
    }
    (void)batch;
    return true;
}

void App::HandleEvent(const KestroTouchEvent& event) {
    // The event is const, so a copy is placed and forwarded.
    KestroTouchEvent placed = event;
    if (PlaceBatch(placed.batch, placed.batch.touches, event.windowId, "touch")) {
        m_PrimaryClient->Forward(placed);
    }
}

void App::HandleEvent(const KestroPenEvent& event) {
    KestroPenEvent placed = event;
    if (PlaceBatch(placed.batch, placed.batch.pens, event.windowId, "pen")) {
        m_PrimaryClient->Forward(placed);
    }
}

void App::HandleEvent(const KestroMouseModeEvent& event) {
    // Only modes 0 to 2 are accepted; anything larger is logged and ignored.
    if (event.mouseMode > 2) {
        KLOG_ERROR("Unknown mouse mode {}", event.mouseMode);
        return;
    }
    OnKestroUserMouseMode(static_cast<MouseUserState>(event.mouseMode), event.flag);
}

void App::HandleEvent(const KestroCursorNotifyEvent& event) {
    if (m_PrimaryClient) {
        m_PrimaryClient->Forward(event);
    }
}

void App::HandleEvent(const KestroGamepadToMouseSpeedUpdateEvent& event) {
    // Speed updates reach the page only while the emulation is on.
    if (gamepadToMouse && gamepadToMouse->IsEnabled()) {
        NotifyGamepadToMouseSpeedUpdate(event.speed);
    }
}

void App::HandleEvent(const KestroClientSendMetricEvent& event) {
    NotifySendMetric(event.metric);
}

}  // namespace QOZ
