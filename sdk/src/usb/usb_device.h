#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The value record of one plugged USB device, and the device key by which
// every part of the daemon names a device. Plain values; any thread.

// One (class, subclass, protocol) triple of an interface, or of the device
// descriptor when no interface gives one.
struct UsbInterfaceClass {
    std::uint8_t classCode = 0;
    std::uint8_t subClass = 0;
    std::uint8_t protocol = 0;
    bool operator==(const UsbInterfaceClass&) const = default;
};

// libusb's speed codes.
enum class UsbSpeed : std::uint8_t { Unknown = 0, Low = 1, Full = 2, High = 3, Super = 4, SuperPlus = 5 };

struct UsbDevice {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    // Port numbers from the root hub down, one per byte, root port lowest.
    std::uint64_t portChain = 0;
    std::uint16_t spec = 0;  // bcdUSB
    std::vector<UsbInterfaceClass> classList;
    std::uint8_t speed = 0;
    std::uint16_t productId = 0;
    std::string productName;  // from the device database
    std::uint16_t vendorId = 0;
    std::string vendorName;  // from the device database
    std::string deviceName;  // the device's strings, or the saved ones
    std::string manufacturer;
    std::string serial;

    void setDeviceName(std::string value) { deviceName = std::move(value); }
    void setManufacturer(std::string value) { manufacturer = std::move(value); }
    void setSerial(std::string value) { serial = std::move(value); }
};

// The device key: bus * 256 + address.
inline int MakeUsbDeviceId(int bus, int address) {
    return bus * 256 + address;
}

const char* UsbSpeedName(std::uint8_t speed);
const char* UsbClassName(std::uint8_t classCode);
const char* UsbSubClassName(std::uint8_t classCode, std::uint8_t subClass);

// The one-line form every log line about a device uses.
std::string UsbDeviceToText(const UsbDevice& device);
std::ostream& operator<<(std::ostream& out, const UsbDevice& device);
