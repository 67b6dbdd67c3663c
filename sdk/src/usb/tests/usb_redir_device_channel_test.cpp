/*
 * Exercises the byte ring and the redirect channel with no network and no real device.
 * LoopbackRedirChannel stubs the connection: Send appends to a string and StopChannel only counts
 * calls. RedirFixture pairs that channel with a fake backend holding one plugged device and with a
 * fake host factory. Tests push bytes in with Feed, open with OpenAndForwardDevice and drain with
 * OnUsbRedirWriteAsync. They then read the sent string, the stop count and the Reports event list.
 */
#include "usb/usb_redir_device_channel.h"

#include <gtest/gtest.h>

#include "fake_usb_backend_fixture.h"
#include "fake_usb_redir_host_fixture.h"

namespace KestroUSB {
namespace {

using KestroUSBTest::FakeUsbBackend;
using KestroUSBTest::FakeUsbRedirHostFactory;
using KestroUSBTest::MakeFakeDevice;

// The numbers fix kCapacity at 65536: 65000 plus 535 fills the ring to 65535, one below capacity.
TEST(UsbRedirRing, WrapsAndNeverHoldsTheFullCapacity) {
    UsbRedirRing ring;
    std::vector<std::uint8_t> big(UsbRedirRing::kCapacity, 7);
    EXPECT_EQ(ring.Put(big.data(), big.size()), UsbRedirRing::kCapacity - 1);
    std::vector<std::uint8_t> out(UsbRedirRing::kCapacity);
    EXPECT_EQ(ring.Take(out.data(), 65000), 65000u);
    // With 535 held and the write index at 65535, one byte lands in the last slot and the other
    // 64999 start again from 0, so 65535 are held.
    EXPECT_EQ(ring.Put(big.data(), 65000), 65000u);  // wraps
    EXPECT_EQ(ring.Held(), 65535u);
    EXPECT_EQ(ring.Take(out.data(), out.size()), 65535u);
    EXPECT_EQ(ring.Held(), 0u);

    UsbRedirRing exact;
    EXPECT_EQ(exact.Put(big.data(), 65000), 65000u);
    // Only 535 more fit, because the ring stops one byte below capacity.
    EXPECT_EQ(exact.Put(big.data(), 1000), 535u);
    EXPECT_EQ(exact.WriteIndex(), 65535u);
    exact.Take(out.data(), 10);
    // The Take of 10 freed room, so this byte is accepted and carries the write index from 65535
    // onto the wrap.
    EXPECT_EQ(exact.Put(big.data(), 1), 1u);
    EXPECT_EQ(exact.WriteIndex(), 0u);  // an index reaching the capacity becomes 0
}

// The glue without a network: sends go to a string.
class LoopbackRedirChannel : public UsbRedirDeviceChannel {
  public:
    using UsbRedirDeviceChannel::UsbRedirDeviceChannel;
    bool start(uv_loop_s*) override { return true; }
    bool stop() override { return true; }
    bool isRunning() override { return true; }
    State getChannelState() override { return State::Running; }
    void onChannelStateChanged(State, State) override {}
    bool IsConnected() override { return true; }
    bool Send(const std::uint8_t* data, std::uint32_t length) override {
        sent.append(reinterpret_cast<const char*>(data), length);
        return sendOk;
    }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        return Send(data, static_cast<std::uint32_t>(length));
    }
    // Received bytes go straight into the base channel's handling, as the network side would
    // deliver them.
    void OnDataReceived(std::uint8_t* data, std::size_t length) override { OnDataReceived2(data, length); }
    // Counting stops lets each test check how many times a failure ended the channel.
    void StopChannel() override { ++stops; }

    std::string sent;
    bool sendOk = true;
    int stops = 0;
};

// Records each callback as a line of text so a test can compare the whole sequence.
struct Reports : IUsbRedirDeviceCallback {
    std::vector<std::string> events;
    void onRedirDeviceForwarded(int id) override { events.push_back("forwarded " + std::to_string(id)); }
    void onRedirDeviceError(int id, int code) override {
        events.push_back("error " + std::to_string(id) + " " + std::to_string(code));
    }
    void onRedirDeviceUnforwarded(int id) override { events.push_back("unforwarded " + std::to_string(id)); }
};

struct RedirFixture : ::testing::Test {
    std::shared_ptr<FakeUsbBackend> backend = std::make_shared<FakeUsbBackend>();
    std::shared_ptr<FakeUsbRedirHostFactory> hosts = std::make_shared<FakeUsbRedirHostFactory>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::unique_ptr<LoopbackRedirChannel> channel;
    void SetUp() override {
        backend->Plug(MakeFakeDevice(1, 5, 0x0781, 0x5567, {{8, 6, 80}}));
        channel = std::make_unique<LoopbackRedirChannel>(1, 5, reports, nullptr, backend, hosts);
    }
    void Feed(const std::string& text) {
        channel->OnDataReceived2(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
};

TEST_F(RedirFixture, BytesBeforeTheHostAreReadWhenItOpens) {
    Feed("early");
    ASSERT_TRUE(channel->OpenAndForwardDevice(nullptr));
    EXPECT_TRUE(channel->IsHostOpen());
    // 261 is 1 * 256 + 5, the MakeUsbDeviceId key for the bus 1, address 5 the channel was built
    // with.
    EXPECT_EQ(reports->events, (std::vector<std::string>{"forwarded 261"}));
    // An empty write function routes the output through Send into sent. The fake host's greeting
    // comes first, then the echo of the bytes fed before opening.
    channel->OnUsbRedirWriteAsync({});
    EXPECT_EQ(channel->sent, "HELLO\nECHO:early");
    Feed("more");
    std::string viaSend;
    // When a write function is given, the output goes to it instead.
    channel->OnUsbRedirWriteAsync([&](const std::uint8_t* d, std::size_t n) {
        viaSend.append(reinterpret_cast<const char*>(d), n);
        return true;
    });
    EXPECT_EQ(viaSend, "ECHO:more");
    EXPECT_EQ(backend->openHandles, 1);  // the host owns the handle
    EXPECT_EQ(channel->stops, 0);
}

TEST_F(RedirFixture, FailuresStopTheChannel) {
    struct Case {
        const char* name;
        std::function<void(RedirFixture&)> act;
    };
    const Case cases[] = {
        {"chunk that can never fit", [](RedirFixture& f) { f.Feed(std::string(UsbRedirRing::kCapacity, 'x')); }},
        {"host read error", [](RedirFixture& f) {
             // A negative read result from the fake host counts as a read failure.
             f.hosts->readResult = -4;
             f.Feed("x");
         }},
        {"send error", [](RedirFixture& f) {
             f.Feed("x");
             f.channel->sendOk = false;
             f.channel->OnUsbRedirWriteAsync({});
         }},
    };
    for (const Case& c : cases) {
        // SetUp replaces the channel but not the backend or host factory, which are member
        // initialisers. A setting left by an earlier case, such as readResult = -4, must therefore
        // be reset by hand.
        SetUp();
        hosts->readResult = 0;
        ASSERT_TRUE(channel->OpenAndForwardDevice(nullptr)) << c.name;
        c.act(*this);
        // Each failure must stop the channel exactly once.
        EXPECT_EQ(channel->stops, 1) << c.name;
    }
}

TEST_F(RedirFixture, EndOfStreamReportsTheErrorAndStops) {
    ASSERT_TRUE(channel->OpenAndForwardDevice(nullptr));
    // The code is passed to onRedirDeviceError unchanged; -4095 is also the forwarder's
    // kChannelEndedError.
    channel->OnReceiveError(-4095);
    EXPECT_EQ(reports->events.back(), "error 261 -4095");
    EXPECT_EQ(channel->stops, 1);
}

TEST_F(RedirFixture, OpeningFailures) {
    auto missing = std::make_unique<LoopbackRedirChannel>(9, 9, reports, nullptr, backend, hosts);
    // No device is plugged at bus 9 address 9, so opening fails.
    EXPECT_FALSE(missing->OpenAndForwardDevice(nullptr));
    hosts->refuse = true;
    EXPECT_FALSE(channel->OpenAndForwardDevice(nullptr));
    // Neither failed open produces a forwarded or error report.
    EXPECT_TRUE(reports->events.empty());
}

}  // namespace
}  // namespace KestroUSB
