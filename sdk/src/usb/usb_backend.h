#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usb/usb_device.h"

namespace KestroUSB {

// The device-access seam: the libusb calls the daemon makes to list, read,
// open and watch devices and to run libusb's event handling. The daemon uses
// the libusb backend; tests use a table of synthetic devices.
//
// Devices and handles are opaque pointers owned by the backend. Threads:
// HandleEvents and the hot-plug callback run on the event thread
// ("LibusbPollChan"); everything else runs on the engine thread.
class IUsbBackend {
  public:
    using Device = void*;
    using Handle = void*;
    // (arrived: true, left: false, bus, address); called on the event thread.
    using HotplugFunction = std::function<void(bool arrived, std::uint8_t bus, std::uint8_t address)>;

    struct DeviceDescriptor {
        std::uint16_t bcdUSB = 0;
        std::uint8_t deviceClass = 0;
        std::uint8_t deviceSubClass = 0;
        std::uint8_t deviceProtocol = 0;
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::uint8_t iManufacturer = 0;
        std::uint8_t iProduct = 0;
        std::uint8_t iSerialNumber = 0;
        std::uint8_t numConfigurations = 0;
    };

    virtual ~IUsbBackend() = default;

    // The devices, each with a reference that FreeDeviceList drops; a
    // negative libusb error when they cannot be listed.
    virtual int GetDeviceList(std::vector<Device>& out) = 0;
    virtual void FreeDeviceList(std::vector<Device>& list) = 0;
    virtual void RefDevice(Device device) = 0;
    virtual void UnrefDevice(Device device) = 0;

    virtual std::uint8_t BusNumber(Device device) = 0;
    virtual std::uint8_t DeviceAddress(Device device) = 0;
    virtual std::uint8_t Speed(Device device) = 0;
    // Port chain from the root; a negative error.
    virtual int PortNumbers(Device device, std::uint8_t* ports, int capacity) = 0;
    virtual int GetDeviceDescriptor(Device device, DeviceDescriptor& out) = 0;
    // The interface triples of configuration `index`, every alternate setting
    // of every interface in order; a negative error when unreadable.
    virtual int GetConfigInterfaces(Device device, std::uint8_t index, std::vector<UsbInterfaceClass>& out) = 0;

    virtual int Open(Device device, Handle& out) = 0;
    virtual void Close(Handle handle) = 0;
    // ASCII string descriptor: its length or a negative error.
    virtual int GetStringDescriptorAscii(Handle handle, std::uint8_t index, unsigned char* data, int length) = 0;

    virtual bool HasHotplug() = 0;
    // 0 on success.
    virtual int RegisterHotplug(HotplugFunction function, int& handle) = 0;
    virtual void DeregisterHotplug(int handle) = 0;

    // One bounded wait for events; 0, or a negative libusb error.
    virtual int HandleEvents(int timeoutSeconds) = 0;
    // Makes a pending HandleEvents return.
    virtual void InterruptEvents() = 0;

    virtual const char* ErrorName(int code) = 0;
};

// The backend over the process's libusb context (UsbContextHolder).
std::shared_ptr<IUsbBackend> LibusbBackend();

}  // namespace KestroUSB
