/*
 * Sends input records as UDP datagrams and passes each received datagram to the shared input
 * handling. start opens the socket and the input layer, creates the repeat timer, arms the connect
 * timer and sends the connect record; a failure at any step hands over to stop, which closes the
 * timer and then both layers. Discrete records enter a window of kRepeatSlots slots that
 * SendMessage and the repeat timer both shift, and each shift sends the whole window through
 * SendRecords. SendRecords builds one datagram in m_SendBuffer and seals it when the session has a
 * cipher factory.
 */
#include "input/src/input_udp_channel.h"

#include <cstring>
#include <utility>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

InputUdpChannel::InputUdpChannel(std::string host, std::uint16_t port, std::uint8_t version,
                                 Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                                 NotificationCallback onNotification, std::set<std::int32_t> allowedFamilies,
                                 std::shared_ptr<CryptoFactory> factory)
    : UdpIOChannel(kTransportName, std::move(host), port, std::move(allowedFamilies)),
      InputChannel(version, std::move(keyBytes), std::move(onPosition), std::move(onNotification)),
      m_Factory(std::move(factory)) {
    // A cipher is requested only when a factory was given; a null result is caught in start, which
    // then refuses to run.
    if (m_Factory) {
        m_Cipher = m_Factory->NewCipher(kTransportName);
    }
    // The window starts as kRepeatSlots empty slots and keeps that length, because every push is
    // paired with a pop, so front() always exists.
    m_Window.resize(kRepeatSlots);
}

InputUdpChannel::~InputUdpChannel() {
    CloseHandle(m_RepeatTimer);
}

// The suggested size is ignored: every datagram is read into the same fixed 2048-byte member
// buffer.
void InputUdpChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t /*suggestedSize*/) {
    buffer->base = reinterpret_cast<char*>(m_ReceiveBuffer.data());
    buffer->len = m_ReceiveBuffer.size();
}

void InputUdpChannel::OnDataReceived(std::uint8_t* data, std::size_t length) { HandleInputMsg(data, length); }

void InputUdpChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("input: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    Notify(InputChannelNotification::ReceiveError);
}

bool InputUdpChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // Checked before any socket opens, so an encrypted session without a cipher never reaches the
    // network; stop() then takes the state from Starting to Stopped.
    if (m_Factory && !m_Cipher) {
        // The session is encrypted: keystrokes never go out in clear.
        KLOG_ERROR("input: the session is encrypted but no cipher could be made; the channel does not start");
        stop();
        return false;
    }
    // Short-circuit: the input layer starts only if the socket did.
    bool ok = UdpIOChannel::start(loop) && InputChannel::start(loop);
    if (ok) {
        m_RepeatTimer = NewHandle<uv_timer_t>();
        if (const int status = uv_timer_init(loop, m_RepeatTimer); status != 0) {
            std::free(m_RepeatTimer);
            m_RepeatTimer = nullptr;
            KLOG_ERROR("input: uv_timer_init(m_UvStreamLookupTimer) error: {} ({})", status, uv_strerror(status));
            ok = false;
        } else {
            // OnRepeatTimer is static and finds the channel only through this pointer.
            m_RepeatTimer->data = this;
        }
    }
    // Each step runs only if every earlier one succeeded; any failure falls to stop(), which sees
    // Starting and tears down whatever was opened.
    ok = ok && ArmConnectTimer(loop);
    if (ok) {
        SendConnect();
    }
    if (!ok) {
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

// A second call returns at once, because the pointer is cleared after the handle is closed.
void InputUdpChannel::CloseRepeatTimer() {
    if (m_RepeatTimer == nullptr) {
        return;
    }
    if (IsActive(m_RepeatTimer)) {
        uv_timer_stop(m_RepeatTimer);
    }
    CloseHandle(m_RepeatTimer);
    m_RepeatTimer = nullptr;
}

bool InputUdpChannel::stop() {
    const State state = m_State.load();
    // Repeated calls return true without tearing anything down a second time.
    if (state == State::Stopping) {
        KLOG_INFO("InputUdpChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("InputUdpChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // The timer goes first, so no repeat tick sends while the transports are closing.
    CloseRepeatTimer();
    if (!UdpIOChannel::stop() || !InputChannel::stop()) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool InputUdpChannel::isRunning() { return UdpIOChannel::isRunning() || InputChannel::isRunning(); }

Channel::State InputUdpChannel::getChannelState() {
    return m_State.load() | UdpIOChannel::getChannelState() | InputChannel::getChannelState();
}

bool InputUdpChannel::SendMessage(std::unique_ptr<BaseMessage>&& message) {
    std::unique_ptr<BaseMessage> owned = std::move(message);
    if (!owned) {
        return false;
    }
    // Anything that is not a discrete InputModel (moves, connect, ping, aggregates) goes alone in
    // a one-element deque and never enters the window.
    const auto* record = dynamic_cast<const InputModel*>(owned.get());
    if (record == nullptr || !record->IsDiscreteEvent()) {
        std::deque<std::unique_ptr<BaseMessage>> alone;
        alone.push_back(std::move(owned));
        return SendRecords(alone);
    }
    // Slide the window by one: the oldest slot falls out, lowering the held count if it still held
    // a record, and the new record takes the newest slot. With ten slots, a key press travels with
    // up to nine earlier records.
    if (m_Window.front()) {
        --m_HeldCount;
    }
    m_Window.pop_front();
    m_Window.push_back(std::move(owned));
    ++m_HeldCount;
    if (!SendRecords(m_Window)) {
        return false;
    }
    // Restarting here puts the next repeat a full 20 ms after this send.
    StartRepeatTimer();
    return true;
}

void InputUdpChannel::StartRepeatTimer() {
    if (m_RepeatTimer == nullptr) {
        return;
    }
    // uv_timer_again restarts a repeating timer; it returns UV_EINVAL when the timer was never
    // started, and only in that case is it started here with a 20 ms period.
    int status = uv_timer_again(m_RepeatTimer);
    if (status == UV_EINVAL) {
        status = uv_timer_start(m_RepeatTimer, &InputUdpChannel::OnRepeatTimer, kRepeatPeriodMs, kRepeatPeriodMs);
    }
    if (status != 0) {
        KLOG_ERROR("input: error while starting the timer ({}: {} - {})", status, uv_err_name(status),
                   uv_strerror(status));
    }
}

// Each tick shifts the window by one empty slot and resends what remains. A record pushed into the
// last of ten slots is resent on the next nine ticks (about 180 ms) and drops out on the tenth;
// once no slot holds a record, the timer stops until the next discrete send.
void InputUdpChannel::OnRepeatTimer(uv_timer_t* timer) {
    auto* self = static_cast<InputUdpChannel*>(timer->data);
    if (self == nullptr) {
        return;
    }
    if (self->m_Window.front()) {
        --self->m_HeldCount;
    }
    self->m_Window.pop_front();
    self->m_Window.emplace_back();
    if (self->m_HeldCount > 0) {
        self->SendRecords(self->m_Window);
    } else {
        uv_timer_stop(timer);
    }
}

bool InputUdpChannel::SendRecords(const std::deque<std::unique_ptr<BaseMessage>>& records) {
    // An encrypted datagram reserves its first four bytes for the marker, and the records start
    // after it.
    const std::size_t prefix = m_Factory ? kMarkerSize : 0;
    std::memset(m_SendBuffer.data(), 0, m_SendBuffer.size());
    std::size_t length = prefix;
    // Records are written back to back at offset `length`. Empty slots are skipped, and a single
    // failing write drops the whole datagram. Three 24-byte records on an encrypted channel give
    // length 4 + 72 = 76.
    for (const auto& record : records) {
        if (!record) {
            continue;
        }
        const std::int64_t written = record->write(m_SendBuffer.data(), kRecordRoom, length);
        if (written < 0) {
            KLOG_ERROR("input: Write task to buffer failed ({}) error: {}", kScratchBufferSize, written);
            return false;
        }
        length += static_cast<std::size_t>(written);
    }
    // Nothing to send, such as a window of only empty slots, counts as success and sends no
    // datagram.
    if (length == prefix) {
        return true;
    }
    if (m_Factory) {
        if (!m_Cipher) {
            return false;
        }
        // The marker stays in clear. Only the bytes after it are encrypted in place, with the rest
        // of the buffer as room, and the cipher returns the sealed length, where 0 means failure.
        std::memcpy(m_SendBuffer.data(), kMarker.data(), kMarkerSize);
        const std::uint32_t sealed =
            m_Cipher->Encrypt(m_SendBuffer.data() + kMarkerSize, static_cast<std::uint32_t>(length - kMarkerSize),
                              static_cast<std::uint32_t>(m_SendBuffer.size() - kMarkerSize));
        if (sealed == 0) {
            KLOG_ERROR("input: Encrypt failed");
            KLOG_ERROR("input: Fail to postprocess the message (m_ScrachMessageBuffer, {})", 0);
            return false;
        }
        length = static_cast<std::size_t>(sealed) + kMarkerSize;
    }
    if (!TrySend(m_SendBuffer.data(), length)) {
        KLOG_ERROR("input: Send input message failed ({})", length);
        return false;
    }
    return true;
}
