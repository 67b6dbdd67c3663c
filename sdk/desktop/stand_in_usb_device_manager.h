#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "client/usb_device_manager_interface.h"

namespace KestroUSB {

// The device manager of this build until the libusb device manager joins it:
// no device, no forwarding, no VM proxy connection; it starts, answers the
// control server's questions with an empty list and stops on request. Stop
// reports OnStopped on the calling thread; the rest runs on the engine thread.
class StandInUsbDeviceManager : public IUsbDeviceManager {
  public:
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

  private:
    std::mutex m_Mutex;
    std::vector<std::weak_ptr<IUsbManagerCallback>> m_Callbacks;
    std::atomic<bool> m_Stopped{false};
};

}  // namespace KestroUSB
