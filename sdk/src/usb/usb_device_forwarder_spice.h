#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "network/spice_channel.h"
#include "usb/usb_device.h"
#include "usb/usb_device_forwarder.h"
#include "usb/usb_device_manager.h"
#include "usb/usb_device_provider.h"
#include "usb/usb_redir_device_channel.h"

namespace KestroUSB {

// The trust for the SPICE WebSockets: the CA file named by
// KESTRO_SPICE_CA_FILE, else the system store; the URL's host is always
// checked. Any thread.
SslContext& SpiceTlsContext();

// Forwards devices over SPICE: each device takes a free usbredir slot of the
// SPICE main channel and travels on its own usbredir channel, which runs on
// the main channel's "SpiceMain" engine. No VM proxy request is made per
// device.
//
// Threads: every operation, the device table, the slots and the callbacks
// belong to the daemon's engine thread; what a device channel reports from
// the "SpiceMain" thread is posted there. A channel that ends frees only its
// own slot and table entry, never those another device took since.
class SpiceUsbDeviceForwarder : public IUsbDeviceForwarder,
                                public IUsbRedirDeviceCallback,
                                public std::enable_shared_from_this<SpiceUsbDeviceForwarder> {
  public:
    // Reported for a device whose channel ended without being unforwarded
    // (libuv's end of file).
    static constexpr int kChannelEndedError = -4095;

    // Builds the channel of one device on slot `channelId` (tests give fakes).
    using ChannelFactory = std::function<std::shared_ptr<Channel>(
        SpiceMainChannel& main, std::uint8_t channelId, const UsbDevice& device,
        std::weak_ptr<IUsbRedirDeviceCallback> callback,
        UsbRedirDeviceChannel::NotificationFunction notification)>;

    SpiceUsbDeviceForwarder(std::weak_ptr<IUsbDeviceProvider> provider, std::weak_ptr<BaseEngine> engine,
                            PostFunction post, std::shared_ptr<SpiceMainChannel> mainChannel,
                            ChannelFactory channels = {});

    // Adds the main channel to the daemon's engine.
    void start() override;
    // Removes the main channel from the daemon's engine and lets it go.
    void stop() override;
    bool forwardDevice(int deviceId) override;
    // The completion runs before these return; the engine is not used.
    bool unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engine,
                         std::function<void(bool)> completion) override;
    bool unforwardAllDevices(std::weak_ptr<BaseEngine> engine, std::function<void()> completion) override;
    bool unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engine) override;
    bool isDeviceForwarded(int deviceId) override;
    void addCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) override;
    void removeCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) override;

    // From a device channel (any thread): posted to the engine.
    void onRedirDeviceForwarded(int deviceId) override;
    void onRedirDeviceError(int deviceId, int errorCode) override;
    void onRedirDeviceUnforwarded(int deviceId) override;

  private:
    struct DeviceChannel {
        std::uint8_t channelId = 0;
        const Channel* channel = nullptr;  // identity only
    };
    // Engine thread: a device channel came to rest stopped.
    void onChannelStopped(int deviceId, std::uint8_t channelId, const Channel* channel);
    void post(const char* name, std::function<void(SpiceUsbDeviceForwarder&)> task);
    template <typename F>
    void Notify(F&& call);

    std::weak_ptr<IUsbDeviceProvider> m_DeviceProvider;
    std::weak_ptr<BaseEngine> m_Engine;
    PostFunction m_Post;
    std::shared_ptr<SpiceMainChannel> m_MainChannel;
    ChannelFactory m_Channels;
    std::map<int, DeviceChannel> m_DeviceChannels;
    std::vector<std::weak_ptr<IUsbDeviceForwarderCallback>> m_Callbacks;
};

}  // namespace KestroUSB
