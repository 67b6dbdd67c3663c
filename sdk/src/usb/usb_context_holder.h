#pragma once

struct libusb_context;

namespace KestroUSB {

// The process's one libusb context: initialised on construction with the log
// level (debug when KESTRO_DBG_LIBUSB is set, else warning) and libusb's log
// routed to the logger; released on destruction. Made on the main thread
// before other threads use libusb; GetContext any thread.
class UsbContextHolder {
  public:
    // Throws std::runtime_error "could not load libusb".
    UsbContextHolder();
    ~UsbContextHolder();
    UsbContextHolder(const UsbContextHolder&) = delete;
    UsbContextHolder& operator=(const UsbContextHolder&) = delete;

    libusb_context* GetContext() const { return m_Context; }

    static UsbContextHolder& Instance();

  private:
    libusb_context* m_Context = nullptr;
};

}  // namespace KestroUSB
