#pragma once

#include "database/database.h"
#include "usb/usb_backend.h"
#include "usb/usb_device.h"

namespace KestroUSB::UsbUtils {

// Builds the record of `device`; a key > 0 imposes bus (key >> 8) and
// address (key & 0xFF). Names come from `database`. Engine thread.
UsbDevice ToUsbDevice(IUsbBackend& backend, Database& database, IUsbBackend::Device device, int key);

// Fills the device's names from its own string descriptors, saving them per
// model; a device that cannot be opened gets the model's saved strings.
// True when at least one name is known. Engine thread.
bool OpenDeviceToCompleteUsbDeviceInfos(IUsbBackend& backend, Database& database, IUsbBackend::Device device,
                                        UsbDevice& record);

// The device at bus/address with a new reference (UnrefDevice it), or null.
IUsbBackend::Device FindUsbDeviceByBusAddr(IUsbBackend& backend, std::uint8_t bus, std::uint8_t address);

}  // namespace KestroUSB::UsbUtils
