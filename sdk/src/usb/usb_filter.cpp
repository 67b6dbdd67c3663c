/*
 * Decides whether a USB device may be offered. A forced allow-list of vendor/product pairs wins
 * first, then a fixed forbidden list refuses, then the class of the device's first class entry
 * decides. The vendor-specific class 0xFF defers to the first entry with another class.
 */
#include "usb/usb_filter.h"

#include <array>
#include <utility>

#include "logger/logger.h"

namespace {

using Pair = std::pair<std::uint16_t, std::uint16_t>;

// A product id of 0 matches every product of the vendor.
constexpr std::array<Pair, 23> kForced = {{
    {0x28DE, 0x1102}, {0x05AC, 0x8511}, {0x06A3, 0x075C}, {0x056A, 0},      {0x131D, 0x0159}, {0x1050, 0},
    {0x256C, 0},      {0x1532, 0x0244}, {0x1532, 0x0208}, {0x1532, 0x022B}, {0x1532, 0x0201}, {0x27C6, 0},
    {0x103A, 0},      {0x0CA0, 0},      {0x346E, 0x0002}, {0x346E, 0x0001}, {0x04D8, 0xEE96}, {0x04D8, 0xE6D6},
    {0x04D8, 0xE4E7}, {0x346E, 0x0004}, {0x1209, 0x413C}, {0x1209, 0x4F54}, {0x04D8, 0x5710},
}};

// Bit n set allows device class n, for n from 0 to 14 only; larger codes are never looked up in
// the mask.
constexpr std::uint16_t kAllowedClassMask = 0x49CA;

}  // namespace

// IsAllowedDevice checks this before the forbidden list, so a listed pair is allowed even where
// IsForbiddenDevice would refuse it.
bool IsAllowedForcedDevice(const UsbDevice& device) {
    for (const auto& [vid, pid] : kForced) {
        if (vid == device.vendorId && (pid == 0 || pid == device.productId)) {
            return true;
        }
    }
    return false;
}

// A vendor or product id of 0 is always refused, as is every product of vendor 0x05AC that no
// forced pair matched first.
bool IsForbiddenDevice(const UsbDevice& d) {
    return d.vendorId == 0 || d.productId == 0 || (d.vendorId == 0x06CB && d.productId == 0x00BD) ||
           (d.vendorId == 0x1B1C && d.productId == 0x0C04) || d.vendorId == 0x05AC ||
           (d.vendorId == 0x1038 && d.productId == 0x1384) || (d.vendorId == 0x06CB && d.productId == 0x009B);
}

bool IsAllowedDevice(const UsbDevice& device) {
    if (IsAllowedForcedDevice(device)) {
        return true;
    }
    if (IsForbiddenDevice(device)) {
        KLOG_INFO("Forbidden device {}", UsbDeviceToText(device));
        return false;
    }
    // Only the first class entry decides below, so an empty list cannot be judged and is refused.
    if (device.classList.empty()) {
        KLOG_WARN("Forbidding device with no class '{}'", UsbDeviceToText(device));
        return false;
    }
    return IsAllowedDeviceClass(device, device.classList.front().classCode);
}

bool IsAllowedDeviceClass(const UsbDevice& device, std::uint8_t classCode) {
    if ((classCode <= 14 && (kAllowedClassMask >> classCode) & 1) || classCode == 0xEF) {
        return true;
    }
    // The recursion goes at most one level deep, because IsAllowedInterfaceClass only passes on
    // codes other than 0xFF.
    if (classCode == 0xFF) {
        return IsAllowedInterfaceClass(device);
    }
    KLOG_WARN("Unhandled device class for {}, forbidding it", UsbDeviceToText(device));
    return false;
}

bool IsAllowedInterfaceClass(const UsbDevice& device) {
    for (const UsbInterfaceClass& entry : device.classList) {
        if (entry.classCode != 0xFF) {
            return IsAllowedDeviceClass(device, entry.classCode);
        }
    }
    // A device whose entries are all 0xFF is allowed.
    return true;
}

bool IsNotBootKeyboardOrMouse(const UsbInterfaceClass& entry) {
    return !(entry.classCode == 3 && entry.subClass == 1 && (entry.protocol == 1 || entry.protocol == 2));
}
