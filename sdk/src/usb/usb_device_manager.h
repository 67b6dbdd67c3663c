#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base_engine.h"
#include "logger/secret.h"
#include "usb/usb_device_forwarder.h"
#include "usb/usb_device_manager_interface.h"
#include "usb/usb_device_provider.h"
#include "settings/setting_records.h"
#include "vmproxy/vm_proxy_http_channel.h"

namespace KestroUSB {

// Queues `task` on the engine after `delay` (at once when called there with
// no delay); false when the queue does not run, the task then never runs.
using PostFunction = std::function<bool(const char* name, std::function<void()> task, std::chrono::microseconds delay)>;
using PurgeFunction = std::function<void()>;

// What a forwarder is made from, once the VM proxy created the client.
struct ForwarderContext {
    Kestro::VmProvider provider = Kestro::VmProvider::Legacy;
    std::weak_ptr<IUsbDeviceProvider> deviceProvider;
    std::weak_ptr<BaseEngine> engine;
    PostFunction post;
    std::weak_ptr<Kestro::VmProxyHttpChannel> vmProxy;
    std::string host;
    Kestro::SecretString tlsKey;
    Kestro::SecretString spiceUrl;
    // SPICE: the main channel received its list of channels / stopped.
    std::function<void()> onChannelsListReceived;
    std::function<void()> onMainChannelStopped;
};
// Makes the forwarder for a connection; null when that kind of forwarding is
// not available (the manager then connects without one).
using ForwarderFactory = std::function<std::shared_ptr<IUsbDeviceForwarder>(const ForwarderContext&)>;

// The centre of the daemon: the VM proxy session of kind "usb", the
// forwarder, device events and the saved devices.
//
// Threads: every operation runs on the engine thread (the control server's
// calls, the posted tasks) except Stop, which may come from any thread and
// posts its work; the provider's, forwarder's and VM proxy's callbacks may
// come from any thread and only post.
class UsbDeviceManager : public IUsbDeviceManager,
                         public IUsbDeviceProviderObserver,
                         public IUsbDeviceForwarderCallback,
                         public std::enable_shared_from_this<UsbDeviceManager> {
  public:
    enum class State : std::int32_t {
        Uninitialized = 0,
        Disconnected = 1,
        Connecting = 2,
        Connected = 3,
        Disconnecting = 4,
        Stopped = 5,
    };

    // Restarts wait n² seconds + 1 ms after the n-th failure in a row, at
    // most this long.
    static constexpr std::chrono::seconds kMaxRestartDelay{60};
    // A client removal the VM proxy does not answer within this is taken as
    // failed, so that a stop always completes.
    static constexpr std::chrono::seconds kRemoveClientLimit{5};
    static constexpr std::chrono::microseconds kAutoForwardStep{150000};

    UsbDeviceManager(std::weak_ptr<IUsbDeviceProvider> provider, std::weak_ptr<BaseEngine> engine, PostFunction post,
                     PurgeFunction purge, ForwarderFactory forwarderFactory = {});
    ~UsbDeviceManager() override;

    // IUsbDeviceManager
    void Init() override;
    void Stop() override;
    bool Connect(std::string_view vmProvider, std::string_view vmProxyUrl, std::string_view messagingUrl,
                 std::string_view token) override;
    bool Disconnect() override;
    bool ForwardDevice(int deviceId, const std::chrono::microseconds& delay) override;
    bool UnforwardDevice(int deviceId) override;
    bool GetDevices(std::vector<DeviceEntry>& devices) override;
    bool SyncDeviceList() override;
    void AddCallback(std::weak_ptr<IUsbManagerCallback> callback) override;
    void RemoveCallback(std::weak_ptr<IUsbManagerCallback> callback) override;
    bool IsAllowedForcedDevice(const UsbDevice& device) override;

    // IUsbDeviceProviderObserver
    void onDeviceAdded(const UsbDevice& device) override;
    void onDeviceRemoved(const UsbDevice& device) override;
    bool ForwardDevice(int deviceId) override;
    void onPermissionDenied(int deviceId) override;

    // IUsbDeviceForwarderCallback
    void onDeviceForwarded(int deviceId) override;
    void onDeviceUnforwarded(int deviceId) override;
    void onDeviceForwardError(int deviceId, int errorCode) override;

    State GetState() const { return m_State.load(); }
    // The delay of the next restart.
    std::chrono::milliseconds RestartDelay() const;

    // Saved devices (engine thread).
    void AddDeviceToAutoForwardedList(int deviceId);
    void RemoveDeviceFromAutoForwardedList(int deviceId);
    bool _RemoveDeviceFromAutoForwardedList(const UsbDevice& device, std::vector<SavedUsbDevice>& list);
    void GetAndForwardSavedUsbDevices();

  private:
    enum class DeviceEvent { Arrived, Left, Forwarded, ForwardError, Unforwarded };

    bool Post(const char* name, std::function<void(UsbDeviceManager&)> task,
              std::chrono::microseconds delay = std::chrono::microseconds(0));
    void ChangeState(State next, DisconnectReason reason);
    void NotifyCallbacks(DeviceEvent kind, const UsbDevice& device);

    void AsyncVmpConnect(std::chrono::microseconds delay);
    bool VmpConnect(const std::string& vmProvider, const std::string& vmProxyUrl, const std::string& messagingUrl,
                    const Kestro::SecretString& token);
    void onVmpNotificationChanged(Kestro::VmProxyNotification notification);
    void OnVmProxyOpen();
    void OnVmProxyClientCreated(int code, const std::string& clientId, const Kestro::SecretString& key,
                                const Kestro::SecretString& spiceUrl);
    void AsyncVmpDisconnect(DisconnectReason reason);
    bool VmpDisconnect(DisconnectReason reason);
    void RemoveClientAndDestroyVmProxy(DisconnectReason reason);
    void OnRemoveVmProxyClient(DisconnectReason reason, std::uint64_t removal);
    void DestroyVmProxy();
    void OnVmProxyClose();
    void StopOnEngine();

    bool _ForwardDevice(int deviceId);
    bool _UnforwardDevice(int deviceId);
    void _onDeviceRemoved(const UsbDevice& device);
    void NotifyForwardResult(int deviceId, DeviceEvent kind);

    std::weak_ptr<IUsbDeviceProvider> m_DeviceProvider;
    std::shared_ptr<IUsbDeviceForwarder> m_Forwarder;
    std::weak_ptr<BaseEngine> m_Engine;
    PostFunction m_PostCall;
    PurgeFunction m_PurgeCalls;
    ForwarderFactory m_ForwarderFactory;
    std::shared_ptr<Kestro::VmProxyHttpChannel> m_VmProxyChannel;
    std::string m_VmProviderName;
    std::string m_VmProxyUrl;
    std::string m_MessagingUrl;
    Kestro::SecretString m_Token;
    std::string m_ClientId;
    Kestro::VmProvider m_VmProvider = Kestro::VmProvider::Legacy;
    Kestro::VmProxyNotification m_LastNotification = static_cast<Kestro::VmProxyNotification>(0);
    std::vector<std::weak_ptr<IUsbManagerCallback>> m_Callbacks;
    std::atomic<State> m_State{State::Uninitialized};
    std::atomic<bool> m_AutoReconnect{false};
    std::atomic<bool> m_StopRequested{false};
    int m_RestartCount = 0;
    // The client removal under way; a late answer to an earlier one, or the
    // time limit after the answer, finds another number and does nothing.
    std::uint64_t m_Removal = 0;
    bool m_RemovalPending = false;
};

// n² seconds + 1 ms after n failures in a row, capped at kMaxRestartDelay.
std::chrono::milliseconds UsbRestartDelay(int failures);

}  // namespace KestroUSB
