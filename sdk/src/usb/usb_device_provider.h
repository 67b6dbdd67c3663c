#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "database/database.h"
#include "usb/usb_backend.h"
#include "usb/usb_device.h"
#include "usb/usb_hotplug_channel.h"

// What the device provider tells its observers (the device manager). Called
// with the provider's lock held, on the engine thread: must not block.
class IUsbDeviceProviderObserver {
  public:
    virtual ~IUsbDeviceProviderObserver() = default;
    virtual void onDeviceAdded(const UsbDevice& device) = 0;
    virtual void onDeviceRemoved(const UsbDevice& device) = 0;
    virtual bool ForwardDevice(int deviceId) = 0;
    virtual void onPermissionDenied(int deviceId) = 0;
};

// The plugged devices, by device key. Every operation takes the provider's
// lock; any thread.
class IUsbDeviceProvider {
  public:
    virtual ~IUsbDeviceProvider() = default;
    virtual bool init(bool filterEnabled) = 0;
    virtual std::unordered_map<int, UsbDevice> getDevices() = 0;
    virtual void refreshDevices() = 0;
    // Throws std::out_of_range for a key not held.
    virtual UsbDevice getDevice(int key) = 0;
    virtual bool findDevice(int key) = 0;
    virtual bool isDeviceFilteredOut(int key) = 0;
    virtual void addObserver(std::shared_ptr<IUsbDeviceProviderObserver> observer) = 0;
    virtual void removeObserver(std::shared_ptr<IUsbDeviceProviderObserver> observer) = 0;
    // Whether the provider needs the user's permission to open devices; the
    // desktop provider never does.
    virtual bool needsPermission() = 0;
};

namespace KestroUSB {

// The provider over libusb (through the device-access seam): enumerates on
// request, follows hot-plug events, filters when asked.
class DesktopUsbDeviceProvider : public IUsbDeviceProvider,
                                 public IUsbHotplugCallback,
                                 public std::enable_shared_from_this<DesktopUsbDeviceProvider> {
  public:
    explicit DesktopUsbDeviceProvider(std::weak_ptr<UsbHotplugChannel> channel,
                                      std::shared_ptr<IUsbBackend> backend = LibusbBackend(),
                                      Database* database = nullptr);

    bool init(bool filterEnabled) override;
    std::unordered_map<int, UsbDevice> getDevices() override;
    void refreshDevices() override;
    UsbDevice getDevice(int key) override;
    bool findDevice(int key) override;
    bool isDeviceFilteredOut(int key) override;
    void addObserver(std::shared_ptr<IUsbDeviceProviderObserver> observer) override;
    void removeObserver(std::shared_ptr<IUsbDeviceProviderObserver> observer) override;
    bool needsPermission() override { return false; }

    void OnHotplugDeviceArrived(std::uint8_t bus, std::uint8_t address) override;
    void OnHotplugDeviceLeft(std::uint8_t bus, std::uint8_t address) override;

  private:
    int createUsbDevice(IUsbBackend::Device device);

    std::weak_ptr<UsbHotplugChannel> m_Channel;
    std::shared_ptr<IUsbBackend> m_Backend;
    Database& m_Database;
    bool m_FilterEnabled = false;
    std::vector<std::shared_ptr<IUsbDeviceProviderObserver>> m_Observers;
    std::unordered_map<int, UsbDevice> m_Devices;
    std::set<int> m_FilteredOut;
    std::recursive_mutex m_Mutex;
};

std::shared_ptr<IUsbDeviceProvider> CreateUsbDeviceProvider(std::weak_ptr<UsbHotplugChannel> channel);

}  // namespace KestroUSB
