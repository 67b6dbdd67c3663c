#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "usb/usb_redir_host.h"

namespace KestroUSBTest {

// A scripted usbredir host: on opening it offers "HELLO\n"; every read takes
// all the guest's bytes and offers them back prefixed with "ECHO:". Reads
// answer `readResult` when it is set below 0.
class FakeUsbRedirHostFactory : public KestroUSB::IUsbRedirHostFactory {
  public:
    std::unique_ptr<KestroUSB::IUsbRedirHost> Open(void* deviceHandle,
                                                   const KestroUSB::UsbRedirHostHooks& hooks) override;
    std::atomic<int> readResult{0};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    bool refuse = false;
    std::mutex mutex;
    std::string received;  // every guest byte the hosts read
};

}  // namespace KestroUSBTest
