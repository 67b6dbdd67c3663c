// The application object in process: a stop that comes before the manager
// exists is carried out once it does, and a stop while running ends Run.

#include "kestro_usb_entry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "network/tests/peer_process.h"
#include "settings/settings.h"

namespace {

// Binding port 0 makes the kernel choose an unused loopback port, which is read back before the
// socket is closed; another process could still take it before the entry binds.
std::uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class KestroUsbEntryTest : public ::testing::Test {
  protected:
    // Points the settings file into the scratch folder, so the test never touches the user's
    // config.
    void SetUp() override { Settings::SetDefaultFilePath(m_Dir.File("kestrousb.conf")); }
    PeerTest::ScratchDir m_Dir;
};

TEST_F(KestroUsbEntryTest, StopBeforeTheManagerExistsIsRemembered) {
    auto entry = std::make_shared<KestroUSB::KestroUSBEntry>(FreePort());
    // Stop before Init returns 1 but is remembered; Run then stops the manager at once, and the
    // start wait returns false without the timeout, so Run gives 0 well inside the 30 s start
    // limit.
    EXPECT_EQ(entry->Stop(), 1);
    ASSERT_EQ(entry->Init(true, false), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(entry->Run(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(entry->Destroy(), 0);
}

TEST_F(KestroUsbEntryTest, StopWhileRunningEndsRun) {
    const std::uint16_t port = FreePort();
    auto entry = std::make_shared<KestroUSB::KestroUSBEntry>(port);
    ASSERT_EQ(entry->Init(false, false), 0);
    // Run blocks until stopped, so it runs on another thread.
    auto result = std::async(std::launch::async, [&] { return entry->Run(); });
    // Serving: a client can connect.
    bool connected = false;
    // Up to 200 tries 25 ms apart, about 5 s, for the control server to accept.
    for (int i = 0; i < 200 && !connected; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (!connected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the engine thread is starting
        }
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(entry->Stop(), 0);
    // 15 s leaves room for Run's 10 s kStopWait.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(entry->Destroy(), 0);
}

}  // namespace
