#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usb/usb_backend.h"

namespace KestroUSBTest {

// One synthetic device as the backend reports it.
struct FakeUsbDevice {
    std::uint8_t bus = 1;
    std::uint8_t address = 1;
    std::vector<std::uint8_t> ports;
    std::uint8_t speed = 3;
    bool descriptorFails = false;
    KestroUSB::IUsbBackend::DeviceDescriptor descriptor;
    // One entry per configuration; nullopt: unreadable.
    std::vector<std::optional<std::vector<UsbInterfaceClass>>> configs;
    bool openFails = false;
    std::map<std::uint8_t, std::string> strings;  // index -> text; missing: error
};

// The device-access seam over a table of synthetic devices. Tests add and
// remove devices and inject arrivals and departures; the hot-plug callback
// runs on the event thread (whoever is in HandleEvents), as with libusb.
class FakeUsbBackend : public KestroUSB::IUsbBackend {
  public:
    // Adds a device to the table (no hot-plug event).
    void Plug(const FakeUsbDevice& device);
    void Unplug(std::uint8_t bus, std::uint8_t address);
    // Queues a hot-plug event for the event thread.
    void InjectArrival(const FakeUsbDevice& device);
    void InjectDeparture(std::uint8_t bus, std::uint8_t address);
    // The next HandleEvents returns this error once.
    void InjectEventError(int code);

    int opens = 0;
    int openHandles = 0;
    int refs = 0;
    bool listFails = false;
    bool hotplugSupported = true;
    int registerResult = 0;
    int handleEventsCalls = 0;

    int GetDeviceList(std::vector<Device>& out) override;
    void FreeDeviceList(std::vector<Device>& list) override;
    void RefDevice(Device) override;
    void UnrefDevice(Device) override;
    std::uint8_t BusNumber(Device device) override;
    std::uint8_t DeviceAddress(Device device) override;
    std::uint8_t Speed(Device device) override;
    int PortNumbers(Device device, std::uint8_t* ports, int capacity) override;
    int GetDeviceDescriptor(Device device, DeviceDescriptor& out) override;
    int GetConfigInterfaces(Device device, std::uint8_t index, std::vector<UsbInterfaceClass>& out) override;
    int Open(Device device, Handle& out) override;
    void Close(Handle handle) override;
    int GetStringDescriptorAscii(Handle handle, std::uint8_t index, unsigned char* data, int length) override;
    bool HasHotplug() override { return hotplugSupported; }
    int RegisterHotplug(HotplugFunction function, int& handle) override;
    void DeregisterHotplug(int handle) override;
    int HandleEvents(int timeoutSeconds) override;
    void InterruptEvents() override;
    const char* ErrorName(int code) override;

  private:
    struct Event {
        bool arrived;
        std::uint8_t bus;
        std::uint8_t address;
        int error;
    };
    FakeUsbDevice* Find(Device device);

    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::deque<std::unique_ptr<FakeUsbDevice>> m_Devices;
    std::vector<std::unique_ptr<FakeUsbDevice>> m_Gone;  // kept until the end: pointers stay valid
    std::deque<Event> m_Events;
    HotplugFunction m_Hotplug;
    bool m_Interrupted = false;
};

// A device record's usual synthetic device: vendor/product and one
// configuration with the given interfaces.
FakeUsbDevice MakeFakeDevice(std::uint8_t bus, std::uint8_t address, std::uint16_t vid, std::uint16_t pid,
                             std::vector<UsbInterfaceClass> interfaces);

}  // namespace KestroUSBTest
