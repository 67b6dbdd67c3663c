/*
 * Adapts libusbredirhost to the IUsbRedirHost seam. The factory opens a usbredirhost over a libusb
 * device handle with the caller's hooks and wraps it. The wrapper forwards guest-data reads and
 * writes and closes the host when it is destroyed. The factory is a single shared instance, built
 * on the first call.
 */
#include "usb/usb_redir_host.h"

#include <libusb-1.0/libusb.h>

#include "usb/usb_context_holder.h"

namespace KestroUSB {
namespace {

class LibusbRedirHost : public IUsbRedirHost {
  public:
    explicit LibusbRedirHost(usbredirhost* host) : m_Host(host) {}
    // Closing the host is this wrapper's only cleanup; it runs once, when the owning unique_ptr
    // goes away.
    ~LibusbRedirHost() override { usbredirhost_close(m_Host); }
    int ReadGuestData() override { return usbredirhost_read_guest_data(m_Host); }
    int WriteGuestData() override { return usbredirhost_write_guest_data(m_Host); }

  private:
    usbredirhost* m_Host;
};

class LibusbRedirHostFactoryImpl : public IUsbRedirHostFactory {
  public:
    std::unique_ptr<IUsbRedirHost> Open(void* deviceHandle, const UsbRedirHostHooks& h) override {
        // Uses the process-wide libusb context. The version string and warning log level are
        // fixed, and no flags are passed.
        usbredirhost* host = usbredirhost_open_full(
            UsbContextHolder::Instance().GetContext(), static_cast<libusb_device_handle*>(deviceHandle), h.log,
            h.read, h.write, h.flush, h.allocLock, h.lock, h.unlock, h.freeLock, h.priv, "v0.1",
            usbredirparser_warning, 0);
        // A failed open yields null, so callers never hold a wrapper over a null host.
        if (!host) {
            return nullptr;
        }
        return std::make_unique<LibusbRedirHost>(host);
    }
};

}  // namespace

std::shared_ptr<IUsbRedirHostFactory> LibusbRedirHostFactory() {
    // Function-local static: it is initialised once, thread-safely, and every caller shares the
    // same factory object.
    static auto factory = std::make_shared<LibusbRedirHostFactoryImpl>();
    return factory;
}

}  // namespace KestroUSB
