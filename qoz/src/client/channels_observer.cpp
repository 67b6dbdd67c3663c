/*
 * Turns the QUIC channel manager's callbacks for one session client into engine events and hands
 * each to the poster given at construction. Connection reports, input positions, cursor shapes,
 * controller replies, vibrations, haptics and clipboard updates post at most one event each.
 * Channel errors and dropped or unknown messages only log. Connect replies fill the table from
 * remote pad ids to local indices, and vibration and haptic messages need that table, so a pad's
 * connect reply must come before its feedback.
 */
#include "client/channels_observer.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "logger/logger.h"

namespace QOZ {

namespace Controller = Kestro::Protocols::Controller::Client;

ChannelsObserver::ChannelsObserver(Poster poster, std::int32_t clientId)
    : m_Post(std::move(poster)), m_ClientId(clientId) {}

std::string ChannelsObserver::ChannelTypeName(std::int32_t type) {
    // Indexed by the numeric channel type, so the order must match the values 0 to 5.
    static constexpr const char* kNames[] = {"kCursor", "kInputs", "kController", "kClipboard", "kMicro", "kUnknown"};
    if (type >= 0 && type <= 5) {
        return kNames[type];
    }
    // A type out of range shows as its number: 7 gives "7" and -1 gives "-1".
    return std::to_string(type);
}

std::int32_t ChannelsObserver::ToControllerMessageType(std::int32_t kind) {
    switch (kind) {
        // A fixed renumbering; for example, reply kind 3 gives 0. OnReply never passes 0 or 1
        // here, because it returns earlier for both.
        case 1: return 3;
        case 2: return 4;
        case 3: return 0;
        case 4: return 1;
        case 5: return 2;
        case 0: KLOG_WARN("Received unknown controller reply message"); return 5;
        // 6 to 10 all give 9; negatives and anything above 10 give 5 without a warning.
        default: return kind >= 6 && kind <= 10 ? 9 : 5;
    }
}

std::int64_t ChannelsObserver::HapticValue(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is the first float beyond the range; casting it is undefined.
    constexpr float kLimit = 9223372036854775808.0f;
    if (value >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // -2^63 is exactly representable and fits, so only values below it are clamped.
    if (value < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // Truncates toward zero: 1.9 gives 1 and -1.9 gives -1.
    return static_cast<std::int64_t>(value);
}

void ChannelsObserver::onConnectionReady() {
    KLOG_INFO("Connection is ready");
    m_Post(MakeKestroEvent(KestroClientChannelManagerConnectedEvent{m_ClientId}));
}

void ChannelsObserver::onConnectionError(const std::string& message) {
    KLOG_ERROR("Connection error: {}", message);
    m_Post(MakeKestroEvent(KestroClientChannelManagerFailedToConnectEvent{m_ClientId, message}));
}

void ChannelsObserver::onChannelError(Kestro::Protocols::ChannelType::TypeName type, std::uint32_t outputId,
                                      const std::string& message) {
    // Only logs; no event is posted.
    KLOG_ERROR("Channel error (type: {}, outputId: {}): {}", ChannelTypeName(static_cast<std::int32_t>(type)),
               outputId, message);
}

// For example, x = -1 is carried as 0xFFFFFFFFFFFFFFFF.
void ChannelsObserver::OnInputPosition(const Kestro::Protocols::Inputs::Client::Position& position) {
    // The signed coordinates travel widened in the event's unsigned fields.
    m_Post(MakeKestroEvent(KestroInputPositionEvent{m_ClientId,
                                                    static_cast<std::uint64_t>(std::int64_t{position.x}),
                                                    static_cast<std::uint64_t>(std::int64_t{position.y}),
                                                    position.flags, 0}));
}

void ChannelsObserver::OnCursor(const Kestro::Protocols::Cursor::Client::Shape& shape) {
    // A zero length passes even with null data and gives an empty image. A non-zero length with
    // null data, or a length over kMaxCursorBytes, is dropped and counted.
    if (shape.length > kMaxCursorBytes || (shape.length > 0 && shape.data == nullptr)) {
        ++m_DroppedCursors;
        KLOG_WARN("Cursor image of {} bytes dropped", shape.length);
        return;
    }
    KestroCursorReceivedEvent event;
    event.clientId = m_ClientId;
    event.mouseMode = shape.visible;
    event.image.assign(shape.data, shape.data + shape.length);
    // Negative sizes and hotspot coordinates are clamped to 0 before they become unsigned.
    event.values.width = static_cast<std::uint32_t>(std::max(shape.info.width, 0));
    event.values.height = static_cast<std::uint32_t>(std::max(shape.info.height, 0));
    event.values.hotspotX = static_cast<std::uint32_t>(std::max(shape.info.hotX, 0));
    event.values.hotspotY = static_cast<std::uint32_t>(std::max(shape.info.hotY, 0));
    // Raw steady_clock ticks since that clock's epoch, not wall-clock time.
    event.timestamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    m_Post(MakeKestroEvent(std::move(event)));
}

void ChannelsObserver::OnReply(const Controller::Reply& reply) {
    constexpr std::int32_t kConnectReply = 1;
    constexpr std::int32_t kDisconnectReply = 2;
    if (reply.request == 0) {
        KLOG_WARN("Received unknown controller reply message");
        return;
    }
    if (reply.request == kConnectReply) {
        // A repeated connect reply for the same remote id replaces the stored local index.
        m_Devices[reply.deviceId] = reply.index;
        // Status 1 is reported as 0; any other status is passed on unchanged.
        const auto status = reply.status == 1 ? 0u : static_cast<std::uint32_t>(reply.status);
        m_Post(MakeKestroEvent(KestroGamepadPlugReplyEvent{{reply.index, reply.deviceId}, status}));
        return;
    }
    if (reply.request == kDisconnectReply) {
        // The mapping is removed before the generic reply below is posted, so later feedback for
        // this pad is logged as unknown.
        m_Devices.erase(reply.deviceId);
    }
    m_Post(MakeKestroEvent(KestroGamepadReplyEvent{reply.deviceId, ToControllerMessageType(reply.request),
                                                   static_cast<std::uint32_t>(reply.status)}));
}

void ChannelsObserver::SendVibration(std::uint8_t remoteId, std::uint8_t first, std::uint8_t second) {
    // Feedback for a remote id with no recorded connect reply is dropped with a warning. The
    // posted event carries the local index, not the remote id.
    const auto found = m_Devices.find(remoteId);
    if (found == m_Devices.end()) {
        KLOG_WARN("Received vibration message for unknown remote device ID {}", remoteId);
        return;
    }
    m_Post(MakeKestroEvent(KestroGamepadVibrationEvent{found->second, first, second}));
}

void ChannelsObserver::OnVibrationEffect(const Controller::VibrationEffect& vibration) {
    SendVibration(vibration.deviceId, vibration.motor1, vibration.motor2);
}

void ChannelsObserver::OnVibrationValue(const Controller::VibrationValue& vibration) {
    SendVibration(vibration.deviceId, vibration.motor1, vibration.motor2);
}

void ChannelsObserver::OnVrControllerHaptic(const Controller::VrHaptic& haptic) {
    const auto found = m_Devices.find(haptic.deviceId);
    if (found == m_Devices.end()) {
        KLOG_WARN("Received haptic message for unknown remote device ID {}", haptic.deviceId);
        return;
    }
    m_Post(MakeKestroEvent(KestroGamepadHapticEvent{
        found->second,
        haptic.value0,
        {HapticValue(haptic.value1), HapticValue(haptic.value2), HapticValue(haptic.value3)}}));
}

void ChannelsObserver::OnClipboardUpdate(const Kestro::Protocols::Clipboard::Client::Update& update) {
    if (update.size > kMaxClipboardBytes || (update.size > 0 && update.data == nullptr)) {
        // The pre-increment yields the new total, so the first drop logs "1 so far".
        const auto dropped = ++m_DroppedClipboards;
        KLOG_WARN("Clipboard content of {} bytes dropped ({} so far)", update.size, dropped);
        return;
    }
    std::vector<std::uint8_t> data;
    // Skipped for an empty update, which may carry a null pointer; the event then carries empty
    // data.
    if (update.size > 0) {
        data.assign(update.data, update.data + update.size);
    }
    m_Post(MakeKestroEvent(KestroClipboardDataEvent{m_ClientId, 0, std::move(data), 0}));
}

}  // namespace QOZ
