/*
 * Implements the scripted usbredir host. Each FakeHost keeps a pending-output string seeded with
 * the greeting; a read drains every byte the guest offers through the hooks, records it in the
 * factory, queues an echo, then flushes pending output. The factory counts opens and refuses when
 * asked, and each destroyed host bumps the factory's closed counter.
 */
#include "fake_usb_redir_host_fixture.h"

#include <cstdint>
#include <vector>

namespace KestroUSBTest {
namespace {

class FakeHost : public KestroUSB::IUsbRedirHost {
  public:
    FakeHost(FakeUsbRedirHostFactory& factory, const KestroUSB::UsbRedirHostHooks& hooks)
        : m_Factory(factory), m_Hooks(hooks) {
        m_Pending = "HELLO\n";
    }
    ~FakeHost() override { ++m_Factory.closed; }
    int ReadGuestData() override {
        // A negative readResult is returned before the hooks are touched.
        if (m_Factory.readResult.load() < 0) {
            return m_Factory.readResult.load();
        }
        std::uint8_t buffer[4096];
        std::string got;
        // Loops until the read hook returns 0 or less, so one call collects everything already
        // available.
        for (int n; (n = m_Hooks.read(m_Hooks.priv, buffer, sizeof(buffer))) > 0;) {
            got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
        }
        if (!got.empty()) {
            std::lock_guard lock(m_Factory.mutex);
            m_Factory.received += got;
            m_Pending += "ECHO:" + got;
        }
        WriteGuestData();
        return 0;
    }
    int WriteGuestData() override {
        while (!m_Pending.empty()) {
            const int n = m_Hooks.write(m_Hooks.priv, reinterpret_cast<std::uint8_t*>(m_Pending.data()),
                                        static_cast<int>(m_Pending.size()));
            // A write of 0 or less stops the flush; the unsent rest stays in m_Pending for the
            // next ReadGuestData or WriteGuestData call.
            if (n <= 0) {
                break;
            }
            // A partial write drops only the bytes that were accepted.
            m_Pending.erase(0, static_cast<std::size_t>(n));
        }
        return 0;
    }

  private:
    FakeUsbRedirHostFactory& m_Factory;
    KestroUSB::UsbRedirHostHooks m_Hooks;
    std::string m_Pending;
};

}  // namespace

std::unique_ptr<KestroUSB::IUsbRedirHost> FakeUsbRedirHostFactory::Open(void*,
                                                                         const KestroUSB::UsbRedirHostHooks& hooks) {
    if (refuse) {
        return nullptr;
    }
    ++opened;
    return std::make_unique<FakeHost>(*this, hooks);
}

}  // namespace KestroUSBTest
