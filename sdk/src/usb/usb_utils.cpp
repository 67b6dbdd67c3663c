/*
 * Builds and completes device records through the IUsbBackend seam and the Database. ToUsbDevice
 * reads what the backend reports without opening the device. OpenDeviceToCompleteUsbDeviceInfos
 * then opens the device for its string descriptors and stores them per vendor/product; when the
 * device cannot be opened, it uses the stored strings instead. FindUsbDeviceByBusAddr looks a
 * device up in a fresh device list. Backend errors are logged and leave fields empty rather than
 * aborting the record.
 */
#include "usb/usb_utils.h"

#include <cstring>

#include "logger/logger.h"

namespace KestroUSB::UsbUtils {

UsbDevice ToUsbDevice(IUsbBackend& backend, Database& database, IUsbBackend::Device device, int key) {
    UsbDevice record;
    record.bus = backend.BusNumber(device);
    record.address = backend.DeviceAddress(device);
    // Example: key 0x0305 gives bus 3 and address 5. Bits above the low 16 are dropped by the
    // casts.
    if (key > 0) {
        record.bus = static_cast<std::uint8_t>(key >> 8);
        record.address = static_cast<std::uint8_t>(key & 0xFF);
        KLOG_WARN("Override bus/address {}-{} with deviceId {}", record.bus, record.address, key);
    }
    record.speed = backend.Speed(device);
    std::uint8_t ports[8] = {};
    // At most 8 port numbers are read. A negative n (error) makes the loop below run zero times,
    // giving chain 0.
    const int n = backend.PortNumbers(device, ports, 8);
    std::uint64_t chain = 0;
    // Packs one byte per hop, first hop in the lowest byte: ports {1, 4, 2} give 0x020401. Eight
    // hops fill the 64 bits exactly.
    for (int i = 0; i < n && i < 8; ++i) {
        chain |= static_cast<std::uint64_t>(ports[i]) << (8 * i);
    }
    record.portChain = chain;
    IUsbBackend::DeviceDescriptor desc;
    // On failure the descriptor is zeroed, so spec, ids and the configuration count become 0 and
    // no configuration is walked.
    if (backend.GetDeviceDescriptor(device, desc) != 0) {
        KLOG_ERROR("Failed to query device descriptor... bus: {}, addr: {}", record.bus, record.address);
        desc = {};
    }
    record.spec = desc.bcdUSB;
    record.vendorId = desc.vendorId;
    record.productId = desc.productId;
    // Interface classes of every configuration are appended in order. A configuration that cannot
    // be read is skipped, not fatal.
    for (std::uint8_t c = 0; c < desc.numConfigurations; ++c) {
        std::vector<UsbInterfaceClass> classes;
        if (backend.GetConfigInterfaces(device, c, classes) != 0) {
            KLOG_INFO("Failed to get first config descriptor... bus: {}, addr: {}", record.bus, record.address);
            continue;
        }
        record.classList.insert(record.classList.end(), classes.begin(), classes.end());
        // While no interface class has been collected, the device-level class stands in, but only
        // when it is non-zero.
        if (record.classList.empty() && desc.deviceClass != 0) {
            record.classList.push_back({desc.deviceClass, desc.deviceSubClass, desc.deviceProtocol});
        }
    }
    // Names are looked up even after a descriptor failure, then with vendor and product 0.
    record.vendorName = database.GetVendorName(desc.vendorId);
    record.productName = database.GetProductName(desc.vendorId, desc.productId);
    return record;
}

bool OpenDeviceToCompleteUsbDeviceInfos(IUsbBackend& backend, Database& database, IUsbBackend::Device device,
                                        UsbDevice& record) {
    // The device's own strings come first: strings are kept per model, so a
    // second device of the model would otherwise show the first one's serial.
    IUsbBackend::Handle handle = nullptr;
    // Both a non-zero code and a null handle count as failure.
    const int rc = backend.Open(device, handle);
    if (rc != 0 || handle == nullptr) {
        KLOG_INFO("Failed to open device... bus: {}, addr: {}", record.bus, record.address);
        ExtraInfos saved;
        // The stored strings are used only if at least one of them is non-empty; all three are
        // then copied, empty ones included.
        if (database.GetExtraInfos(record.vendorId, record.productId, saved) && !IsExtraInfosEmpty(saved)) {
            record.setDeviceName(saved.deviceName);
            record.setManufacturer(saved.manufacturerName);
            record.setSerial(saved.serialNumber);
            return true;
        }
        return false;
    }
    IUsbBackend::DeviceDescriptor desc;
    // If this fails, every string index is 0, all fields are skipped, and the call returns false
    // after closing the handle.
    if (backend.GetDeviceDescriptor(device, desc) != 0) {
        KLOG_ERROR("Failed to query device descriptor... bus: {}, addr: {}", record.bus, record.address);
        desc = {};
    }
    ExtraInfos fresh;
    struct StringField {
        std::uint8_t index;
        const char* label;
        std::string* recordField;
        std::string* infosField;
    };
    // Each row ties a descriptor index to both the record field and the matching per-model field,
    // so one loop fills both.
    const StringField fields[] = {
        {desc.iProduct, "Product", &record.deviceName, &fresh.deviceName},
        {desc.iManufacturer, "Manufacturer", &record.manufacturer, &fresh.manufacturerName},
        {desc.iSerialNumber, "SerialNumber", &record.serial, &fresh.serialNumber},
    };
    for (const StringField& f : fields) {
        // Index 0 means the device offers no such string.
        if (f.index == 0) {
            continue;
        }
        unsigned char buffer[256] = {};
        // n is a byte count or a negative backend code; ErrorName turns that code into text for
        // the log. 0 is also treated as no string.
        const int n = backend.GetStringDescriptorAscii(handle, f.index, buffer, sizeof(buffer));
        if (n <= 0) {
            KLOG_ERROR("Failed to get {} string descriptor: {}", f.label, backend.ErrorName(n));
            continue;
        }
        // The length is clamped to the buffer before sanitising, and the same value goes to both
        // the record and the per-model copy.
        const std::string value = SanitizeUtf8(
            std::string_view(reinterpret_cast<const char*>(buffer), std::min<std::size_t>(n, sizeof(buffer))));
        *f.recordField = value;
        *f.infosField = value;
    }
    // Closed on every path that opened it, before the database is touched.
    backend.Close(handle);
    // When nothing was read, no strings are stored and the record keeps whatever it already had.
    if (IsExtraInfosEmpty(fresh)) {
        return false;
    }
    KLOG_INFO("[{:04x}:{:04x}] Add extra infos: {}", record.vendorId, record.productId, UsbDeviceToString(fresh));
    // Keyed by vendor/product, so a later device of this model that cannot be opened receives
    // these strings.
    database.AddExtraInfos(record.vendorId, record.productId, fresh);
    return true;
}

IUsbBackend::Device FindUsbDeviceByBusAddr(IUsbBackend& backend, std::uint8_t bus, std::uint8_t address) {
    std::vector<IUsbBackend::Device> list;
    if (backend.GetDeviceList(list) < 0) {
        KLOG_ERROR("Failed to list all devices...");
        return nullptr;
    }
    IUsbBackend::Device found = nullptr;
    for (IUsbBackend::Device d : list) {
        // The first device matching both bus and address wins.
        if (backend.BusNumber(d) == bus && backend.DeviceAddress(d) == address) {
            // The reference is taken before FreeDeviceList so the device outlives the list; the
            // caller must release it.
            backend.RefDevice(d);
            found = d;
            break;
        }
    }
    backend.FreeDeviceList(list);
    return found;
}

}  // namespace KestroUSB::UsbUtils
