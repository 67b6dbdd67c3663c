// The TLS usbredir channel against openssl s_server with a pre-shared key
// over TLS 1.3: the handshake opens the host, the host's hello reaches the
// server, the server's bytes reach the host; a wrong key or a server showing
// a certificate instead ends the channel stopped.

#include "usb/ssl_usb_redir_device_channel.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "fake_usb_backend_fixture.h"
#include "fake_usb_redir_host_fixture.h"
#include "network/tests/peer_process.h"
#include "testing/engine_fixtures.h"

namespace KestroUSB {
namespace {

using namespace std::chrono_literals;
using KestroUSBTest::FakeUsbBackend;
using KestroUSBTest::FakeUsbRedirHostFactory;
using KestroUSBTest::MakeFakeDevice;

// Hex pre-shared key given both to s_server's -psk and to the channel; the failing cases give the
// server a different key or none.
constexpr const char* kKey = "6b6573747230557362526564697221";  // "kestr0UsbRedir!"

// Callback sink that records each channel report as a string and wakes waiters; WaitFor blocks for
// up to 15 s until an exact string has been recorded.
struct Reports : IUsbRedirDeviceCallback {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    void Add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    void onRedirDeviceForwarded(int id) override { Add("forwarded " + std::to_string(id)); }
    void onRedirDeviceError(int id, int code) override {
        Add("error " + std::to_string(id) + " " + std::to_string(code));
    }
    void onRedirDeviceUnforwarded(int id) override { Add("unforwarded " + std::to_string(id)); }
    bool WaitFor(const std::string& e) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 15s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
};

class SslRedirPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Bus 1, address 5 matches what Start passes to the channel, so the channel finds this
        // device in the backend's list.
        backend->Plug(MakeFakeDevice(1, 5, 0x0781, 0x5567, {{8, 6, 80}}));
        engine->start();
    }
    void TearDown() override {
        if (channel) {
            engine->Remove(channel);
            ASSERT_TRUE(KestroTest::DrainEngine(*engine));
        }
        engine->stop();
        EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
    }
    std::unique_ptr<PeerTest::PeerProcess> Server(std::vector<std::string> extra) {
        // Port 0 lets the OS choose a free port; the chosen port is read from the server's ACCEPT
        // line.
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_3"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto server = std::make_unique<PeerTest::PeerProcess>(argv);
        bool found = false;
        const std::string address = server->WaitForLine("ACCEPT ", &found);
        EXPECT_TRUE(found) << server->Output();
        // Takes the text after the last colon of that line as the port number.
        port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
        return server;
    }
    void Start(const std::string& key) {
        channel = std::make_shared<SslUsbRedirDeviceChannel>(
            "127.0.0.1", port, key, 1, 5, reports,
            [this](UsbRedirDeviceNotification) { reports->Add("notification stopped"); }, nullptr, backend, hosts);
        engine->Add(channel);
    }

    PeerTest::ScratchDir dir;
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("KestroUSB");
    std::shared_ptr<FakeUsbBackend> backend = std::make_shared<FakeUsbBackend>();
    std::shared_ptr<FakeUsbRedirHostFactory> hosts = std::make_shared<FakeUsbRedirHostFactory>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<SslUsbRedirDeviceChannel> channel;
    std::uint16_t port = 0;
};

TEST_F(SslRedirPeerTest, PreSharedKeyOverTls13CarriesTheStream) {
    auto server = Server({"-nocert", "-psk", kKey, "-psk_identity", "kestro"});
    Start(kKey);
    // 261 is the id the channel reports for the bus 1, address 5 device.
    ASSERT_TRUE(reports->WaitFor("forwarded 261"));
    bool found = false;
    // HELLO is the fake host's greeting, so seeing it shows host-to-server bytes crossed TLS;
    // ECHO:ping then shows the server-to-host path.
    server->WaitForLine("HELLO", &found);
    EXPECT_TRUE(found) << server->Output();
    server->Write("ping\n");
    server->WaitForLine("ECHO:ping", &found);
    EXPECT_TRUE(found) << server->Output();
    engine->Remove(channel);
    // Removing the channel must report the unforward first and the stop notification last, as the
    // checks below require.
    ASSERT_TRUE(reports->WaitFor("notification stopped"));
    std::lock_guard lock(reports->mutex);
    EXPECT_EQ(reports->events.back(), "notification stopped");
    EXPECT_EQ(reports->events[reports->events.size() - 2], "unforwarded 261");
    // The host was destroyed exactly once.
    EXPECT_EQ(hosts->closed.load(), 1);
    channel.reset();
}

TEST_F(SslRedirPeerTest, WrongKeyOrCertificateServerIsRefused) {
    PeerTest::MakeTestCa(dir);
    struct Case {
        const char* name;
        std::vector<std::string> server;
    };
    const Case cases[] = {
        {"wrong key", {"-nocert", "-psk", "00112233445566778899aabbccddeeff", "-psk_identity", "kestro"}},
        {"certificate instead", {"-cert", dir.File("server.pem"), "-key", dir.File("server.key")}},
    };
    for (const Case& c : cases) {
        auto server = Server(c.server);
        // A fresh sink per case, so WaitFor cannot match the previous case's stop.
        reports = std::make_shared<Reports>();
        Start(kKey);
        EXPECT_TRUE(reports->WaitFor("notification stopped")) << c.name;
        // The host is opened only after a successful handshake, so 0 shows neither case got that
        // far.
        EXPECT_EQ(hosts->opened.load(), 0) << c.name;
        engine->Remove(channel);
        // Drained before the next case so the old channel is gone before a new one starts.
        ASSERT_TRUE(KestroTest::DrainEngine(*engine));
        channel.reset();
    }
}

TEST_F(SslRedirPeerTest, CertificateServerTrustedThroughTheVmProxyBundle) {
    PeerTest::MakeTestCa(dir);
    auto server = Server({"-cert", dir.File("server.pem"), "-key", dir.File("server.key")});
    ::setenv("KESTRO_VMPROXY_CA_FILE", dir.File("ca.pem").c_str(), 1);
    Start(kKey);
    ::unsetenv("KESTRO_VMPROXY_CA_FILE");
    EXPECT_TRUE(reports->WaitFor("forwarded 261"));
}

}  // namespace
}  // namespace KestroUSB
