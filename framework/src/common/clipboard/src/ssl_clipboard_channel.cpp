/*
 * Runs the clipboard protocol over TLS by joining the SslTcpIOChannel transport with
 * ClipboardChannel, while the block rules are forwarded to m_Reader from the header. start marks
 * the channel Starting, and it becomes Running only in OnSslHandshakeSuccess, which also sends the
 * Connect message. TLS errors map onto notifications: a framing error stops the transport, and
 * both it and a peer close report ReceiveError, while any other code reports SslError. stop is
 * guarded by m_State, so repeated calls return true.
 */
#include "clipboard/src/ssl_clipboard_channel.h"

#include <utility>

#include "logger/logger.h"

// Bases are built first, so *context is read while the parameter still owns the context, and it is
// moved into m_Context only afterwards. MakeSink runs after ClipboardChannel has been constructed.
SslClipboardChannel::SslClipboardChannel(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context,
                                         ClipboardChannelCallbacks callbacks, std::set<std::int32_t> allowedFamilies)
    : SslTcpIOChannel(kTransportName, std::move(host), port, *context, true, std::move(allowedFamilies)),
      ClipboardChannel(std::move(callbacks)),
      m_Context(std::move(context)),
      m_Reader(MakeSink()) {}

SslClipboardChannel::~SslClipboardChannel() = default;

void SslClipboardChannel::OnReceiveError(std::int32_t status) {
    if (GetSslState()) {
        return;  // the session already failed and was reported
    }
    KLOG_ERROR("clipboard: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    Notify(ClipboardChannelNotification::ReceiveError);
}

void SslClipboardChannel::OnConnectFailure(std::int32_t /*status*/) {
    KLOG_ERROR("OnConnectFailure()");
    Notify(ClipboardChannelNotification::ConnectFailed);
}

void SslClipboardChannel::OnSslError(std::int32_t code) {
    // This calls TcpIOChannel::stop directly, not this->stop, so m_State does not move to Stopping
    // and setShuttingDown is not called.
    if (code == kSslErrorFraming) {
        // The message boundaries are lost: reading on would take text bytes
        // as headers. The connection ends here; the owner decides what
        // follows.
        TcpIOChannel::stop();
        Notify(ClipboardChannelNotification::ReceiveError);
        return;
    }
    // A peer close is reported as ReceiveError, the same as a framing error.
    if (code == kSslErrorClosedByPeer) {
        Notify(ClipboardChannelNotification::ReceiveError);
        return;
    }
    Notify(ClipboardChannelNotification::SslError);
}

// Running is set only here. The owner is notified before the Connect message is queued.
void SslClipboardChannel::OnSslHandshakeSuccess() {
    setState(m_State, State::Running);
    Notify(ClipboardChannelNotification::SslConnected);
    SendMessage(std::make_unique<ConnectClipboardMessage>());
}

// If either part fails, stop() undoes the start; m_State is Starting at that point, so stop does
// not take its early return.
bool SslClipboardChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    if (!TcpIOChannel::start(loop) || !ClipboardChannel::start(loop)) {
        KLOG_ERROR("failed to start Ssl clipboard channel");
        stop();
        return false;
    }
    // Running once the handshake succeeded.
    return true;
}

// A second call returns true without doing anything. If a part fails to stop, the state stays
// Stopping, so later calls also return true without retrying.
bool SslClipboardChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("SslClipboardChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("SslClipboardChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    setShuttingDown();
    if (!TcpIOChannel::stop() || !ClipboardChannel::stop()) {
        KLOG_ERROR("failed to stop Ssl clipboard channel");
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// The channel counts as running while either part still runs.
bool SslClipboardChannel::isRunning() { return TcpIOChannel::isRunning() || ClipboardChannel::isRunning(); }

// The own lifecycle state is OR-ed with the states of both parts.
Channel::State SslClipboardChannel::getChannelState() {
    return m_State.load() | TcpIOChannel::getChannelState() | ClipboardChannel::getChannelState();
}
