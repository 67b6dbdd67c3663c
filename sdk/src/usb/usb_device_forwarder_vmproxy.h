#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "logger/secret.h"
#include "usb/usb_device_forwarder.h"
#include "usb/usb_device_manager.h"
#include "usb/usb_device_provider.h"
#include "usb/usb_redir_device_channel.h"
#include "vmproxy/vm_proxy_http_channel.h"

namespace KestroUSB {

// The controller kind asked of the VM proxy for a device of this bcdUSB and
// speed.
Kestro::UsbredirProtocol UsbredirProtocolForDevice(std::uint16_t spec, std::uint8_t speed);

struct RedirSession {
    int deviceId = 0;
    std::string vmProxyDeviceId;
    std::shared_ptr<UsbDevice> device;
    Kestro::UsbredirProtocol protocol = Kestro::UsbredirProtocol::Uhci;
    std::shared_ptr<UsbRedirDeviceChannel> channel;
    bool unforwarding = false;
};

// Forwards devices through the VM proxy: an attach request gives a port on
// the VM proxy's host, and one TLS usbredir channel per device carries the
// device there. Engine thread (the VM proxy's answers are posted there);
// isDeviceForwarded any thread.
class UsbDeviceForwarder : public IUsbDeviceForwarder,
                           public IUsbRedirDeviceCallback,
                           public std::enable_shared_from_this<UsbDeviceForwarder> {
  public:
    // An attach the VM proxy does not answer within this is given up, so the
    // device can be forwarded again.
    static constexpr std::chrono::seconds kAttachLimit{10};

    using ChannelFactory = std::function<std::shared_ptr<UsbRedirDeviceChannel>(
        const std::string& host, std::uint16_t port, const Kestro::SecretString& key, std::uint8_t bus,
        std::uint8_t address, std::weak_ptr<IUsbRedirDeviceCallback> callback,
        std::function<void(UsbRedirDeviceNotification)> notification)>;

    UsbDeviceForwarder(std::weak_ptr<IUsbDeviceProvider> provider, std::weak_ptr<BaseEngine> engine, PostFunction post,
                       std::weak_ptr<Kestro::VmProxyHttpChannel> vmProxy, std::string host,
                       Kestro::SecretString tlsKey, ChannelFactory channels = {});

    void start() override {}
    void stop() override {}
    bool forwardDevice(int deviceId) override;
    bool unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engine,
                         std::function<void(bool)> completion) override;
    bool unforwardAllDevices(std::weak_ptr<BaseEngine> engine, std::function<void()> completion) override;
    bool unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engine) override;
    bool isDeviceForwarded(int deviceId) override;
    void addCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) override;
    void removeCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) override;

    void onRedirDeviceForwarded(int deviceId) override;
    void onRedirDeviceError(int deviceId, int errorCode) override;
    void onRedirDeviceUnforwarded(int deviceId) override;

    void onVmpNotificationChanged(int code);
    // Engine thread, before forwarding: the attach limit (tests shorten it).
    void SetAttachLimit(std::chrono::microseconds limit) { m_AttachLimit = limit; }
    void onAddUsbDevice(int deviceId, int code, int port, const std::string& vmProxyDeviceId);

  private:
    void Detach(const std::shared_ptr<RedirSession>& session, bool ok, std::function<void(bool)> completion,
                const std::string& description);
    void DetachAll(std::function<void()> completion);
    void Erase(int deviceId, const std::shared_ptr<RedirSession>& only = nullptr);
    template <typename F>
    void Notify(F&& call);

    std::vector<std::weak_ptr<IUsbDeviceForwarderCallback>> m_Callbacks;
    std::unordered_map<int, std::shared_ptr<RedirSession>> m_RedirSessions;
    mutable std::shared_mutex m_RedirSessionsMutex;
    std::weak_ptr<IUsbDeviceProvider> m_DeviceProvider;
    std::weak_ptr<BaseEngine> m_Engine;
    PostFunction m_PostCall;
    std::weak_ptr<Kestro::VmProxyHttpChannel> m_VmProxyChannel;
    std::atomic<bool> m_VmProxyAvailable{false};
    std::string m_Host;
    Kestro::SecretString m_TlsKey;
    ChannelFactory m_Channels;
    std::chrono::microseconds m_AttachLimit = kAttachLimit;
};

// The daemon's forwarders: the VM-proxy forwarder for every provider but
// OpenStack, which forwards over SPICE (null without a SPICE address).
std::shared_ptr<IUsbDeviceForwarder> MakeDeviceForwarder(const ForwarderContext& context);

}  // namespace KestroUSB
