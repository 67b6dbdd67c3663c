// The VM-proxy forwarder against the stand-in VM proxy, with the device
// channels going to openssl s_server (TLS 1.3, pre-shared key) in place of
// the VM's usbredir port.

#include "usb/usb_device_forwarder_vmproxy.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_usb_backend_fixture.h"
#include "fake_usb_redir_host_fixture.h"
#include "network/tests/peer_process.h"
#include "usb/ssl_usb_redir_device_channel.h"
#include "utils/common_callable_channel.h"
#include "vmproxy/tests/vm_proxy_peer_fixture.h"

namespace KestroUSB {
namespace {

using namespace std::chrono_literals;
using KestroUSBTest::FakeUsbBackend;
using KestroUSBTest::FakeUsbRedirHostFactory;
using KestroUSBTest::MakeFakeDevice;
using VmProxyTest::Recorder;
using VmProxyTest::VmProxyPeer;

// Same hex key as the -psk that RedirServer gives s_server, passed to the forwarder as a secret.
constexpr const char* kKey = "6b6573747230557362526564697221";

// Provider that always reports exactly one device under id 261; getDevice rejects any other key by
// throwing std::out_of_range.
class OneDeviceProvider : public IUsbDeviceProvider {
  public:
    bool init(bool) override { return true; }
    std::unordered_map<int, UsbDevice> getDevices() override { return {{261, device}}; }
    void refreshDevices() override {}
    UsbDevice getDevice(int key) override {
        if (key != 261) throw std::out_of_range("unordered_map::at: key not found");
        return device;
    }
    bool findDevice(int key) override { return key == 261; }
    bool isDeviceFilteredOut(int) override { return false; }
    void addObserver(std::shared_ptr<IUsbDeviceProviderObserver>) override {}
    void removeObserver(std::shared_ptr<IUsbDeviceProviderObserver>) override {}
    bool needsPermission() override { return false; }
    UsbDevice device;
};

// Routes forwarder reports into the shared Recorder, so tests wait on them alongside VM-proxy
// notifications and channel-port lines.
class Reports : public IUsbDeviceForwarderCallback {
  public:
    explicit Reports(Recorder& log) : m_Log(log) {}
    void onDeviceForwarded(int id) override { m_Log.add("forwarded " + std::to_string(id)); }
    void onDeviceUnforwarded(int id) override { m_Log.add("unforwarded " + std::to_string(id)); }
    void onDeviceForwardError(int id, int code) override {
        m_Log.add("error " + std::to_string(id) + " " + std::to_string(code));
    }

  private:
    Recorder& m_Log;
};

class ForwarderRun {
  public:
    ForwarderRun(VmProxyPeer& peer, std::uint16_t redirPort) {
        provider->device.bus = 1;
        provider->device.address = 5;
        // spec 0x0200 with speed 3 is the pair that the protocol test below maps to Ehci, which
        // AttachCarryDetach expects in the POST body.
        provider->device.spec = 0x0200;
        provider->device.speed = 3;
        // The backend device must match the provider's bus 1, address 5 so the redir channel can
        // open it.
        backend->Plug(MakeFakeDevice(1, 5, 0x0781, 0x5567, {{8, 6, 80}}));
        engine->start();
        engine->Add(queue);
        std::promise<void> ready;
        // Blocks until the engine has run a task on the queue, so the queue is live before
        // anything else is posted to it.
        engine->CallCb(queue, [&] { ready.set_value(); });
        ready.get_future().wait();
        vmProxy = std::make_shared<Kestro::VmProxyHttpChannel>(
            "<empty>", peer.url(), [this](Kestro::VmProxyNotification n) {
                log.add("note " + Kestro::VmProxyNotificationName(n));
            },
            "T", [](int) {}, [](Kestro::NetworkErrorType, Kestro::NetworkError) {}, "", "");
        // The VM-proxy peer serves TLS under its own CA, which is handed over here.
        vmProxy->setCaBundle(peer.caFile());
        engine->Add(vmProxy);
        // The forwarder is built only after the VM-proxy channel reports started.
        log.waitFor("note " + Kestro::VmProxyNotificationName(Kestro::VmProxyNotification::kVmProxyStarted));
        // Every task the forwarder posts runs on the queue's thread, which is also where OnEngine
        // runs test code, so the forwarder is touched from one thread only.
        auto post = [this](const char*, std::function<void()> task, std::chrono::microseconds delay) {
            return queue->callFunctionAsync(std::move(task), delay.count());
        };
        forwarder = std::make_shared<UsbDeviceForwarder>(
            provider, engine, post, vmProxy, "127.0.0.1", Kestro::SecretString(kKey),
            [this, redirPort](const std::string& host, std::uint16_t port, const Kestro::SecretString& key,
                              std::uint8_t bus, std::uint8_t address, std::weak_ptr<IUsbRedirDeviceCallback> cb,
                              std::function<void(UsbRedirDeviceNotification)> notification) {
                log.add("channel port " + std::to_string(port));
                (void)redirPort;
                return std::make_shared<SslUsbRedirDeviceChannel>(host, port, key.Reveal(), bus, address, cb,
                                                                  notification, nullptr, backend, hosts);
            });
        forwarder->addCallback(reports);
    }
    ~ForwarderRun() {
        // Unforwards on the queue thread before the channels and the engine are torn down.
        OnEngine([&] { forwarder->unforwardAllDevices(engine, {}); });
        engine->Remove(vmProxy);
        engine->Remove(queue);
        engine->stop();
    }
    void OnEngine(std::function<void()> f) {
        std::promise<void> done;
        // Posts f to the queue and blocks until it has run; the caller waits on done, so the
        // captured locals outlive the task.
        queue->callFunctionAsync([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    bool Forwarded() {
        bool yes = false;
        OnEngine([&] { yes = forwarder->isDeviceForwarded(261); });
        return yes;
    }

    Recorder log;
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("KestroUSB");
    std::shared_ptr<CommonCallableChannel> queue = std::make_shared<CommonCallableChannel>();
    std::shared_ptr<OneDeviceProvider> provider = std::make_shared<OneDeviceProvider>();
    std::shared_ptr<FakeUsbBackend> backend = std::make_shared<FakeUsbBackend>();
    std::shared_ptr<FakeUsbRedirHostFactory> hosts = std::make_shared<FakeUsbRedirHostFactory>();
    std::shared_ptr<Kestro::VmProxyHttpChannel> vmProxy;
    std::shared_ptr<UsbDeviceForwarder> forwarder;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>(log);
};

// Starts the PSK s_server that takes the place of the VM's usbredir port and returns its chosen
// port through port.
std::unique_ptr<PeerTest::PeerProcess> RedirServer(std::uint16_t& port) {
    auto server = std::make_unique<PeerTest::PeerProcess>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_3", "-nocert", "-psk", kKey,
        "-psk_identity", "kestro"});
    const std::string address = server->WaitForLine("ACCEPT ");
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    return server;
}

// As expected here: bcd 0x0300 gives Xhci even at speed 0; speed 4 or 5 gives Xhci with an older
// bcd; at speed 3, 0x0200 gives Ehci but 0x0110 gives Uhci; speed 2 gives Uhci.
TEST(UsbredirProtocolChoice, BySpecAndSpeed) {
    using P = Kestro::UsbredirProtocol;
    EXPECT_EQ(UsbredirProtocolForDevice(0x0300, 0), P::Xhci);
    EXPECT_EQ(UsbredirProtocolForDevice(0x0110, 3), P::Uhci);
    EXPECT_EQ(UsbredirProtocolForDevice(0x0200, 3), P::Ehci);
    EXPECT_EQ(UsbredirProtocolForDevice(0x0210, 4), P::Xhci);
    EXPECT_EQ(UsbredirProtocolForDevice(0x0200, 5), P::Xhci);
    EXPECT_EQ(UsbredirProtocolForDevice(0x0200, 2), P::Uhci);
}

TEST(UsbDeviceForwarderPeerTest, AttachCarryDetach) {
    std::uint16_t redirPort = 0;
    auto redir = RedirServer(redirPort);
    VmProxyPeer peer(nlohmann::json{
        {"answers",
         {{"POST /devices", {{"status", 201}, {"body", {{"data", {{"id", "d7"}, {"port", redirPort}}}}}}},
          {"DELETE /devices/d7", {{"status", 204}}}}}});
    ForwarderRun run(peer, redirPort);
    bool ok = true;
    run.OnEngine([&] { ok = run.forwarder->forwardDevice(261); });
    EXPECT_FALSE(ok);  // not before the VM proxy is started
    EXPECT_TRUE(peer.requestsTo("POST", "/devices").empty());
    // After notifications 100 and 101, forwardDevice succeeds. Asking twice for the same id still
    // yields true, while only one POST goes out, as checked below.
    run.OnEngine([&] {
        run.forwarder->onVmpNotificationChanged(100);
        run.forwarder->onVmpNotificationChanged(101);
        ok = run.forwarder->forwardDevice(261) && run.forwarder->forwardDevice(261);
    });
    EXPECT_TRUE(ok);
    ASSERT_TRUE(run.log.waitFor("forwarded 261"));
    EXPECT_TRUE(run.log.waitFor("channel port " + std::to_string(redirPort)));
    EXPECT_TRUE(run.Forwarded());
    auto posts = peer.requestsTo("POST", "/devices");
    ASSERT_EQ(posts.size(), 1u);
    // Ehci follows from spec 0x0200 and speed 3 set in ForwarderRun.
    EXPECT_EQ(nlohmann::json::parse(std::string(posts[0]["body"]))["protocol"], "EHCI");
    bool found = false;
    redir->WaitForLine("HELLO", &found);
    EXPECT_TRUE(found);

    std::promise<bool> done;
    // unforwardDevice returns at once and the completion callback fires later with the detach
    // result, so the future is awaited for up to 15 s.
    run.OnEngine([&] { ok = run.forwarder->unforwardDevice(261, run.engine, [&](bool r) { done.set_value(r); }); });
    EXPECT_TRUE(ok);
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(peer.requestsTo("DELETE", "/devices/d7").size(), 1u);
    EXPECT_FALSE(run.Forwarded());
    // A second unforward of the same id finds no session and returns false.
    run.OnEngine([&] { ok = run.forwarder->unforwardDevice(261, run.engine, [](bool) {}); });
    EXPECT_FALSE(ok);
}

TEST(UsbDeviceForwarderPeerTest, RefusedAndUnansweredAttaches) {
    VmProxyPeer peer(nlohmann::json{
        {"answers", {{"POST /devices", nlohmann::json::array({{{"status", 500}}, {{"status", 201}, {"delay", 30}}})}}}});
    ForwarderRun run(peer, 0);
    bool ok = false;
    run.OnEngine([&] {
        run.forwarder->onVmpNotificationChanged(100);
        // The short limit lets the unanswered case end well within the 10 s wait below.
        run.forwarder->SetAttachLimit(300ms);
        ok = run.forwarder->forwardDevice(261);
    });
    EXPECT_TRUE(ok);
    // 500: the session is erased (no error report), so the device can be
    // asked for again: a second attach request goes out.
    for (int i = 0; i < 500 && peer.requestsTo("POST", "/devices").size() < 2; ++i) {
        run.OnEngine([&] { run.forwarder->forwardDevice(261); });
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(peer.requestsTo("POST", "/devices").size(), 2u);
    EXPECT_EQ(run.log.count("error 261 -1"), 0u);
    // Unanswered: given up after the limit, reported as a forward error.
    ASSERT_TRUE(run.log.waitFor("error 261 -1", 10s));
    // After the limit runs out, the device is not counted as forwarded.
    EXPECT_FALSE(run.Forwarded());
}

}  // namespace
}  // namespace KestroUSB
