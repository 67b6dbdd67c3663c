/*
 * Implements IUsbBackend directly on libusb: the opaque Device and Handle values are libusb_device
 * and libusb_device_handle pointers, and every call uses the context from UsbContextHolder. Device
 * listing, open and close hold g_UsbUtilsMutex, while descriptor reads and event handling do not.
 * LibusbBackend hands out one shared instance, so the single hot-plug function stored in it serves
 * the whole process. That function runs on whichever thread calls HandleEvents, and m_HotplugMutex
 * keeps it from being replaced while it runs.
 */
#include <libusb-1.0/libusb.h>

#include <mutex>

#include "usb/usb_backend.h"
#include "usb/usb_context_holder.h"

namespace KestroUSB {
namespace {

// Held around every device listing, open and close the daemon makes.
std::mutex g_UsbUtilsMutex;

// Casts the opaque Device back to the libusb device it was made from.
libusb_device* D(IUsbBackend::Device d) {
    return static_cast<libusb_device*>(d);
}

class LibusbBackendImpl : public IUsbBackend {
  public:
    libusb_context* Ctx() { return UsbContextHolder::Instance().GetContext(); }

    // Only the libusb listing call is locked; the copy into out happens afterwards. Each device
    // gets an extra reference before the list is freed with unref set, so the entries in out stay
    // valid and belong to the caller until FreeDeviceList. A negative count is a libusb error,
    // returned as is, and out is left unchanged.
    int GetDeviceList(std::vector<Device>& out) override {
        libusb_device** list = nullptr;
        ssize_t n = 0;
        {
            std::lock_guard lock(g_UsbUtilsMutex);
            n = libusb_get_device_list(Ctx(), &list);
        }
        if (n < 0) {
            return static_cast<int>(n);
        }
        out.clear();
        for (ssize_t i = 0; i < n; ++i) {
            libusb_ref_device(list[i]);
            out.push_back(list[i]);
        }
        libusb_free_device_list(list, 1);
        return static_cast<int>(n);
    }
    // Drops the one reference GetDeviceList took for each entry, then empties the vector.
    void FreeDeviceList(std::vector<Device>& list) override {
        for (Device d : list) {
            libusb_unref_device(D(d));
        }
        list.clear();
    }
    void RefDevice(Device device) override { libusb_ref_device(D(device)); }
    void UnrefDevice(Device device) override { libusb_unref_device(D(device)); }
    std::uint8_t BusNumber(Device device) override { return libusb_get_bus_number(D(device)); }
    std::uint8_t DeviceAddress(Device device) override { return libusb_get_device_address(D(device)); }
    std::uint8_t Speed(Device device) override {
        return static_cast<std::uint8_t>(libusb_get_device_speed(D(device)));
    }
    int PortNumbers(Device device, std::uint8_t* ports, int capacity) override {
        return libusb_get_port_numbers(D(device), ports, capacity);
    }
    int GetDeviceDescriptor(Device device, DeviceDescriptor& out) override {
        libusb_device_descriptor desc{};
        int rc = libusb_get_device_descriptor(D(device), &desc);
        if (rc != 0) {
            return rc;
        }
        // Fields are copied by position, so their order must match the declaration order of
        // DeviceDescriptor.
        out = {desc.bcdUSB,       desc.bDeviceClass, desc.bDeviceSubClass, desc.bDeviceProtocol,
               desc.idVendor,     desc.idProduct,    desc.iManufacturer,   desc.iProduct,
               desc.iSerialNumber, desc.bNumConfigurations};
        return 0;
    }
    // Appends without clearing, adding one entry for every alternate setting of every interface.
    // For example, two interfaces where one has two alternate settings give three entries. The
    // descriptor is freed once copied; on error out is untouched.
    int GetConfigInterfaces(Device device, std::uint8_t index, std::vector<UsbInterfaceClass>& out) override {
        libusb_config_descriptor* config = nullptr;
        int rc = libusb_get_config_descriptor(D(device), index, &config);
        if (rc != 0) {
            return rc;
        }
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                out.push_back({alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol});
            }
        }
        libusb_free_config_descriptor(config);
        return 0;
    }
    // The lock is held for the whole open. out is written even when rc is an error, with the
    // handle as libusb left it, which starts as null.
    int Open(Device device, Handle& out) override {
        libusb_device_handle* handle = nullptr;
        std::lock_guard lock(g_UsbUtilsMutex);
        int rc = libusb_open(D(device), &handle);
        out = handle;
        return rc;
    }
    void Close(Handle handle) override {
        std::lock_guard lock(g_UsbUtilsMutex);
        libusb_close(static_cast<libusb_device_handle*>(handle));
    }
    int GetStringDescriptorAscii(Handle handle, std::uint8_t index, unsigned char* data, int length) override {
        return libusb_get_string_descriptor_ascii(static_cast<libusb_device_handle*>(handle), index, data, length);
    }
    bool HasHotplug() override {
        // Asks first whether the capability query itself is supported.
        return libusb_has_capability(LIBUSB_CAP_HAS_CAPABILITY) && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG);
    }
    // The function is stored before registration, so any event delivered once registered finds it.
    // The registration covers arrivals and departures for any vendor, product and class, with no
    // flags, and the libusb callback handle is passed back through the int.
    int RegisterHotplug(HotplugFunction function, int& handle) override {
        {
            std::lock_guard lock(m_HotplugMutex);
            m_Hotplug = std::move(function);
        }
        libusb_hotplug_callback_handle h = 0;
        int rc = libusb_hotplug_register_callback(
            Ctx(), static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBackendImpl::OnHotplug, this, &h);
        handle = h;
        return rc;
    }
    // Deregistration comes first. Clearing m_Hotplug under the lock then waits for any callback
    // already running in OnHotplug.
    void DeregisterHotplug(int handle) override {
        libusb_hotplug_deregister_callback(Ctx(), handle);
        std::lock_guard lock(m_HotplugMutex);
        m_Hotplug = nullptr;
    }
    // Waits at most timeoutSeconds for events and runs any callbacks on the calling thread. The
    // libusb return code is passed back unchanged.
    int HandleEvents(int timeoutSeconds) override {
        timeval tv{timeoutSeconds, 0};
        int completed = 0;
        return libusb_handle_events_timeout_completed(Ctx(), &tv, &completed);
    }
    void InterruptEvents() override { libusb_interrupt_event_handler(Ctx()); }
    const char* ErrorName(int code) override { return libusb_error_name(code); }

  private:
    // Turns the libusb event into an arrived flag and passes on the device's bus number and
    // address. When no function is stored, the event is dropped.
    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                     void* userData) {
        auto* self = static_cast<LibusbBackendImpl*>(userData);
        std::lock_guard lock(self->m_HotplugMutex);
        if (self->m_Hotplug) {
            self->m_Hotplug(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, libusb_get_bus_number(device),
                            libusb_get_device_address(device));
        }
        return 0;  // keep the registration
    }

    std::mutex m_HotplugMutex;
    HotplugFunction m_Hotplug;
};

}  // namespace

// The static is built once, on the first call, and every caller shares it.
std::shared_ptr<IUsbBackend> LibusbBackend() {
    static std::shared_ptr<IUsbBackend> backend = std::make_shared<LibusbBackendImpl>();
    return backend;
}

}  // namespace KestroUSB
