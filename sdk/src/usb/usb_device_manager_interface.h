#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "usb/usb_device.h"

// What the control server and the application need of the USB device
// manager and its report interface. The device manager
// implements IUsbDeviceManager; the control server and the application only
// see this interface.

namespace KestroUSB {

enum class DisconnectReason : std::int32_t {
    Unknown = 0,
    UserInitiated = 1,
    VmProxyGetOut = 2,
    VmProxySslError = 3,
    VmProxySSEConnectionFailed = 4,
    VmProxyTokenExpiration = 5,
    VmProxyServerDown = 6,
    NetworkError = 7,
    BSOD = 8,
    SpiceMainChannelError = 9,
};

// What the manager reports, on the engine thread (OnStopped possibly on the
// thread that asked it to stop).
class IUsbManagerCallback {
  public:
    virtual void OnStopped() = 0;
    virtual void OnConnecting() = 0;
    virtual void OnConnected() = 0;
    virtual void OnDisconnecting() = 0;
    virtual void OnDisconnected(DisconnectReason reason) = 0;
    virtual void OnDeviceArrived(const UsbDevice& device) = 0;
    virtual void OnDeviceLeft(const UsbDevice& device) = 0;
    virtual void OnDeviceForwarded(const UsbDevice& device) = 0;
    virtual void OnDeviceUnforwarded(const UsbDevice& device) = 0;
    virtual ~IUsbManagerCallback() = default;
};

class SimpleUsbManagerCallback : public IUsbManagerCallback {
  public:
    void OnStopped() override {}
    void OnConnecting() override {}
    void OnConnected() override {}
    void OnDisconnecting() override {}
    void OnDisconnected(DisconnectReason) override {}
    void OnDeviceArrived(const UsbDevice&) override {}
    void OnDeviceLeft(const UsbDevice&) override {}
    void OnDeviceForwarded(const UsbDevice&) override {}
    void OnDeviceUnforwarded(const UsbDevice&) override {}
};

struct DeviceEntry {
    int id = 0;
    UsbDevice device;
    bool forwarded = false;
};

// The device manager's operations. Engine thread, except Stop (any thread).
class IUsbDeviceManager {
  public:
    virtual ~IUsbDeviceManager() = default;
    virtual void Init() = 0;
    // Disconnects when connected or connecting, then reports OnStopped.
    virtual void Stop() = 0;
    virtual bool Connect(std::string_view vmProvider, std::string_view vmProxyUrl, std::string_view messagingUrl,
                         std::string_view token) = 0;
    virtual bool Disconnect() = 0;
    virtual bool ForwardDevice(int deviceId, const std::chrono::microseconds& delay) = 0;
    virtual bool UnforwardDevice(int deviceId) = 0;
    virtual bool GetDevices(std::vector<DeviceEntry>& devices) = 0;
    virtual bool SyncDeviceList() = 0;
    virtual void AddCallback(std::weak_ptr<IUsbManagerCallback> callback) = 0;
    virtual void RemoveCallback(std::weak_ptr<IUsbManagerCallback> callback) = 0;
    // Whether the device's vendor and product may be forwarded by force.
    virtual bool IsAllowedForcedDevice(const UsbDevice& device) = 0;
};

}  // namespace KestroUSB
