// The SPICE forwarder against a SPICE server over TLS WebSockets
// (tests/peers/spice_wss_peer.py, two usbredir channels), with synthetic
// devices and a scripted usbredir host.

#include "usb/usb_device_forwarder_spice.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "fake_usb_backend_fixture.h"
#include "fake_usb_redir_host_fixture.h"
#include "testing/awaiter.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "usb/spice_usb_redir_channel_wrapper.h"
#include "utils/common_callable_channel.h"

namespace KestroUSB {
namespace {

using KestroUSBTest::FakeUsbBackend;
using KestroUSBTest::FakeUsbRedirHostFactory;
using KestroUSBTest::MakeFakeDevice;

// The forwarder's id for the device on bus 1 at the given address; the tests use addresses 5 to 7.
int Id(int address) {
    return MakeUsbDeviceId(1, address);
}

// Provider with three devices on bus 1 at addresses 5, 6 and 7, keyed by Id; getDevice throws
// std::out_of_range for any other key.
class ThreeDevices : public IUsbDeviceProvider {
  public:
    ThreeDevices() {
        for (int address = 5; address <= 7; ++address) {
            UsbDevice device;
            device.bus = 1;
            device.address = static_cast<std::uint8_t>(address);
            devices[Id(address)] = device;
        }
    }
    bool init(bool) override { return true; }
    std::unordered_map<int, UsbDevice> getDevices() override { return devices; }
    void refreshDevices() override {}
    UsbDevice getDevice(int key) override { return devices.at(key); }
    bool findDevice(int key) override { return devices.count(key) != 0; }
    bool isDeviceFilteredOut(int) override { return false; }
    void addObserver(std::shared_ptr<IUsbDeviceProviderObserver>) override {}
    void removeObserver(std::shared_ptr<IUsbDeviceProviderObserver>) override {}
    bool needsPermission() override { return false; }
    std::unordered_map<int, UsbDevice> devices;
};

class Reports : public IUsbDeviceForwarderCallback {
  public:
    explicit Reports(KestroTest::Awaiter& log) : m_Log(log) {}
    void onDeviceForwarded(int id) override { m_Log.Add("forwarded " + std::to_string(id)); }
    void onDeviceUnforwarded(int id) override { m_Log.Add("unforwarded " + std::to_string(id)); }
    void onDeviceForwardError(int id, int code) override {
        m_Log.Add("error " + std::to_string(id) + " " + std::to_string(code));
    }

  private:
    KestroTest::Awaiter& m_Log;
};

class SpiceForwarderTest : public ::testing::Test {
  protected:
    // Setup order: a test CA and a client TLS context trusting it, then the SPICE peer with its
    // port read from a "port " line, then three backend devices matching the provider, then the
    // engine and queue, then the main channel and forwarder.
    void SetUp() override {
        m_Ca = KestroTest::MakeTestCa(m_Dir.path());
        m_Context = std::make_unique<SslContext>(TLS_client_method(), m_Ca.caCert.string());
        m_Peer = std::make_unique<KestroTest::PeerProcess>(std::vector<std::string>{
            KestroTest::kPython3, KestroTest::PeerScript("spice_wss_peer.py"), "--cert",
            m_Ca.serverCert.string(), "--key", m_Ca.serverKey.string(), "--password", ""});
        bool found = false;
        const std::string port = m_Peer->WaitForLine("port ", &found);
        ASSERT_TRUE(found);
        for (int address = 5; address <= 7; ++address) {
            m_Backend->Plug(
                MakeFakeDevice(1, static_cast<std::uint8_t>(address), 0x0781, 0x5567, {{8, 6, 80}}));
        }
        m_Engine->start();
        m_Engine->Add(m_Queue);
        std::promise<void> ready;
        m_Engine->CallCb(m_Queue, [&] { ready.set_value(); });
        // Blocks until the engine has run a task on the queue, so later posts land on a live
        // queue.
        ready.get_future().wait();
        auto main = std::make_shared<SpiceMainChannel>(
            Kestro::SecretString("wss://localhost:" + port + "/?token=t0k3n"), Kestro::SecretString(""),
            [this](const std::shared_ptr<SpiceMainChannel>&) { m_Log.Add("list"); },
            [this] { m_Log.Add("main stopped"); }, *m_Context);
        auto post = [this](const char*, std::function<void()> task, std::chrono::microseconds delay) {
            return m_Queue->callFunctionAsync(std::move(task), delay.count());
        };
        m_Forwarder = std::make_shared<SpiceUsbDeviceForwarder>(
            m_Provider, m_Engine, post, main,
            [this](SpiceMainChannel& owner, std::uint8_t channelId, const UsbDevice& device,
                   std::weak_ptr<IUsbRedirDeviceCallback> callback,
                   UsbRedirDeviceChannel::NotificationFunction notification) -> std::shared_ptr<Channel> {
                return std::make_shared<SpiceUsbRedirChannelWrapper>(
                    owner.url(), owner.ticket(), owner.connectionId(), channelId, device.bus, device.address,
                    std::move(callback), std::move(notification), nullptr, *m_Context, m_Backend, m_Hosts);
            });
        m_Forwarder->addCallback(m_Reports);
        // start, like every forwarder call in these tests, runs on the queue thread.
        OnEngine([&] { m_Forwarder->start(); });
        ASSERT_TRUE(m_Log.WaitFor("list"));
    }
    void TearDown() override {
        if (m_Forwarder) {
            OnEngine([&] {
                // Unforward, then stop, on the queue thread before the queue is removed and the
                // engine stops.
                m_Forwarder->unforwardAllDevices(m_Engine, {});
                m_Forwarder->stop();
            });
        }
        m_Engine->Remove(m_Queue);
        m_Engine->stop();
    }
    // Runs f on the queue thread and blocks until it returns, so the reference captures in f stay
    // live.
    void OnEngine(const std::function<void()>& f) {
        std::promise<void> done;
        m_Queue->callFunctionAsync([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    bool Forward(int id) {
        bool result = false;
        OnEngine([&] { result = m_Forwarder->forwardDevice(id); });
        return result;
    }
    // Whether the peer printed a line holding `text` (within the await limit).
    bool PeerSaid(const std::string& text) {
        // Checks the peer's accumulated output, reading one more line each round; it returns false
        // once a read yields an empty line and the text is still absent.
        while (true) {
            if (m_Peer->Output().find(text) != std::string::npos) {
                return true;
            }
            if (m_Peer->ReadLine().empty() && m_Peer->Output().find(text) == std::string::npos) {
                return m_Peer->Output().find(text) != std::string::npos;
            }
        }
    }

    KestroTest::TempDir m_Dir{"kestro-spice-fwd"};
    KestroTest::TestCa m_Ca;
    std::unique_ptr<SslContext> m_Context;
    std::unique_ptr<KestroTest::PeerProcess> m_Peer;
    KestroTest::Awaiter m_Log;
    std::shared_ptr<BaseEngine> m_Engine = std::make_shared<BaseEngine>("KestroUSB");
    std::shared_ptr<CommonCallableChannel> m_Queue = std::make_shared<CommonCallableChannel>();
    std::shared_ptr<ThreeDevices> m_Provider = std::make_shared<ThreeDevices>();
    std::shared_ptr<FakeUsbBackend> m_Backend = std::make_shared<FakeUsbBackend>();
    std::shared_ptr<FakeUsbRedirHostFactory> m_Hosts = std::make_shared<FakeUsbRedirHostFactory>();
    std::shared_ptr<Reports> m_Reports = std::make_shared<Reports>(m_Log);
    std::shared_ptr<SpiceUsbDeviceForwarder> m_Forwarder;
};

TEST_F(SpiceForwarderTest, DevicesTakeSlotsLowestFirstAndCarryData) {
    // With the peer's two usbredir channels, Id(5) takes a slot first.
    ASSERT_TRUE(Forward(Id(5)));
    ASSERT_TRUE(m_Log.WaitFor("forwarded " + std::to_string(Id(5))));
    EXPECT_FALSE(Forward(Id(5)));  // already forwarded
    ASSERT_TRUE(Forward(Id(6)));
    EXPECT_FALSE(Forward(Id(7)));  // two slots only
    ASSERT_TRUE(m_Log.WaitFor("forwarded " + std::to_string(Id(6))));
    // The VM's bytes reach the device's host, which answers through the channel.
    EXPECT_TRUE(PeerSaid("data 1 HELLO"));
    // ECHO:hello-from-vm is the fake host echoing bytes that came from the peer, so data crossed
    // the channel in both directions.
    EXPECT_TRUE(PeerSaid("ECHO:hello-from-vm"));
    EXPECT_TRUE(PeerSaid("pong usbredir:3"));

    bool completed = false;
    OnEngine([&] {
        // The test expects the completion to have run, with true, by the time this task finishes,
        // and the device to stop counting as forwarded right away.
        EXPECT_TRUE(m_Forwarder->unforwardDevice(Id(5), m_Engine, [&](bool ok) { completed = ok; }));
        EXPECT_FALSE(m_Forwarder->isDeviceForwarded(Id(5)));
    });
    EXPECT_TRUE(completed);
    ASSERT_TRUE(m_Log.WaitFor("unforwarded " + std::to_string(Id(5))));
    // The freed slot goes to the next device.
    ASSERT_TRUE(Forward(Id(7)));
    ASSERT_TRUE(m_Log.WaitFor("forwarded " + std::to_string(Id(7))));
    // -4095 is the error raised when a device's host cannot open, as the next test shows; a clean
    // unforward must not raise it.
    EXPECT_FALSE(m_Log.Has("error " + std::to_string(Id(5)) + " -4095"));

    OnEngine([&] {
        bool answered = true;
        // An id with no session returns false and still answers the callback, with false.
        EXPECT_FALSE(m_Forwarder->unforwardDevice(Id(5), m_Engine, [&](bool ok) { answered = ok; }));
        EXPECT_FALSE(answered);
        // Without a completion callback the call returns true, yet Id(6) still counts as forwarded
        // right after, unlike Id(5) above.
        EXPECT_TRUE(m_Forwarder->unforwardDevice(Id(6), m_Engine));
        EXPECT_TRUE(m_Forwarder->isDeviceForwarded(Id(6)));
    });
}

TEST_F(SpiceForwarderTest, DeviceThatCannotOpenFreesItsSlot) {
    // With refuse set, the host factory returns nullptr. forwardDevice still returns true, and the
    // failure arrives as an unforward plus error -4095.
    m_Hosts->refuse = true;
    ASSERT_TRUE(Forward(Id(5)));
    ASSERT_TRUE(m_Log.WaitFor("unforwarded " + std::to_string(Id(5))));
    ASSERT_TRUE(m_Log.WaitFor("error " + std::to_string(Id(5)) + " -4095"));
    OnEngine([&] { EXPECT_FALSE(m_Forwarder->isDeviceForwarded(Id(5))); });
    // Another device then forwards, which shows that the failed device freed its slot.
    m_Hosts->refuse = false;
    ASSERT_TRUE(Forward(Id(6)));
    ASSERT_TRUE(m_Log.WaitFor("forwarded " + std::to_string(Id(6))));
}

}  // namespace
}  // namespace KestroUSB
