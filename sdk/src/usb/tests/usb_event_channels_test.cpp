/*
 * Runs the libusb event channels on an engine over FakeUsbBackend. LibusbPollChannel handles
 * backend events, and UsbHotplugWatcherChannel turns injected arrivals and departures into
 * callbacks on registered listeners. Channels start when added to the engine, and an empty
 * RunOnEngine task lets that happen before any state is checked. After removal and stop, each
 * engine test asserts the engine left no handle open. One test repeats start and stop against the
 * real libusb context and skips when that context cannot initialise.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_usb_backend_fixture.h"
#include "testing/engine_fixtures.h"
#include "usb/libusb_poll_channel.h"
#include "usb/usb_context_holder.h"
#include "usb/usb_hotplug_channel.h"

namespace KestroUSB {
namespace {

using KestroUSBTest::FakeUsbBackend;
using KestroUSBTest::MakeFakeDevice;

// Callbacks may come from a thread other than the test's, so events are guarded and each one wakes
// the waiter. WaitFor gives up after 10 s.
struct Listener : IUsbHotplugCallback {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    void OnHotplugDeviceArrived(std::uint8_t, std::uint8_t a) override { Add("in " + std::to_string(a)); }
    void OnHotplugDeviceLeft(std::uint8_t, std::uint8_t a) override { Add("out " + std::to_string(a)); }
    void Add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }
};

TEST(UsbEventChannels, HotplugEventsReachTheEngineInOrder) {
    auto backend = std::make_shared<FakeUsbBackend>();
    auto engine = std::make_shared<BaseEngine>("usb-test");
    engine->start();
    auto poll = std::make_shared<LibusbPollChannel>(backend);
    auto watcher = std::make_shared<UsbHotplugWatcherChannel>(backend);
    auto listener = std::make_shared<Listener>();
    watcher->AddHotplugCallback(listener);
    engine->Add(watcher);
    engine->Add(poll);
    // The empty task lets both channels start before the state check.
    ASSERT_TRUE(KestroTest::RunOnEngine(*engine, [] {}));
    EXPECT_EQ(watcher->getChannelState(), Channel::State::Running);
    backend->InjectArrival(MakeFakeDevice(1, 4, 1, 2, {}));
    backend->InjectArrival(MakeFakeDevice(1, 5, 1, 2, {}));
    backend->InjectDeparture(1, 4);
    ASSERT_TRUE(listener->WaitFor(3));
    // Events arrive in the order they were injected.
    EXPECT_EQ(listener->events, (std::vector<std::string>{"in 4", "in 5", "out 4"}));
    engine->Remove(poll);
    engine->Remove(watcher);
    // A second empty task lets the removals take effect before the poll state is read.
    ASSERT_TRUE(KestroTest::RunOnEngine(*engine, [] {}));
    EXPECT_EQ(poll->getChannelState(), Channel::State::Stopped);
    engine->stop();
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
}

TEST(UsbEventChannels, InterruptedWaitGoesOnAndOtherErrorsStop) {
    auto backend = std::make_shared<FakeUsbBackend>();
    LibusbPollChannel poll(backend);
    ASSERT_TRUE(poll.start(nullptr));
    backend->InjectEventError(-10);  // a signal
    backend->InjectEventError(-1);   // an I/O error
    // Polls the state for up to 1000*5 ms = 5 s.
    for (int i = 0; i < 1000 && poll.getChannelState() == Channel::State::Running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(poll.getChannelState(), Channel::State::Stopped);
    // At least two handle calls show the loop went on after the interrupted wait before the I/O
    // error stopped it.
    EXPECT_GE(backend->handleEventsCalls, 2);
    // stop still returns true on a channel that already stopped itself.
    EXPECT_TRUE(poll.stop());
}

TEST(UsbEventChannels, WatcherRefusesWithoutHotplugAndFailedRegistrationStops) {
    auto backend = std::make_shared<FakeUsbBackend>();
    backend->hotplugSupported = false;
    // Without hot-plug support, the constructor throws.
    EXPECT_THROW(UsbHotplugWatcherChannel{backend}, std::runtime_error);
    backend->hotplugSupported = true;
    backend->registerResult = -1;
    auto engine = std::make_shared<BaseEngine>("usb-test");
    engine->start();
    auto watcher = std::make_shared<UsbHotplugWatcherChannel>(backend);
    engine->Add(watcher);
    // With registration returning -1, the watcher is not running after start; Remove still brings
    // it to Stopped.
    ASSERT_TRUE(KestroTest::RunOnEngine(*engine, [] {}));
    EXPECT_FALSE(watcher->isRunning());
    engine->Remove(watcher);
    EXPECT_EQ(watcher->getChannelState(), Channel::State::Stopped);
    engine->stop();
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
}

TEST(UsbEventChannels, RealLibusbStartsAndStopsWithoutDevices) {
    try {
        UsbContextHolder::Instance();
    } catch (const std::exception&) {
        GTEST_SKIP() << "libusb cannot initialise here";
    }
    auto engine = std::make_shared<BaseEngine>("usb-real");
    engine->start();
    // Default-constructed channels use the real libusb context.
    auto poll = std::make_shared<LibusbPollChannel>();
    auto watcher = std::make_shared<UsbHotplugWatcherChannel>();
    engine->Add(watcher);
    engine->Add(poll);
    ASSERT_TRUE(KestroTest::RunOnEngine(*engine, [] {}));
    EXPECT_TRUE(watcher->isRunning());
    EXPECT_TRUE(poll->isRunning());
    engine->Remove(poll);
    engine->Remove(watcher);
    engine->stop();
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
}

}  // namespace
}  // namespace KestroUSB
