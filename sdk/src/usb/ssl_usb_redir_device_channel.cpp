/*
 * Provides the TLS context for usbredir channels and a device channel that carries the usbredir
 * stream over TLS on TCP. start opens the connection and then the wake, and the device is opened
 * only after the TLS handshake succeeds. Decrypted bytes go to the usbredir device base. stop
 * closes the connection, then the host and the wake, reports the device as unforwarded and reports
 * the stop once, with m_Reported shared between stop and onChannelStateChanged.
 */
#include "usb/ssl_usb_redir_device_channel.h"

#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "logger/logger.h"

namespace KestroUSB {

SslContext& UsbRedirTlsContext() {
    // One context per trust setting, kept for the process's life (channels
    // refer to it); KESTRO_VMPROXY_CA_FILE is read at each channel's creation.
    static std::mutex mutex;
    // Contexts are keyed by CA file path and never erased. A returned reference stays valid after
    // later inserts because each context lives behind its own unique_ptr.
    static std::map<std::string, std::unique_ptr<SslContext>> contexts;
    const char* env = std::getenv("KESTRO_VMPROXY_CA_FILE");
    const std::string caFile = env ? env : "";
    // The lock covers both lookup and creation, so channels created at the same time with the same
    // path share one context.
    std::lock_guard lock(mutex);
    auto& context = contexts[caFile];
    if (!context) {
        context = std::make_unique<SslContext>(TLS_client_method(), TlsPeerVerification{caFile, {}});
    }
    return *context;
}

// Bases are built in declaration order, the device base before SslTcpIOChannel, so the device base
// already exists when GetChannelName supplies the transport's name. Both IPv4 and IPv6 addresses
// are allowed.
SslUsbRedirDeviceChannel::SslUsbRedirDeviceChannel(std::string host, std::uint16_t port, std::string pskKey,
                                                   std::uint8_t bus, std::uint8_t address,
                                                   std::weak_ptr<IUsbRedirDeviceCallback> callback,
                                                   NotificationFunction notification,
                                                   IUsbBackend::Handle deviceHandle,
                                                   std::shared_ptr<IUsbBackend> backend,
                                                   std::shared_ptr<IUsbRedirHostFactory> hosts)
    : UsbRedirDeviceChannel(bus, address, std::move(callback), std::move(notification), std::move(backend),
                            std::move(hosts)),
      SslTcpIOChannel(GetChannelName(), std::move(host), port, UsbRedirTlsContext(), std::move(pskKey), "kestro",
                      false, {AF_INET, AF_INET6}),
      m_DeviceHandle(deviceHandle) {}

SslUsbRedirDeviceChannel::~SslUsbRedirDeviceChannel() = default;

Channel::State SslUsbRedirDeviceChannel::getChannelState() {
    // Combines the channel's own state with the TLS transport's using State's operator|.
    return m_State.load() | SslTcpIOChannel::getChannelState();
}

bool SslUsbRedirDeviceChannel::isRunning() {
    return getChannelState() == State::Running && SslTcpIOChannel::isRunning();
}

void SslUsbRedirDeviceChannel::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
    // Reports only when the channel's own stop has finished without reporting, so the report is
    // never doubled.
    if (newState == State::Stopped && !m_Reported && m_State.load() == State::Stopped) {
        m_Reported = true;
        ReportStopped();
    }
}

bool SslUsbRedirDeviceChannel::start(uv_loop_s* loop) {
    KLOG_INFO("Starting device channel: {}@{}", m_Bus, m_Address);
    setState(m_State, State::Starting);
    // Unlike the SPICE wrapper, the transport starts before the wake here, and the wake gets no
    // send function.
    if (!SslTcpIOChannel::start(loop)) {
        stop();
        return false;
    }
    if (!InitNotify(loop, {})) {
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool SslUsbRedirDeviceChannel::stop() {
    const State own = m_State.load();
    // Re-entry during a stop, such as through StopChannel or OnSslError, returns at once. A stop
    // that has already been reported is a no-op.
    if (own == State::Stopping) {
        KLOG_INFO("SslUsbRedirDeviceChannel already stopping");
        return true;
    }
    if (own == State::Stopped && m_Reported) {
        KLOG_INFO("SslUsbRedirDeviceChannel already stopped");
        return true;
    }
    KLOG_INFO("Stopping device channel: {}@{}", m_Bus, m_Address);
    setState(m_State, State::Stopping);
    const bool result = SslTcpIOChannel::stop();
    CloseHostThenNotify();
    ReportUnforwarded();
    setState(m_State, State::Stopped);
    if (!m_Reported) {
        m_Reported = true;
        ReportStopped();
    }
    return result;
}

void SslUsbRedirDeviceChannel::OnConnectFailure(std::int32_t status) {
    KLOG_FATAL(" UsbRedirDeviceChannel::OnConnectFailure {}", status);
}

void SslUsbRedirDeviceChannel::OnSslError(std::int32_t code) {
    KLOG_FATAL(" SslUsbRedirDeviceChannel::OnSslError {}", code);
    // A failed handshake or a broken record ends the device's stream.
    stop();
}

void SslUsbRedirDeviceChannel::OnSslHandshakeSuccess() {
    // The device is opened only after the handshake, and a failure to forward it stops the
    // channel.
    if (!OpenAndForwardDevice(m_DeviceHandle)) {
        stop();
    }
    m_DeviceHandle = nullptr;  // the host owns it now, or it is gone
}

}  // namespace KestroUSB
