// The device manager against the stand-in VM proxy: the state roads with
// their callbacks, refusals, restarts, the client-removal limit, forwarding
// through a recording forwarder and the saved devices.

#include "usb/usb_device_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>

#include "core/base_engine.h"
#include "settings/settings.h"
#include "testing/temp_dir.h"
#include "utils/common_callable_channel.h"
#include "vmproxy/tests/vm_proxy_peer_fixture.h"

namespace KestroUSB {
namespace {

using namespace std::chrono_literals;
using VmProxyTest::Recorder;
using VmProxyTest::VmProxyPeer;

// Provider whose device map and filtered set the tests fill directly. Reads take the mutex because
// the manager can read from the engine thread while the test thread adds devices. getDevice uses
// at(), so an unknown key throws std::out_of_range.
class FakeProvider : public IUsbDeviceProvider {
  public:
    std::mutex mutex;
    std::unordered_map<int, UsbDevice> devices;
    std::set<int> filtered;
    bool init(bool) override { return true; }
    std::unordered_map<int, UsbDevice> getDevices() override {
        std::lock_guard lock(mutex);
        return devices;
    }
    void refreshDevices() override {}
    UsbDevice getDevice(int key) override {
        std::lock_guard lock(mutex);
        return devices.at(key);
    }
    bool findDevice(int key) override {
        std::lock_guard lock(mutex);
        return devices.contains(key);
    }
    bool isDeviceFilteredOut(int key) override {
        std::lock_guard lock(mutex);
        return filtered.contains(key);
    }
    void addObserver(std::shared_ptr<IUsbDeviceProviderObserver>) override {}
    void removeObserver(std::shared_ptr<IUsbDeviceProviderObserver>) override {}
    bool needsPermission() override { return false; }
    // Stores the device under MakeUsbDeviceId(bus, address), replacing any device already there.
    // Bus and address are cut to 8 bits.
    void Add(int bus, int address, std::uint16_t vid, std::uint16_t pid, std::string name,
             std::vector<UsbInterfaceClass> classes) {
        UsbDevice d;
        d.bus = static_cast<std::uint8_t>(bus);
        d.address = static_cast<std::uint8_t>(address);
        d.vendorId = vid;
        d.productId = pid;
        d.deviceName = std::move(name);
        d.classList = std::move(classes);
        std::lock_guard lock(mutex);
        devices[MakeUsbDeviceId(bus, address)] = d;
    }
};

// Forwards at once and reports back; records what it was asked.
class RecordingForwarder : public IUsbDeviceForwarder {
  public:
    explicit RecordingForwarder(Recorder& log) : m_Log(log) {}
    void start() override { m_Log.add("fwd start"); }
    void stop() override { m_Log.add("fwd stop"); }
    // Records the id, then reports the forward through the registered callback if that callback is
    // still alive. The manager's forwarded notice can therefore arrive before this call returns.
    bool forwardDevice(int id) override {
        m_Log.add("fwd forward " + std::to_string(id));
        {
            std::lock_guard lock(m_Mutex);
            m_Forwarded.insert(id);
        }
        if (auto cb = m_Callback.lock()) cb->onDeviceForwarded(id);
        return true;
    }
    // Erases the id and reports the unforward before calling done(true), so the manager already
    // sees the device as released when its completion runs. An empty done is skipped.
    bool unforwardDevice(int id, std::weak_ptr<BaseEngine>, std::function<void(bool)> done) override {
        m_Log.add("fwd unforward " + std::to_string(id));
        {
            std::lock_guard lock(m_Mutex);
            m_Forwarded.erase(id);
        }
        if (auto cb = m_Callback.lock()) cb->onDeviceUnforwarded(id);
        if (done) done(true);
        return true;
    }
    // Clears every id without any per-device callback. done is called unconditionally, so an empty
    // function would throw std::bad_function_call.
    bool unforwardAllDevices(std::weak_ptr<BaseEngine>, std::function<void()> done) override {
        m_Log.add("fwd unforward all");
        {
            std::lock_guard lock(m_Mutex);
            m_Forwarded.clear();
        }
        done();
        return true;
    }
    bool unforwardDevice(int id, std::weak_ptr<BaseEngine> engine) override {
        return unforwardDevice(id, engine, {});
    }
    bool isDeviceForwarded(int id) override {
        std::lock_guard lock(m_Mutex);
        return m_Forwarded.contains(id);
    }
    // Only one callback is held: adding replaces it, and removing clears it whatever pointer is
    // passed.
    void addCallback(std::weak_ptr<IUsbDeviceForwarderCallback> cb) override { m_Callback = cb; }
    void removeCallback(std::weak_ptr<IUsbDeviceForwarderCallback>) override { m_Callback.reset(); }

  private:
    Recorder& m_Log;
    std::mutex m_Mutex;
    std::set<int> m_Forwarded;
    std::weak_ptr<IUsbDeviceForwarderCallback> m_Callback;
};

// Turns each manager callback into a log line. Device lines carry only the address, so "forwarded
// 6" means address 6 on any bus; disconnect lines carry the reason's integer value.
class CallbackLog : public SimpleUsbManagerCallback {
  public:
    explicit CallbackLog(Recorder& log) : m_Log(log) {}
    void OnStopped() override { m_Log.add("stopped"); }
    void OnConnecting() override { m_Log.add("connecting"); }
    void OnConnected() override { m_Log.add("connected"); }
    void OnDisconnecting() override { m_Log.add("disconnecting"); }
    void OnDisconnected(DisconnectReason r) override {
        m_Log.add("disconnected " + std::to_string(static_cast<int>(r)));
    }
    void OnDeviceArrived(const UsbDevice& d) override { m_Log.add("arrived " + std::to_string(d.address)); }
    void OnDeviceLeft(const UsbDevice& d) override { m_Log.add("left " + std::to_string(d.address)); }
    void OnDeviceForwarded(const UsbDevice& d) override { m_Log.add("forwarded " + std::to_string(d.address)); }
    void OnDeviceUnforwarded(const UsbDevice& d) override {
        m_Log.add("unforwarded " + std::to_string(d.address));
    }

  private:
    Recorder& m_Log;
};

// Wires a UsbDeviceManager to a real engine thread and call queue, FakeProvider and a forwarder
// factory. The destructor tears these down in the order the engine needs.
class ManagerRun {
  public:
    explicit ManagerRun(const VmProxyPeer& peer) {
        ::setenv("KESTRO_VMPROXY_CA_FILE", peer.caFile().c_str(), 1);
        // Settings are read and written in a file inside this run's temp dir, so saved devices
        // from one test cannot reach another.
        Settings::SetDefaultFilePath(dir.File("kestrousb.conf"));
        engine->start();
        engine->Add(queue);
        // Blocks until the queue has run a first callback, so the channel is live on the engine
        // before the manager posts to it.
        std::promise<void> ready;
        engine->CallCb(queue, [&] { ready.set_value(); });
        ready.get_future().wait();
        // The manager schedules its work through this lambda. ForwardDevice posts are logged with
        // their delay in microseconds so tests can check the spacing; the same raw microsecond
        // count is handed to the queue.
        auto post = [this](const char* name, std::function<void()> task, std::chrono::microseconds delay) {
            if (std::string(name) == "ForwardDevice") {
                posts.add("post ForwardDevice " + std::to_string(delay.count()));
            }
            return queue->callFunctionAsync(std::move(task), delay.count());
        };
        auto purge = [this] { queue->synchronousPurge(); };
        manager = std::make_shared<UsbDeviceManager>(provider, engine, post, purge,
                                                     [this](const ForwarderContext& context) {
                                                         log.add("tlskey " + context.tlsKey.Reveal());
                                                         forwarder = std::make_shared<RecordingForwarder>(log);
                                                         return forwarder;
                                                     });
        manager->AddCallback(callbacks);
        manager->Init();
    }
    // Stops the manager only if it is still running, and waits up to 15 s for the stopped callback
    // before the engine is stopped.
    ~ManagerRun() {
        if (manager->GetState() != UsbDeviceManager::State::Stopped) {
            manager->Stop();
            log.waitFor("stopped", 15s);
        }
        engine->Remove(queue);
        engine->stop();
        ::unsetenv("KESTRO_VMPROXY_CA_FILE");
    }
    // Runs on the engine thread and waits.
    void OnEngine(std::function<void()> f) {
        // f and done are captured by reference, which holds only because this method waits for the
        // task before returning.
        std::promise<void> done;
        queue->callFunctionAsync([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Members are destroyed in reverse order: manager goes before the engine, queue and provider
    // it uses, and the temp dir holding the settings file goes last.
    KestroTest::TempDir dir{"kestro-usbmgr"};
    Recorder log;
    Recorder posts;
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("KestroUSB");
    std::shared_ptr<CommonCallableChannel> queue = std::make_shared<CommonCallableChannel>();
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::shared_ptr<RecordingForwarder> forwarder;
    std::shared_ptr<CallbackLog> callbacks = std::make_shared<CallbackLog>(log);
    std::shared_ptr<UsbDeviceManager> manager;
};

// The delay is n squared seconds plus 1 ms, capped at 60 s. 7 gives 49*1000+1 = 49001 ms, while 8
// would give 64001 and is cut to 60000. A count of 1<<30 must still give the cap.
TEST(UsbRestartDelay, GrowsAsSquaresAndIsCapped) {
    EXPECT_EQ(UsbRestartDelay(0), 1ms);
    EXPECT_EQ(UsbRestartDelay(1), 1001ms);
    EXPECT_EQ(UsbRestartDelay(2), 4001ms);
    EXPECT_EQ(UsbRestartDelay(7), 49001ms);
    EXPECT_EQ(UsbRestartDelay(8), 60000ms);
    EXPECT_EQ(UsbRestartDelay(1 << 30), 60000ms);
}

// Runs the whole path: connect, forward including a filtered and a repeated device, save,
// unforward, disconnect twice and stop, then check the state callbacks arrived in order.
TEST(UsbDeviceManagerPeerTest, ConnectForwardDisconnectAndStop) {
    VmProxyPeer peer;
    ManagerRun run(peer);
    run.provider->Add(1, 5, 0x0781, 0x5567, "Cruzer", {{8, 6, 80}});
    run.provider->Add(1, 6, 0x046d, 0xc52b, "Keyboard", {{3, 1, 1}});
    run.provider->Add(1, 7, 0x1d6b, 0x0002, "Hub", {{9, 0, 0}});
    run.provider->filtered.insert(MakeUsbDeviceId(1, 7));
    bool ok = false;
    // Connect runs on the engine thread through OnEngine. A second Connect while connected returns
    // false and sends no second client request.
    run.OnEngine([&] { ok = run.manager->Connect("legacy", peer.url(), "", "TOKEN-SECRET"); });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(run.log.waitFor("connected"));
    EXPECT_EQ(run.log.count("tlskey TLSKEYSECRET1"), 1u);
    run.OnEngine([&] { ok = run.manager->Connect("legacy", peer.url(), "", "TOKEN-SECRET"); });
    EXPECT_FALSE(ok);
    // Exactly one client was created, and its JSON body has type "usb".
    auto posts = peer.requestsTo("POST", "/clients");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(std::string(posts[0]["body"]))["type"], "usb");

    run.OnEngine([&] {
        run.manager->ForwardDevice(MakeUsbDeviceId(1, 5), 0us);
        run.manager->ForwardDevice(MakeUsbDeviceId(1, 6), 0us);
        run.manager->ForwardDevice(MakeUsbDeviceId(1, 7), 0us);  // filtered: refused
        run.manager->ForwardDevice(MakeUsbDeviceId(1, 5), 0us);
    });
    // Once address 6 is reported, the filtered hub must never have reached the forwarder; 263 is
    // MakeUsbDeviceId(1, 7), that is 1*256+7.
    ASSERT_TRUE(run.log.waitFor("forwarded 6"));
    EXPECT_EQ(run.log.count("fwd forward 263"), 0u);
    std::vector<DeviceEntry> entries;
    run.OnEngine([&] { run.manager->GetDevices(entries); });
    EXPECT_EQ(entries.size(), 2u);
    // Saved: the storage device once; never the boot keyboard or the hub.
    auto saved = Settings().getUsbDevices();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (SavedUsbDevice{"Cruzer", 0x0781, 0x5567}));

    run.OnEngine([&] { run.manager->UnforwardDevice(MakeUsbDeviceId(1, 5)); });
    ASSERT_TRUE(run.log.waitFor("unforwarded 5"));
    // Unforwarding on request removes the saved entry; an unplug does not, as the next test shows.
    EXPECT_TRUE(Settings().getUsbDevices().empty());

    run.OnEngine([&] { ok = run.manager->Disconnect(); });
    EXPECT_TRUE(ok);
    // A requested disconnect reports reason 1, and client c1 is deleted exactly once. A second
    // Disconnect then returns false.
    ASSERT_TRUE(run.log.waitFor("disconnected 1"));
    EXPECT_EQ(peer.requestsTo("DELETE", "/clients/c1").size(), 1u);
    run.OnEngine([&] { ok = run.manager->Disconnect(); });
    EXPECT_FALSE(ok);
    run.manager->Stop();  // from the test thread
    ASSERT_TRUE(run.log.waitFor("stopped"));
    auto lines = run.log.lines();
    std::vector<std::string> states;
    // Keeps only the state callbacks, in arrival order, and drops the device lines.
    for (auto& l : lines) {
        if (l == "connecting" || l == "connected" || l == "disconnecting" || l.rfind("disconnected", 0) == 0 ||
            l == "stopped") {
            states.push_back(l);
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected 1",
                                                "stopped"}));
    // Once stopped, the manager refuses Connect.
    run.OnEngine([&] { ok = run.manager->Connect("legacy", peer.url(), "", "T"); });
    EXPECT_FALSE(ok);
}

// Calls the observer methods directly from the test thread, as a hot-plug would. A plain device
// arrives and leaves, then the forwarded one leaves.
TEST(UsbDeviceManagerPeerTest, UnpluggedForwardedDeviceIsReleasedFirst) {
    VmProxyPeer peer;
    ManagerRun run(peer);
    run.provider->Add(1, 5, 0x0781, 0x5567, "Cruzer", {{8, 6, 80}});
    run.provider->Add(1, 6, 0x0782, 0x5567, "Other", {{8, 6, 80}});
    run.OnEngine([&] { run.manager->Connect("legacy", peer.url(), "", "T"); });
    ASSERT_TRUE(run.log.waitFor("connected"));
    run.OnEngine([&] { run.manager->ForwardDevice(MakeUsbDeviceId(1, 5), 0us); });
    ASSERT_TRUE(run.log.waitFor("forwarded 5"));
    const UsbDevice forwarded = run.provider->getDevice(MakeUsbDeviceId(1, 5));
    const UsbDevice plain = run.provider->getDevice(MakeUsbDeviceId(1, 6));
    run.manager->onDeviceAdded(plain);
    run.manager->onDeviceRemoved(plain);
    run.manager->onDeviceRemoved(forwarded);
    ASSERT_TRUE(run.log.waitFor("left 5"));
    auto lines = run.log.lines();
    // Gives a line's index in the log, or the log size if the line is missing, so a missing line
    // sorts last.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("arrived 6"), at("left 6"));
    // The forwarded device 261 (bus 1, address 5) is unforwarded before its left callback. The
    // never-forwarded 262 is not unforwarded at all.
    EXPECT_LT(at("fwd unforward 261"), at("left 5"));
    EXPECT_EQ(run.log.count("fwd unforward 262"), 0u);
    // Unplugging changes no saved entry.
    EXPECT_EQ(Settings().getUsbDevices().size(), 1u);
}

// Four saved entries match plugged devices by vendor and product, but the last entry's name
// differs from the plugged device "renamed".
TEST(UsbDeviceManagerPeerTest, SavedDevicesAreForwardedAgainInSteps) {
    VmProxyPeer peer;
    ManagerRun run(peer);
    run.provider->Add(1, 2, 0x0781, 0x5567, "A", {{8, 6, 80}});
    run.provider->Add(1, 3, 0x0782, 0x5567, "B", {{8, 6, 80}});
    run.provider->Add(1, 4, 0x0783, 0x5567, "C", {{8, 6, 80}});
    run.provider->Add(1, 8, 0x0784, 0x5567, "renamed", {{8, 6, 80}});
    Settings().setUsbDevices({{"A", 0x0781, 0x5567}, {"B", 0x0782, 0x5567}, {"C", 0x0783, 0x5567},
                              {"old name", 0x0784, 0x5567}});
    // The mode name is given in capitals here and still connects and forwards.
    run.OnEngine([&] { run.manager->Connect("LEGACY", peer.url(), "", "T"); });
    ASSERT_TRUE(run.log.waitFor("forwarded 4"));
    // The three matching saved devices are posted 150 ms (150000 µs) apart, starting at 0.
    EXPECT_EQ(run.posts.lines(), (std::vector<std::string>{"post ForwardDevice 0", "post ForwardDevice 150000",
                                                           "post ForwardDevice 300000"}));
    // 264 is bus 1, address 8, the device whose saved name no longer matches, so it is never
    // forwarded.
    EXPECT_EQ(run.log.count("fwd forward 264"), 0u);
}

// Each refusal status maps to its own disconnect reason, and only 500 leads to a restart.
TEST(UsbDeviceManagerPeerTest, RefusedClientCreation) {
    struct Case {
        int status;
        std::string reason;
        bool restarts;
    };
    const Case cases[] = {{403, "disconnected 5", false}, {404, "disconnected 6", false},
                          {500, "disconnected 7", true}};
    for (const Case& c : cases) {
        // Each case gets a new peer that answers POST /clients with only the status, and a new
        // manager.
        VmProxyPeer peer(nlohmann::json{{"answers", {{"POST /clients", {{"status", c.status}}}}}});
        ManagerRun run(peer);
        run.OnEngine([&] { run.manager->Connect("legacy", peer.url(), "", "T"); });
        ASSERT_TRUE(run.log.waitFor(c.reason)) << c.status;
        if (c.restarts) {
            // The first restart comes after 1 ms.
            ASSERT_TRUE(run.log.waitUntil([](const auto& lines) {
                return std::count(lines.begin(), lines.end(), "connecting") >= 2;
            })) << c.status;
        }
        run.manager->Stop();
        ASSERT_TRUE(run.log.waitFor("stopped")) << c.status;
        // Without a restart there is exactly one client request and one connecting line, even
        // after Stop.
        if (!c.restarts) {
            EXPECT_EQ(peer.requestsTo("POST", "/clients").size(), 1u) << c.status;
            EXPECT_EQ(run.log.count("connecting"), 1u) << c.status;
        }
    }
}

TEST(UsbDeviceManagerPeerTest, UnansweredClientRemovalEndsAtTheLimit) {
    // The peer delays its answer to the client DELETE. Stop must still reach stopped within 9 s
    // with one reason-1 disconnect, so stopping does not wait for that late answer.
    VmProxyPeer peer(nlohmann::json{{"answers", {{"DELETE /clients/c1", {{"status", 204}, {"delay", 30}}}}}});
    ManagerRun run(peer);
    run.OnEngine([&] { run.manager->Connect("legacy", peer.url(), "", "T"); });
    ASSERT_TRUE(run.log.waitFor("connected"));
    const auto start = std::chrono::steady_clock::now();
    run.manager->Stop();
    ASSERT_TRUE(run.log.waitFor("stopped", 12s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(run.log.count("disconnected 1"), 1u);
}

}  // namespace
}  // namespace KestroUSB
