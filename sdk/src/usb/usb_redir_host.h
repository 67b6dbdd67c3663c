#pragma once

#include <memory>

#include <usbredirhost.h>

namespace KestroUSB {

// The hooks a usbredir host calls, with the channel as private pointer.
struct UsbRedirHostHooks {
    usbredirparser_log log = nullptr;
    usbredirparser_read read = nullptr;
    usbredirparser_write write = nullptr;
    usbredirhost_flush_writes flush = nullptr;
    usbredirparser_alloc_lock allocLock = nullptr;
    usbredirparser_lock lock = nullptr;
    usbredirparser_unlock unlock = nullptr;
    usbredirparser_free_lock freeLock = nullptr;
    void* priv = nullptr;
};

// The usbredir-host seam: libusbredirhost in the daemon, a scripted host in
// tests. Open/ReadGuestData/Close: the channel's engine thread; WriteGuestData
// also from the libusb event thread (the host serialises with its locks).
class IUsbRedirHost {
  public:
    virtual ~IUsbRedirHost() = default;  // closes the host, releasing the device handle
    // usbredirhost_read_guest_data's results (0 or more, or -1..-4).
    virtual int ReadGuestData() = 0;
    // usbredirhost_write_guest_data's results (-1 on an I/O error).
    virtual int WriteGuestData() = 0;
};

class IUsbRedirHostFactory {
  public:
    virtual ~IUsbRedirHostFactory() = default;
    // A host over the open device handle (which it owns from then on), or
    // null.
    virtual std::unique_ptr<IUsbRedirHost> Open(void* deviceHandle, const UsbRedirHostHooks& hooks) = 0;
};

// libusbredirhost over the daemon's libusb context.
std::shared_ptr<IUsbRedirHostFactory> LibusbRedirHostFactory();

}  // namespace KestroUSB
