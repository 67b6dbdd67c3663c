#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "network/spice_channel.h"
#include "usb/usb_redir_device_channel.h"

namespace KestroUSB {

// One forwarded device over a SPICE usbredir channel: the channel's data
// messages carry the device's usbredir stream. The device is opened once the
// SPICE link is ready; the usbredir host is closed before the wake handle
// when the channel stops. Runs on the SPICE main channel's "SpiceMain"
// engine thread; the host's hooks run on the libusb event thread.
class SpiceUsbRedirChannelWrapper : public SpiceUsbRedirChannel, public UsbRedirDeviceChannel {
  public:
    SpiceUsbRedirChannelWrapper(const Kestro::SecretString& url, Kestro::SecretString ticket,
                                std::uint32_t connectionId, std::uint8_t channelId, std::uint8_t bus,
                                std::uint8_t address, std::weak_ptr<IUsbRedirDeviceCallback> callback,
                                NotificationFunction notification, IUsbBackend::Handle deviceHandle,
                                SslContext& context, std::shared_ptr<IUsbBackend> backend = LibusbBackend(),
                                std::shared_ptr<IUsbRedirHostFactory> hosts = LibusbRedirHostFactory());
    ~SpiceUsbRedirChannelWrapper() override;

    bool IsConnected() override { return SpiceUsbRedirChannel::IsConnected(); }
    // The transport's own sends (the WebSocket upgrade and frames); usbredir
    // bytes go through sendUsbRedirData.
    bool Send(const std::uint8_t* data, std::uint32_t length) override {
        return SpiceUsbRedirChannel::Send(data, length);
    }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        return SpiceUsbRedirChannel::TrySend(data, length);
    }
    void OnDataReceived(std::uint8_t* data, std::size_t length) override {
        SpiceUsbRedirChannel::OnDataReceived(data, length);
    }
    void OnReceiveError(std::int32_t status) override { UsbRedirDeviceChannel::OnReceiveError(status); }
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;

  protected:
    void onChannelReady() override;
    void StopChannel() override { stop(); }

  private:
    std::atomic<State> m_State{State::Stopped};
    IUsbBackend::Handle m_DeviceHandle;
    bool m_Reported = false;
};

}  // namespace KestroUSB
