/*
 * Implements three cursor channels, each pairing a transport base with CursorChannel. The TCP and
 * TLS classes get identical start, stop, state and receive-error code from one macro. The UDP
 * class writes these out because it adds a cipher check and receiver statistics. Each class keeps
 * its own m_OwnState; the reported state combines it with both bases' states. Received frames are
 * downcast to CursorFrame and passed to CursorChannel's HandleFrame. Connects, connect or TLS
 * failures and receive errors become CursorChannelNotification values through Notify.
 */
#include "cursor/src/cursor_transport_channels.h"

#include <uv.h>

#include <utility>

#include "logger/logger.h"

namespace {

constexpr const char* kChannelName = "Cursor";

// libuv names and messages are looked up only for negative statuses; other values log empty
// strings.
void LogConnectFailure(std::int32_t status) {
    KLOG_ERROR("cursor: got connection failure error: {} -> {}:{}", status, status < 0 ? uv_err_name(status) : "",
               status < 0 ? uv_strerror(status) : "");
}

}  // namespace

// Name must be a string literal, since it is pasted into the log format. start() sets Starting
// before either base starts. It does not start CursorChannel once the transport fails, and calls
// stop() to undo a partial start. stop() returns true at once when already stopping or stopped, so
// repeated calls are harmless. Stopped is set only after both bases stopped. isRunning() is true
// while either base runs.
#define KESTRO_CURSOR_COMMON(Class, Transport, Name)                                                 \
    bool Class::start(uv_loop_s* loop) {                                                             \
        setState(m_OwnState, State::Starting);                                                       \
        if (!Transport::start(loop) || !CursorChannel::start(loop)) {                                \
            stop();                                                                                  \
            return false;                                                                            \
        }                                                                                            \
        setState(m_OwnState, State::Running);                                                        \
        return true;                                                                                 \
    }                                                                                                \
    bool Class::stop() {                                                                             \
        const State state = m_OwnState.load();                                                       \
        if (state == State::Stopping) {                                                              \
            KLOG_INFO(Name " already stopping");                                                     \
            return true;                                                                             \
        }                                                                                            \
        if (state == State::Stopped) {                                                               \
            KLOG_INFO(Name " already stopped");                                                      \
            return true;                                                                             \
        }                                                                                            \
        setState(m_OwnState, State::Stopping);                                                       \
        if (!Transport::stop() || !CursorChannel::stop()) {                                          \
            return false;                                                                            \
        }                                                                                            \
        setState(m_OwnState, State::Stopped);                                                        \
        return true;                                                                                 \
    }                                                                                                \
    bool Class::isRunning() { return Transport::isRunning() || CursorChannel::isRunning(); }         \
    Channel::State Class::getChannelState() {                                                        \
        return m_OwnState.load() | Transport::getChannelState() | CursorChannel::getChannelState(); \
    }                                                                                                \
    void Class::OnReceiveError(std::int32_t /*status*/) { Notify(CursorChannelNotification::ReceiveError); }

// These instantiate the shared code for the plain TCP and TLS classes.
KESTRO_CURSOR_COMMON(CursorTcpChannel, KtfpTcpIOChannel, "CursorTcpChannel")
KESTRO_CURSOR_COMMON(CursorSslTcpChannel, KtfpSslTcpIOChannel, "CursorSslTcpChannel")

#undef KESTRO_CURSOR_COMMON

CursorTcpChannel::CursorTcpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                                   CursorProcessor::Callback cursorCallback, NotificationCallback notify,
                                   std::set<std::int32_t> families)
    : KtfpTcpIOChannel(kChannelName, std::move(host), port, std::move(families), kCursorConnectConfig,
                       std::move(connectPayload)),
      CursorChannel(std::move(cursorCallback), std::move(notify)) {}

// The notification goes out before the log line.
void CursorTcpChannel::OnConnectFailure(std::int32_t status) {
    Notify(CursorChannelNotification::ConnectFailed);
    LogConnectFailure(status);
}

void CursorTcpChannel::OnKtfpConnectSuccess() {
    KLOG_INFO("cursor: we're connected to Quendor");
    Notify(CursorChannelNotification::Connected);
}

// Frames of another type are ignored. The frame is destroyed on return, so HandleFrame gets a
// reference that is only valid during the call.
void CursorTcpChannel::OnFrameReceived(std::unique_ptr<TcpFrame> frame) {
    if (const auto* cursor = dynamic_cast<const CursorFrame*>(frame.get())) {
        HandleFrame(*cursor);
    }
}

// The base takes *context by reference before m_Context is initialised: bases are built before
// members, so `context` is still unmoved there. m_Context then keeps it alive for the channel's
// lifetime.
CursorSslTcpChannel::CursorSslTcpChannel(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context,
                                         std::vector<std::uint8_t> connectPayload,
                                         CursorProcessor::Callback cursorCallback, NotificationCallback notify,
                                         std::set<std::int32_t> families)
    : KtfpSslTcpIOChannel(kChannelName, std::move(host), port, *context, std::move(families), kCursorConnectConfig,
                          std::move(connectPayload)),
      CursorChannel(std::move(cursorCallback), std::move(notify)),
      m_Context(std::move(context)) {}

void CursorSslTcpChannel::OnConnectFailure(std::int32_t status) {
    Notify(CursorChannelNotification::ConnectFailed);
    LogConnectFailure(status);
}

// TLS errors are reported to the listener as a connect failure and logged through the same helper.
void CursorSslTcpChannel::OnSslError(std::int32_t code) {
    Notify(CursorChannelNotification::ConnectFailed);
    LogConnectFailure(code);
}

void CursorSslTcpChannel::OnKtfpConnectSuccess() {
    KLOG_INFO("cursor: we're connected to Quendor");
    Notify(CursorChannelNotification::Connected);
}

void CursorSslTcpChannel::OnFrameReceived(std::unique_ptr<TcpFrame> frame) {
    if (const auto* cursor = dynamic_cast<const CursorFrame*>(frame.get())) {
        HandleFrame(*cursor);
    }
}

// Delegates with `encrypted` set whenever a factory is given, and the factory's "Cursor" cipher or
// null. The factory is only read, never moved, so both arguments see it.
CursorUdpChannel::CursorUdpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                                   const std::shared_ptr<CryptoFactory>& cipherFactory,
                                   CursorProcessor::Callback cursorCallback, NotificationCallback notify,
                                   std::set<std::int32_t> families, CursorPacketReceiver::Clock clock)
    : CursorUdpChannel(std::move(host), port, std::move(connectPayload), cipherFactory != nullptr,
                       cipherFactory ? cipherFactory->NewCipher(kChannelName) : nullptr, std::move(cursorCallback),
                       std::move(notify), std::move(families), std::move(clock)) {}

// m_CipherMissing records an encrypted session whose factory gave no cipher. The transport is
// still built with the null cipher, but start() refuses to run.
CursorUdpChannel::CursorUdpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                                   bool encrypted, std::shared_ptr<CryptoCipher> cipher,
                                   CursorProcessor::Callback cursorCallback, NotificationCallback notify,
                                   std::set<std::int32_t> families, CursorPacketReceiver::Clock clock)
    : KufpUdpIOChannel(kChannelName, std::move(host), port, std::move(families), kCursorConnectConfig,
                       std::move(connectPayload), cipher),
      CursorChannel(std::move(cursorCallback), std::move(notify)),
      m_Receiver(std::move(clock)),
      m_CipherMissing(encrypted && !cipher) {}

// The check comes before any state change, so a refused channel stays Stopped.
bool CursorUdpChannel::start(uv_loop_s* loop) {
    if (m_CipherMissing) {
        KLOG_ERROR("cursor: no \"Cursor\" cipher for an encrypted session, not starting");
        return false;
    }
    setState(m_OwnState, State::Starting);
    if (!KufpUdpIOChannel::start(loop) || !CursorChannel::start(loop)) {
        stop();
        return false;
    }
    setState(m_OwnState, State::Running);
    return true;
}

bool CursorUdpChannel::stop() {
    const State state = m_OwnState.load();
    if (state == State::Stopping) {
        KLOG_INFO("CursorUdpChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("CursorUdpChannel already stopped");
        return true;
    }
    setState(m_OwnState, State::Stopping);
    // Receiver statistics are printed once, before the transport stops.
    m_Receiver.PrintStats();
    if (!KufpUdpIOChannel::stop() || !CursorChannel::stop()) {
        return false;
    }
    setState(m_OwnState, State::Stopped);
    return true;
}

bool CursorUdpChannel::isRunning() { return KufpUdpIOChannel::isRunning() || CursorChannel::isRunning(); }

Channel::State CursorUdpChannel::getChannelState() {
    return m_OwnState.load() | KufpUdpIOChannel::getChannelState() | CursorChannel::getChannelState();
}

void CursorUdpChannel::OnReceiveError(std::int32_t /*status*/) { Notify(CursorChannelNotification::ReceiveError); }

// Errors for chunks of an older frame are ignored. Any other reconstruction error asks for the
// whole cursor again.
void CursorUdpChannel::OnErrorReconstructingFrame(int code, UdpFrameList& /*frames*/) {
    if (code != UdpPacketReceiver::kOldChunk) {
        AskForNewCursor();
    }
}

// Only the last completed frame is handled; earlier completed frames and the lost list are
// dropped.
void CursorUdpChannel::OnFrameReceived(UdpFrameList& completed, UdpFrameList& /*lost*/) {
    if (completed.empty()) {
        return;
    }
    // Only the newest cursor matters.
    if (const auto* cursor = dynamic_cast<const CursorFrame*>(completed.back().get())) {
        HandleFrame(*cursor);
    }
}
