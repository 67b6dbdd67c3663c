// The device watcher and the default device manager on the scripted capture
// layer: the deferred first enumeration, a plugged microphone reported with
// its default flag after the rescan delay, an unplugged one ending its
// session first, and sessions replaced or stopped.
#include "audio/src/osx_audio_device_manager.h"

#include <gtest/gtest.h>

#include <deque>

#include "audio/src/audio_device_watcher.h"
#include "platform/audio/fake_audio_capture.h"
#include "testing/log_capture.h"

namespace {

// The main loop's timers as a list the test runs.
struct ManualScheduler {
    // One scheduled call and the delay it asked for; the delay is recorded but never waited out.
    struct Item {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };
    std::deque<Item> items;
    AudioDeviceWatcher::Scheduler Get() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            items.push_back({delay, std::move(work)});
        };
    }
    // Runs what was queued so far; returns the delays it ran.
    std::vector<long> RunQueued() {
        std::vector<long> delays;
        // The queue is taken first, so work that schedules more lands in items for the next
        // RunQueued call instead of in this loop. clear makes the moved-from deque certainly
        // empty.
        auto queued = std::move(items);
        items.clear();
        for (auto& item : queued) {
            delays.push_back(static_cast<long>(item.delay.count()));
            item.work();
        }
        return delays;
    }
};

class OsxAudioDeviceManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend->Plug("Built-in Microphone");
        backend->SetDefault("Built-in Microphone");
        manager = std::make_shared<OsxAudioDeviceManager>(backend);
        // Each event is recorded as its numeric value followed by the device name, or by "-" when
        // the id is kNoDevice.
        manager->addListener(this, [this](AudioDevice::Event event, std::uint32_t id, const std::string& name) {
            events.push_back(std::to_string(static_cast<int>(event)) + " " +
                             (id == AudioDeviceManager::kNoDevice ? "-" : name));
        });
        watcher = std::make_shared<AudioDeviceWatcher>(backend, manager, scheduler.Get());
        // Start(false) queues the first enumeration on the scheduler instead of running it at
        // once, so no event fires before RunQueued.
        watcher->Start(false);
    }

    std::shared_ptr<KestroPlatform::FakeAudioCaptureBackend> backend =
        std::make_shared<KestroPlatform::FakeAudioCaptureBackend>();
    std::shared_ptr<OsxAudioDeviceManager> manager;
    std::shared_ptr<AudioDeviceWatcher> watcher;
    ManualScheduler scheduler;
    std::vector<std::string> events;
};

TEST_F(OsxAudioDeviceManagerTest, EnumeratesAfterConstructionAndMarksTheDefault) {
    EXPECT_TRUE(events.empty());  // deferred
    scheduler.RunQueued();
    // The microphone is added (1) and then marked default (3), and each of those is followed by a
    // 4 event that carries no device.
    EXPECT_EQ(events, (std::vector<std::string>{"1 Built-in Microphone", "4 -", "3 Built-in Microphone", "4 -"}));
    EXPECT_EQ(manager->getDefaultDeviceId(), AudioDeviceWatcher::DeviceId("Built-in Microphone"));
}

TEST_F(OsxAudioDeviceManagerTest, APluggedDefaultMicrophoneIsReportedAfterTheRescan) {
    scheduler.RunQueued();
    events.clear();
    backend->Plug("USB Headset");
    backend->SetDefault("USB Headset");
    // Poll sees the new default before the device list has it, so it logs, reports nothing and
    // schedules a rescan.
    std::string log = KestroTest::CaptureLog([&] { watcher->Poll(); });
    EXPECT_TRUE(KestroTest::Contains(log, "Ignoring default microphone changed as not in the list yet")) << log;
    EXPECT_TRUE(events.empty());
    // The rescan is the only queued item, with a 250 ms delay; running it reports the headset as
    // added and as default.
    EXPECT_EQ(scheduler.RunQueued(), (std::vector<long>{250}));
    EXPECT_EQ(events, (std::vector<std::string>{"1 USB Headset", "4 -", "3 USB Headset", "4 -"}));
    EXPECT_EQ(manager->getDefaultDeviceId(), AudioDeviceWatcher::DeviceId("USB Headset"));
    events.clear();
    watcher->Poll();  // nothing new
    EXPECT_TRUE(scheduler.items.empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(OsxAudioDeviceManagerTest, UnpluggingARecordingMicrophoneEndsItsSessionFirst) {
    // The headset is plugged before the first enumeration but not made default, so it is listed
    // alongside the built-in microphone.
    backend->Plug("USB Headset");
    scheduler.RunQueued();
    const std::uint32_t headset = AudioDeviceWatcher::DeviceId("USB Headset");
    std::size_t received = 0;
    RecorderAudioFormat format;
    // Session 4 records from the headset, and record fills format with what the capture delivers.
    ASSERT_EQ(manager->record(4, headset, [&](const std::uint8_t*, std::size_t n) { received += n; }, format), 0);
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.bitsPerSample, 16);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sampleCount, 960);
    // 3840 bytes = 960 samples × 2 channels × 2 bytes, and the callback receives all of them.
    backend->Capture("USB Headset", std::vector<std::uint8_t>(3840));
    EXPECT_EQ(received, 3840u);

    events.clear();
    backend->Unplug("USB Headset");
    watcher->Poll();
    scheduler.RunQueued();
    // The removal (0) comes first, then the session's end (2), then a 4 event; afterwards no
    // session records and no stream stays open.
    EXPECT_EQ(events, (std::vector<std::string>{"0 USB Headset", "2 USB Headset", "4 -"}));
    EXPECT_FALSE(manager->isRecording(4));
    EXPECT_EQ(backend->OpenStreams("USB Headset"), 0);
}

TEST_F(OsxAudioDeviceManagerTest, RecordingAgainUnderTheSameSessionReplacesTheRunningOne) {
    scheduler.RunQueued();
    const std::uint32_t id = AudioDeviceWatcher::DeviceId("Built-in Microphone");
    int first = 0;
    int second = 0;
    RecorderAudioFormat format;
    ASSERT_EQ(manager->record(1, id, [&](const std::uint8_t*, std::size_t) { ++first; }, format), 0);
    // A second record under session 1 leaves one open stream, and only the newer callback sees
    // data.
    ASSERT_EQ(manager->record(1, id, [&](const std::uint8_t*, std::size_t) { ++second; }, format), 0);
    EXPECT_EQ(backend->OpenStreams("Built-in Microphone"), 1);
    backend->Capture("Built-in Microphone", std::vector<std::uint8_t>(16));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    // While paused, captured data does not reach the callback; after unpausing, the next capture
    // gets through.
    manager->pauseAll(true);
    backend->Capture("Built-in Microphone", std::vector<std::uint8_t>(16));
    EXPECT_EQ(second, 1);
    manager->pauseAll(false);
    backend->Capture("Built-in Microphone", std::vector<std::uint8_t>(16));
    EXPECT_EQ(second, 2);

    EXPECT_EQ(manager->stopRecording(1), 0);
    EXPECT_EQ(manager->stopRecording(99), 0);  // unknown: nothing to do
    // An id that matches no device fails with -1.
    KestroTest::CaptureLog([&] { EXPECT_EQ(manager->record(2, 12345, nullptr, format), -1); });
    backend->FailNextOpen("Built-in Microphone");
    // A failed open also returns -1.
    KestroTest::CaptureLog([&] { EXPECT_EQ(manager->record(3, id, nullptr, format), -1); });
    // The failed session stays registered (inert) until replaced.
    EXPECT_TRUE(manager->isRecording(3));
    // recordDefault under session 3 replaces the inert session and opens the default microphone's
    // stream.
    EXPECT_EQ(manager->recordDefault(3, nullptr, format), 0);
    EXPECT_EQ(backend->OpenStreams("Built-in Microphone"), 1);
}

}  // namespace
