/*
 * Encodes local keyboard, mouse, touch and pen input as FlatBuffers protocol messages, numbers
 * each from one of several sequence counters, and hands it to Queue. Incoming bytes are framed by
 * a four-byte little-endian length, and each body the reader yields goes to HandleMessage for
 * decoding. The encoding is shared in InputFlatBuffersChannel, while the plain TCP and TLS
 * variants add the transport: reading, error notification, start and stop order, and a combined
 * state. Both send a Connect message once the link is usable: after connecting for TCP, and after
 * the handshake for TLS.
 */
#include "input/input_flatbuffers_channels.h"

#include <utility>

#include "input/src/aggregated_input_model.h"
#include "logger/logger.h"
#include "network_protocol/protocols/deserialize.h"

namespace QOZ {

namespace Inputs = Kestro::Protocols::Inputs::Client;

namespace {

// Used only as a validity test by onMouseButtonEvent: any value other than the five named buttons
// gives nullptr.
const char* ButtonName(std::uint32_t button) {
    switch (button) {
        case kMouseButtonLeft:
            return "kMouseButtonLeft";
        case kMouseButtonRight:
            return "kMouseButtonRight";
        case kMouseButtonMiddle:
            return "kMouseButtonMiddle";
        case kMouseButtonX1:
            return "kMouseButtonX1";
        case kMouseButtonX2:
            return "kMouseButtonX2";
        default:
            return nullptr;
    }
}

template <class T>
std::unique_ptr<InputModel> Wrap(T message) {
    return std::make_unique<FlaBufferMessage<T>>(std::move(message));
}

}  // namespace

std::int64_t SizePrefixedReader::GetBodySize(const std::uint8_t* header, std::size_t headerSize) {
    // Fewer than four header bytes cannot hold the length, so -1 is returned without logging.
    if (headerSize < 4) {
        return -1;
    }
    // The length is little-endian: bytes 0x10 0x00 0x00 0x00 give 16, and 0x00 0x01 0x00 0x00 give
    // 256.
    const std::uint32_t size = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                               (static_cast<std::uint32_t>(header[2]) << 16) |
                               (static_cast<std::uint32_t>(header[3]) << 24);
    // Zero and any size above kMaxInboundMessage are refused, since a bad length leaves no way to
    // find where the next message begins.
    if (size == 0 || size > kMaxInboundMessage) {
        KLOG_ERROR("input: a message of {} bytes breaks the stream's framing", size);
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

InputFlatBuffersChannel::InputFlatBuffersChannel(std::uint8_t version, Kestro::SecretBytes keyBytes,
                                                 PositionCallback onPosition, NotificationCallback onNotification)
    : InputChannel(version, std::move(keyBytes), std::move(onPosition), std::move(onNotification), kScratchSize) {}

bool InputFlatBuffersChannel::onVirtualKeyEvent(std::uint8_t keyCode, bool down, std::uint64_t /*time*/) {
    Inputs::VirtualKey m;
    m.sequence = NextSequence(Counter::Keyboard);
    m.pressed = down ? 1 : 0;
    m.code = keyCode;
    // Key messages pass !down as Queue's second argument, so it is true only on a release; moves,
    // scrolls, batches and control messages pass false.
    return Queue(Wrap(m), !down);
}

bool InputFlatBuffersChannel::onScanCodeEvent(std::int32_t code, bool down, std::uint64_t /*time*/) {
    Inputs::Scancode m;
    m.sequence = NextSequence(Counter::Keyboard);
    m.pressed = down ? 1 : 0;
    // The low byte is the scan code and any higher bit sets flags to 1; for example, 0x11D sends
    // code 0x1D with flags 1.
    m.code = static_cast<std::uint16_t>(code & 0xFF);
    m.flags = code > 0xFF ? 1 : 0;
    return Queue(Wrap(m), !down);
}

bool InputFlatBuffersChannel::onUnicodeEvent(std::uint32_t code, bool down, std::uint64_t /*time*/) {
    Inputs::Unicode m;
    m.sequence = NextSequence(Counter::Keyboard);
    m.pressed = down ? 1 : 0;
    m.codepoint = code;
    return Queue(Wrap(m), !down);
}

// A finger move is sent exactly like an absolute mouse move, and the extra byte is ignored.
bool InputFlatBuffersChannel::onFingerMoveEvent(std::uint8_t streamIndex, std::uint8_t /*extra*/, std::uint16_t x,
                                                std::uint16_t y, std::uint64_t /*time*/) {
    Inputs::MouseMove m;
    m.sequence = NextSequence(Counter::Pointer);
    m.streamIndex = streamIndex;
    m.x = static_cast<std::int16_t>(x);
    m.y = static_cast<std::int16_t>(y);
    m.absolute = 1;
    return Queue(Wrap(m), false);
}

bool InputFlatBuffersChannel::onFingerTouchEvent(std::uint8_t streamIndex, std::uint8_t /*extra*/, std::int32_t x,
                                                 std::int32_t y, bool down, std::uint64_t /*time*/) {
    // A touch becomes a MouseButton on the Button counter, with button 0 and absolute 0 and the
    // coordinates narrowed to int16.
    Inputs::MouseButton m;
    m.sequence = NextSequence(Counter::Button);
    m.streamIndex = streamIndex;
    m.x = static_cast<std::int16_t>(x);
    m.y = static_cast<std::int16_t>(y);
    m.absolute = 0;
    m.button = 0;
    m.pressed = down ? 1 : 0;
    return Queue(Wrap(m), !down);
}

bool InputFlatBuffersChannel::onMouseHScrollEvent(std::uint64_t /*time*/, double amount) {
    Inputs::MouseWheel m;
    m.sequence = NextSequence(Counter::Button);
    // Axis 1 marks horizontal scrolling and axis 0 vertical, in both scroll handlers; the double
    // amount is narrowed to float.
    m.axis = 1;
    m.delta = static_cast<float>(amount);
    return Queue(Wrap(m), false);
}

bool InputFlatBuffersChannel::onMouseVScrollEvent(std::uint64_t /*time*/, double amount) {
    Inputs::MouseWheel m;
    m.sequence = NextSequence(Counter::Button);
    m.axis = 0;
    m.delta = static_cast<float>(amount);
    return Queue(Wrap(m), false);
}

bool InputFlatBuffersChannel::onMouseAbsoluteMoveEvent(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y,
                                                       std::uint64_t /*time*/) {
    Inputs::MouseMove m;
    m.sequence = NextSequence(Counter::Pointer);
    m.streamIndex = streamIndex;
    m.x = static_cast<std::int16_t>(x);
    m.y = static_cast<std::int16_t>(y);
    m.absolute = 1;
    return Queue(Wrap(m), false);
}

bool InputFlatBuffersChannel::onMouseButtonEvent(std::uint8_t streamIndex, std::uint32_t button, std::int32_t x,
                                                 std::int32_t y, bool down, std::uint8_t absolute,
                                                 std::uint64_t /*time*/) {
    // The sequence is drawn before the button is checked, so a refused button still advances the
    // Button counter.
    const std::uint8_t sequence = NextSequence(Counter::Button);
    if (ButtonName(button) == nullptr) {
        KLOG_ERROR("Unhandled mouse event {}", button);
        return false;
    }
    Inputs::MouseButton m;
    m.sequence = sequence;
    m.streamIndex = streamIndex;
    m.x = static_cast<std::int16_t>(x);
    m.y = static_cast<std::int16_t>(y);
    m.absolute = absolute;
    // The wire index is the button value minus one.
    m.button = static_cast<std::int32_t>(button - 1);
    m.pressed = down ? 1 : 0;
    return Queue(Wrap(m), !down);
}

bool InputFlatBuffersChannel::onMouseRelativeMoveList(std::list<std::unique_ptr<RelativeMouseInputBaseModel>> moves) {
    // All the moves share one aggregate and one Queue call, but each move still takes its own
    // Pointer sequence; an empty list queues an empty aggregate.
    auto aggregate = std::make_unique<AggregatedInputModel>();
    for (const auto& move : moves) {
        Inputs::MouseMove m;
        m.sequence = NextSequence(Counter::Pointer);
        m.x = static_cast<std::int16_t>(move->GetDx());
        m.y = static_cast<std::int16_t>(move->GetDy());
        m.absolute = 0;
        aggregate->Add(Wrap(m));
    }
    return Queue(std::move(aggregate), false);
}

bool InputFlatBuffersChannel::onTouchEvent(Inputs::TouchBatch batch) {
    // The size is checked before a Touch sequence is drawn, so a refused batch leaves the counter
    // unchanged; pen batches follow the same order.
    if (batch.touches.size() > kMaxBatchPoints) {
        KLOG_ERROR("input: a touch batch of {} points is refused (at most {})", batch.touches.size(), kMaxBatchPoints);
        return false;
    }
    batch.sequence = NextSequence(Counter::Touch);
    return Queue(Wrap(std::move(batch)), false);
}

bool InputFlatBuffersChannel::onPenEvent(Inputs::PenBatch batch) {
    if (batch.pens.size() > kMaxBatchPoints) {
        KLOG_ERROR("input: a pen batch of {} points is refused (at most {})", batch.pens.size(), kMaxBatchPoints);
        return false;
    }
    batch.sequence = NextSequence(Counter::Pen);
    return Queue(Wrap(std::move(batch)), false);
}

bool InputFlatBuffersChannel::SendFlatBuffersConnect() { return Queue(Wrap(Inputs::Connect{}), false); }

void InputFlatBuffersChannel::SendPing() {
    // A ping is skipped while neither transport part is running, and a failed queue is only
    // logged.
    if (!isRunning()) {
        return;
    }
    if (!Queue(Wrap(Inputs::Ping{}), false)) {
        KLOG_ERROR("input: could not send ping...");
    }
}

void InputFlatBuffersChannel::OnInputPosition(const Inputs::Position& position) {
    DeliverPosition(position.x, position.y, position.flags);
}

void InputFlatBuffersChannel::HandleMessage(const std::uint8_t* data, std::size_t size) {
    // The decoder is given this channel as the receiver of what it decodes.
    Kestro::Protocols::Deserialize(data, size, this);
}

// Plain TCP.

InputTcpFlatBuffersChannel::InputTcpFlatBuffersChannel(std::string host, std::uint16_t port, std::uint8_t version,
                                                       Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                                                       NotificationCallback onNotification,
                                                       std::set<std::int32_t> allowedFamilies)
    : TcpIOChannel("Input", std::move(host), port, std::move(allowedFamilies)),
      InputFlatBuffersChannel(version, std::move(keyBytes), std::move(onPosition), std::move(onNotification)),
      m_Reader([this](const std::uint8_t* block, std::size_t size) { HandleMessage(block, size); }),
      m_Factory(&m_Reader, 4096) {}

// The size libuv suggests is ignored: reads land directly in the factory's free space, so
// OnDataReceived only learns how many bytes arrived.
void InputTcpFlatBuffersChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t /*suggestedSize*/) {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    m_Factory.getWriteBuffer(data, length);
    buffer->base = reinterpret_cast<char*>(data);
    buffer->len = length;
}

void InputTcpFlatBuffersChannel::OnDataReceived(std::uint8_t* /*data*/, std::size_t length) {
    // The data pointer is unused because AllocReadBuffer already placed the bytes in the factory's
    // buffer. A false result means the framing broke, so partial bytes are dropped and the TCP
    // part stops before ReceiveError is reported.
    if (m_Factory.onDataWritten(length)) {
        return;
    }
    m_Factory.reset();
    // Message boundaries are lost; the connection ends and the owner decides.
    TcpIOChannel::stop();
    Notify(InputChannelNotification::ReceiveError);
}

void InputTcpFlatBuffersChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("input: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    Notify(InputChannelNotification::ReceiveError);
}

void InputTcpFlatBuffersChannel::OnConnectFailure(std::int32_t /*status*/) {
    Notify(InputChannelNotification::ConnectFailed);
}

void InputTcpFlatBuffersChannel::OnConnectSuccess() {
    Notify(InputChannelNotification::Connected);
    // Connected is reported before the Connect message is queued.
    SendFlatBuffersConnect();
}

bool InputTcpFlatBuffersChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // Resetting the factory drops any partial frame left from an earlier connection before reading
    // begins.
    m_Factory.reset();
    // TCP starts first. If either part fails, stop() runs to undo what did start, and it is not
    // skipped because the state is still Starting.
    if (!TcpIOChannel::start(loop) || !InputChannel::start(loop)) {
        KLOG_ERROR("failed to start flatbuffers input channel");
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool InputTcpFlatBuffersChannel::stop() {
    const State state = m_State.load();
    // A repeated stop returns true without doing anything, whether a stop is under way or already
    // finished.
    if (state == State::Stopping) {
        KLOG_INFO("InputTcpFlatBuffersChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("InputTcpFlatBuffersChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // The || short-circuits: if the TCP stop fails, InputChannel::stop is not called and the state
    // stays at Stopping.
    if (!TcpIOChannel::stop() || !InputChannel::stop()) {
        KLOG_ERROR("failed to stop flatbuffers input channel");
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// The channel counts as running if either part is, so a half-stopped channel still counts as
// running.
bool InputTcpFlatBuffersChannel::isRunning() { return TcpIOChannel::isRunning() || InputChannel::isRunning(); }

Channel::State InputTcpFlatBuffersChannel::getChannelState() {
    // The three states are combined with | as Channel::State values.
    return m_State.load() | TcpIOChannel::getChannelState() | InputChannel::getChannelState();
}

// TLS.

InputSslTcpFlatBuffersChannel::InputSslTcpFlatBuffersChannel(std::string host, std::uint16_t port,
                                                             std::shared_ptr<SslContext> context,
                                                             std::uint8_t version, Kestro::SecretBytes keyBytes,
                                                             PositionCallback onPosition,
                                                             NotificationCallback onNotification,
                                                             std::set<std::int32_t> allowedFamilies)
    : SslTcpIOChannel("Input", std::move(host), port, *context, true, std::move(allowedFamilies)),
      InputFlatBuffersChannel(version, std::move(keyBytes), std::move(onPosition), std::move(onNotification)),
      m_Context(std::move(context)),
      m_Reader([this](const std::uint8_t* block, std::size_t size) { HandleMessage(block, size); }) {}

void InputSslTcpFlatBuffersChannel::OnReceiveError(std::int32_t status) {
    // Receive errors are dropped, with no log and no notification, whenever GetSslState() is true.
    if (GetSslState()) {
        return;
    }
    KLOG_ERROR("input: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    Notify(InputChannelNotification::ReceiveError);
}

void InputSslTcpFlatBuffersChannel::OnConnectFailure(std::int32_t /*status*/) {
    KLOG_ERROR("OnConnectFailure()");
    Notify(InputChannelNotification::ConnectFailed);
}

void InputSslTcpFlatBuffersChannel::OnSslError(std::int32_t code) {
    // A framing error is handled like the plain channel's broken stream: the TCP part stops and
    // ReceiveError is reported. Any other code reports SslError.
    if (code == kSslErrorFraming) {
        TcpIOChannel::stop();
        Notify(InputChannelNotification::ReceiveError);
        return;
    }
    Notify(InputChannelNotification::SslError);
}

void InputSslTcpFlatBuffersChannel::OnSslHandshakeSuccess() {
    // For TLS the state becomes Running here, after the handshake, not in start.
    setState(m_State, State::Running);
    Notify(InputChannelNotification::SslConnected);
    SendFlatBuffersConnect();
}

bool InputSslTcpFlatBuffersChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    KLOG_INFO("Start input flatbuffers channel");
    // Unlike the plain channel, a successful start leaves the state at Starting, and no factory is
    // reset beforehand.
    if (!TcpIOChannel::start(loop) || !InputChannel::start(loop)) {
        KLOG_ERROR("failed to start flatbuffers input channel");
        stop();
        return false;
    }
    return true;
}

bool InputSslTcpFlatBuffersChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("InputSslTcpFlatBuffersChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("InputSslTcpFlatBuffersChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // The shutting-down mark is set before either part is stopped.
    setShuttingDown();
    if (!TcpIOChannel::stop() || !InputChannel::stop()) {
        KLOG_ERROR("failed to stop flatbuffers input channel");
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool InputSslTcpFlatBuffersChannel::isRunning() { return TcpIOChannel::isRunning() || InputChannel::isRunning(); }

Channel::State InputSslTcpFlatBuffersChannel::getChannelState() {
    return m_State.load() | TcpIOChannel::getChannelState() | InputChannel::getChannelState();
}

}  // namespace QOZ
