#pragma once

#include <atomic>
#include <string>

#include "network/ssl_context.h"
#include "network/ssl_tcp_io_channel.h"
#include "usb/usb_redir_device_channel.h"

namespace KestroUSB {

// The trust for a usbredir server that shows a certificate instead of using
// the key: KESTRO_VMPROXY_CA_FILE, else the system store. Any thread.
SslContext& UsbRedirTlsContext();

// A forwarded device over TLS on TCP to the port the VM proxy assigned,
// authenticated with the client's pre-shared key (identity "kestro"). The
// cipher list leaves out the TLS 1.2 PSK suites, so the key is used over TLS
// 1.3. TLS errors and host failures stop the channel. Engine thread.
class SslUsbRedirDeviceChannel : public UsbRedirDeviceChannel, public SslTcpIOChannel {
  public:
    SslUsbRedirDeviceChannel(std::string host, std::uint16_t port, std::string pskKey, std::uint8_t bus,
                             std::uint8_t address, std::weak_ptr<IUsbRedirDeviceCallback> callback,
                             NotificationFunction notification, IUsbBackend::Handle deviceHandle,
                             std::shared_ptr<IUsbBackend> backend = LibusbBackend(),
                             std::shared_ptr<IUsbRedirHostFactory> hosts = LibusbRedirHostFactory());
    ~SslUsbRedirDeviceChannel() override;

    bool IsConnected() override { return SslTcpIOChannel::IsConnected(); }
    bool Send(const std::uint8_t* data, std::uint32_t length) override { return SslTcpIOChannel::Send(data, length); }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        return SslTcpIOChannel::TrySend(data, length);
    }
    void OnDataReceived(std::uint8_t* data, std::size_t length) override {
        SslTcpIOChannel::OnDataReceived(data, length);
    }
    void OnReceiveError(std::int32_t status) override { UsbRedirDeviceChannel::OnReceiveError(status); }
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnConnectFailure(std::int32_t status) override;
    void OnSslError(std::int32_t code) override;
    void OnSslHandshakeSuccess() override;

  protected:
    void OnDecryptedData(const std::uint8_t* data, std::size_t size) override { OnDataReceived2(data, size); }
    void StopChannel() override { stop(); }

  private:
    std::atomic<State> m_State{State::Stopped};
    IUsbBackend::Handle m_DeviceHandle;
    bool m_Reported = false;
};

}  // namespace KestroUSB
