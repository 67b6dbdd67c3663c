#pragma once

#include "usb/usb_device.h"

// Which devices the daemon offers for forwarding. Pure functions; any thread.
bool IsAllowedForcedDevice(const UsbDevice& device);
bool IsAllowedDevice(const UsbDevice& device);
bool IsAllowedDeviceClass(const UsbDevice& device, std::uint8_t classCode);
bool IsAllowedInterfaceClass(const UsbDevice& device);
bool IsForbiddenDevice(const UsbDevice& device);
// False for a boot keyboard (3, 1, 1) or boot mouse (3, 1, 2).
bool IsNotBootKeyboardOrMouse(const UsbInterfaceClass& entry);
