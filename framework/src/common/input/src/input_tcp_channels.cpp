/*
 * Input channels over plain TCP and over SSL, each joining a transport base with InputChannel.
 * Received bytes are split into records by m_Reader, which hands each one to HandleInputMsg, and
 * failures reach the owner through Notify. The TCP channel lets libuv read straight into
 * m_Factory's buffer. start starts the transport before the input side, and stop returns early
 * once Stopping or Stopped. TCP becomes Running when start succeeds, SSL only after its handshake.
 */
#include "input/src/input_tcp_channels.h"

#include <utility>

#include "logger/logger.h"

// The reader's callback captures this and m_Factory keeps the reader's address, so both are valid
// only while the channel lives.
InputTcpChannel::InputTcpChannel(std::string host, std::uint16_t port, std::uint8_t version,
                                 Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                                 NotificationCallback onNotification, std::set<std::int32_t> allowedFamilies)
    : TcpIOChannel(kTransportName, std::move(host), port, std::move(allowedFamilies)),
      InputChannel(version, std::move(keyBytes), std::move(onPosition), std::move(onNotification)),
      m_Reader([this](const std::uint8_t* record, std::size_t size) { HandleInputMsg(record, size); }),
      m_Factory(&m_Reader, kReceiveBufferSize) {}

InputTcpChannel::~InputTcpChannel() = default;

// The suggested size is ignored; libuv is given the factory's free region, so data is read
// directly into the record buffer.
void InputTcpChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t /*suggestedSize*/) {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    m_Factory.getWriteBuffer(data, length);
    buffer->base = reinterpret_cast<char*>(data);
    buffer->len = length;
}

// The data pointer is unused because the bytes already lie in the factory's buffer; onDataWritten
// commits length of them and returns false on a version it rejects.
void InputTcpChannel::OnDataReceived(std::uint8_t* /*data*/, std::size_t length) {
    if (m_Factory.onDataWritten(length)) {
        return;
    }
    KLOG_ERROR("wrong version received");
    m_Factory.reset();
    // Record boundaries are lost; the connection ends and the owner decides.
    TcpIOChannel::stop();
    Notify(InputChannelNotification::ReceiveError);
}

void InputTcpChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("input: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    Notify(InputChannelNotification::ReceiveError);
}

void InputTcpChannel::OnConnectFailure(std::int32_t status) {
    KLOG_ERROR("input: tcp connect error: ({}:{}:{})", status, uv_err_name(status), uv_strerror(status));
    Notify(InputChannelNotification::ConnectFailed);
}

void InputTcpChannel::OnConnectSuccess() {
    // The owner learns of the connection before the connect record is sent; a failed send is only
    // logged and nothing is stopped.
    Notify(InputChannelNotification::Connected);
    if (!SendConnect()) {
        KLOG_ERROR("input: failed to send connect to quendor...");
    }
}

bool InputTcpChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // The factory is reset before the transport starts, so it is reset before any bytes of the new
    // connection arrive.
    m_Factory.reset();
    // Short-circuit: when the transport fails, InputChannel::start is not called, and stop() then
    // runs from the Starting state.
    if (!TcpIOChannel::start(loop) || !InputChannel::start(loop)) {
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool InputTcpChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("InputTcpChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("InputTcpChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // When TcpIOChannel::stop fails, the input side is not stopped and m_State stays Stopping, so
    // later calls return true at the first check.
    if (!TcpIOChannel::stop() || !InputChannel::stop()) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool InputTcpChannel::isRunning() { return TcpIOChannel::isRunning() || InputChannel::isRunning(); }

Channel::State InputTcpChannel::getChannelState() {
    return m_State.load() | TcpIOChannel::getChannelState() | InputChannel::getChannelState();
}

InputSslChannel::InputSslChannel(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context,
                                 std::uint8_t version, Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                                 NotificationCallback onNotification, std::set<std::int32_t> allowedFamilies)
    : SslTcpIOChannel(kTransportName, std::move(host), port, *context, true, std::move(allowedFamilies)),
      InputChannel(version, std::move(keyBytes), std::move(onPosition), std::move(onNotification)),
      m_Context(std::move(context)),
      m_Reader([this](const std::uint8_t* record, std::size_t size) { HandleInputMsg(record, size); }) {}

InputSslChannel::~InputSslChannel() = default;

void InputSslChannel::OnReceiveError(std::int32_t status) {
    // Receive errors while GetSslState() is nonzero return without a log or a notification.
    if (GetSslState()) {
        return;
    }
    KLOG_ERROR("input: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    Notify(InputChannelNotification::ReceiveError);
}

void InputSslChannel::OnConnectFailure(std::int32_t /*status*/) {
    KLOG_ERROR("OnConnectFailure()");
    Notify(InputChannelNotification::ConnectFailed);
}

void InputSslChannel::OnSslError(std::int32_t code) {
    // A framing error is handled like the TCP version mismatch: only the transport stops and the
    // owner gets ReceiveError. Every other code becomes SslError without stopping anything.
    if (code == kSslErrorFraming) {
        KLOG_ERROR("wrong version received");
        TcpIOChannel::stop();
        Notify(InputChannelNotification::ReceiveError);
        return;
    }
    Notify(InputChannelNotification::SslError);
}

void InputSslChannel::OnSslHandshakeSuccess() {
    // The SSL channel reaches Running here, not in start, so between start and the handshake it
    // stays Starting.
    setState(m_State, State::Running);
    Notify(InputChannelNotification::SslConnected);
    // The connect record is always version 2 with sequence 0, whatever version the channel was
    // built with.
    SendMessage(std::make_unique<ConnectInputV2Model>(0));
}

bool InputSslChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    KLOG_INFO("Start input SSL channel");
    if (!TcpIOChannel::start(loop) || !InputChannel::start(loop)) {
        KLOG_ERROR("failed to start Ssl input channel");
        stop();
        return false;
    }
    return true;
}

bool InputSslChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("InputSslChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("InputSslChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    setShuttingDown();
    if (!TcpIOChannel::stop() || !InputChannel::stop()) {
        KLOG_ERROR("failed to stop Ssl input channel");
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool InputSslChannel::isRunning() { return TcpIOChannel::isRunning() || InputChannel::isRunning(); }

Channel::State InputSslChannel::getChannelState() {
    return m_State.load() | TcpIOChannel::getChannelState() | InputChannel::getChannelState();
}
