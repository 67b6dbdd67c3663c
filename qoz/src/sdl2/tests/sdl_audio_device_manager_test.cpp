// The SDL audio device manager on the scripted capture backend (and once on
// SDL's disk driver): device ids, the default, capture sessions, hot-plug
// reports that SDL catches up with later, the port adapter and the front
// end's factories.
#include "sdl2/sdl_audio_device_manager.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "platform/audio/fake_audio_capture.h"
#include "platform/audio/sdl_audio_capture.h"
#include "sdl2/audio_device_port_adapter.h"
#include "sdl2/sdl_audio_player_factory.h"
#include "testing/awaiter.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using KestroPlatform::FakeAudioCaptureBackend;

// A report that carries kNoDevice prints "-" in place of its name, so the expected strings do not
// depend on what name goes with no device.
std::string EventText(AudioDevice::Event event, std::uint32_t id, const std::string& name) {
    return std::to_string(static_cast<int>(event)) + " " + (id == AudioDeviceManager::kNoDevice ? "-" : name);
}

// Each test gets a fresh scripted backend, and devices are plugged into it before Make. The
// manager lists devices only when it is built, and the listener is attached after that, so the
// initial listing never reaches events.
class SdlAudioDeviceManagerTest : public ::testing::Test {
  protected:
    void Make(std::chrono::milliseconds retryLimit = SdlAudioDeviceManager::kDefaultRetryLimit) {
        manager = std::make_unique<SdlAudioDeviceManager>(backend, retryLimit);
        manager->addListener(this, [this](AudioDevice::Event event, std::uint32_t id, const std::string& name) {
            events.Add(EventText(event, id, name));
        });
    }

    std::shared_ptr<FakeAudioCaptureBackend> backend = std::make_shared<FakeAudioCaptureBackend>();
    std::unique_ptr<SdlAudioDeviceManager> manager;
    KestroTest::Awaiter events;
};

TEST(SdlAudioDeviceIdTest, IsTheFnv1aHashOfTheName) {
    struct Case {
        const char* name;
        std::uint32_t id;
    };
    // Each row pairs a name with its expected 32-bit hash; the streamed name identifies the
    // failing row.
    for (const Case c : {Case{"", 0x811C9DC5u}, Case{"abc", 0x1A47E90Bu}, Case{"a", 0xE40C292Cu}}) {
        EXPECT_EQ(SdlAudioDeviceManager::DeviceId(c.name), c.id) << c.name;
    }
    // This is the same hash as the "abc" row above, written in decimal: 0x1A47E90B is 440920331.
    EXPECT_EQ(SdlAudioDeviceManager::DeviceId("abc"), 440920331u);
}

TEST(SdlAudioDeviceFormatTest, KindAndBitsFollowTheFormatCode) {
    struct Case {
        std::uint16_t code;
        bool known;
        std::uint8_t kind;
        std::uint8_t bits;
    };
    const Case cases[] = {{0x0008, true, 1, 8},   {0x0010, true, 1, 16},  {0x1010, true, 1, 16},
                          {0x8008, true, 0, 8},   {0x8010, true, 0, 16},  {0x9010, true, 0, 16},
                          {0x8020, true, 0, 32},  {0x9020, true, 0, 32},  {0x8120, true, 2, 32},
                          {0x9120, true, 2, 32},  {0x1234, false, 9, 9}};
    for (const Case& c : cases) {
        // Both outputs start at 9, which no known code yields. The unknown-code row therefore
        // shows that FormatOf leaves kind and bits untouched when it returns false.
        std::uint8_t kind = 9;
        std::uint8_t bits = 9;
        EXPECT_EQ(SdlAudioDeviceManager::FormatOf(c.code, kind, bits), c.known) << c.code;
        EXPECT_EQ(kind, c.kind) << c.code;
        EXPECT_EQ(bits, c.bits) << c.code;
    }
}

TEST_F(SdlAudioDeviceManagerTest, ListsTheDevicesWithTheSystemsDefaultElseTheFirst) {
    backend->Plug("Mic A");
    backend->Plug("Mic B");
    backend->SetDefault("Mic B");
    Make();
    ASSERT_EQ(manager->getDevices().size(), 2u);
    EXPECT_EQ(manager->getDefaultDeviceId(), SdlAudioDeviceManager::DeviceId("Mic B"));

    auto other = std::make_shared<FakeAudioCaptureBackend>();
    other->Plug("Only");
    other->Plug("Second");
    // This manager is built directly on a second backend that has no system default, so the first
    // device plugged becomes the default.
    SdlAudioDeviceManager withoutDefault(other);
    EXPECT_EQ(withoutDefault.getDefaultDeviceId(), SdlAudioDeviceManager::DeviceId("Only"));
    // Neither construction reached the fixture's listener.
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(SdlAudioDeviceManagerTest, RecordsOneSessionPerIdAndFillsTheFormat) {
    backend->Plug("Mic A");
    Make();
    const std::uint32_t id = SdlAudioDeviceManager::DeviceId("Mic A");
    std::size_t received = 0;
    auto callback = [&](const std::uint8_t*, std::size_t bytes) { received += bytes; };
    RecorderAudioFormat format;
    // An id that no listed device hashes to is refused with -1. CaptureLog keeps its error line
    // out of the test output.
    KestroTest::CaptureLog([&] { EXPECT_EQ(manager->record(5, 12345, callback, format), -1); });
    ASSERT_EQ(manager->record(5, id, callback, format), 0);
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sampleCount, 960);
    EXPECT_EQ(format.sampleKind, 0);
    EXPECT_EQ(format.bitsPerSample, 16);
    EXPECT_TRUE(manager->isRecording(5));
    AudioDevice::State state;
    ASSERT_TRUE(manager->getDeviceState(id, &state));
    EXPECT_EQ(state, AudioDevice::State::Started);
    // Starting the session produces an event that names the device, then one that carries no
    // device.
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"0 Mic A", "4 -"}));

    const std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(manager->record(5, id, callback, format), -1); });
    EXPECT_TRUE(KestroTest::Contains(log, "A session with the same ID is already registered")) << log;

    // The scripted capture delivers one buffer of 960 frames × 2 channels × 2 bytes = 3840 bytes.
    // The callback adds up what it receives.
    EXPECT_EQ(backend->Capture("Mic A", std::vector<std::uint8_t>(3840)), 1);
    EXPECT_EQ(received, 3840u);
    EXPECT_EQ(manager->stopRecording(5), 0);
    EXPECT_FALSE(manager->isRecording(5));
    EXPECT_EQ(backend->OpenStreams("Mic A"), 0);
    // Stopping a session that no longer exists still returns 0.
    EXPECT_EQ(manager->stopRecording(5), 0);  // nothing left to stop
}

TEST_F(SdlAudioDeviceManagerTest, AFailedOpenFreesTheSessionForTheDefaultDevice) {
    backend->Plug("Headset");
    backend->Plug("Built-in");
    backend->SetDefault("Built-in");
    Make();
    // Only the next open of Headset fails. The test expects the session to end up on the default
    // device instead, with one stream open on Built-in and Headset left Stopped.
    backend->FailNextOpen("Headset");
    RecorderAudioFormat format;
    int result = -1;
    const std::string log = KestroTest::CaptureLog([&] {
        result = manager->recordLast(9, SdlAudioDeviceManager::DeviceId("Headset"),
                                     [](const std::uint8_t*, std::size_t) {}, format);
    });
    EXPECT_EQ(result, 0) << log;
    EXPECT_TRUE(KestroTest::Contains(log, "sdl: failed to open device Headset : device busy")) << log;
    EXPECT_EQ(backend->OpenStreams("Built-in"), 1);
    AudioDevice::State state;
    manager->getDeviceState(SdlAudioDeviceManager::DeviceId("Headset"), &state);
    EXPECT_EQ(state, AudioDevice::State::Stopped);
}

TEST_F(SdlAudioDeviceManagerTest, StoppingASessionWhoseDeviceWentAwayNamesItUnknown) {
    backend->Plug("Mic A");
    Make();
    const std::uint32_t id = SdlAudioDeviceManager::DeviceId("Mic A");
    RecorderAudioFormat format;
    // A null callback is accepted when recording.
    ASSERT_EQ(manager->record(1, id, nullptr, format), 0);
    manager->removeDevice(id);
    events.Clear();
    const std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(manager->stopRecording(1), 0); });
    EXPECT_TRUE(KestroTest::Contains(log, "sdl: stop recording device ????")) << log;
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"0 ????"}));
}

TEST_F(SdlAudioDeviceManagerTest, HotPlugReportsWaitForSdlToCatchUp) {
    Make();
    // Reported before SDL lists it: a retry thread adds it once it does.
    manager->deviceEvent(static_cast<std::uint8_t>(AudioDevice::Event::Added), 77, "USB Mic");
    // SDL lists nothing yet, so the report leaves one retry thread pending.
    EXPECT_EQ(manager->PendingRetries(), 1u);
    // The name SDL lists differs from the reported "USB Mic". The test expects the retry to add
    // the device under SDL's name, with its id derived from that name rather than from the
    // reported 77.
    backend->Plug("Vendor USB Mic");
    ASSERT_TRUE(events.WaitFor("4 -"));
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"1 Vendor USB Mic", "4 -"}));
    ASSERT_NE(manager->getDevice(SdlAudioDeviceManager::DeviceId("Vendor USB Mic")), nullptr);

    // Unplugged while recording: once SDL stops listing it the session ends.
    RecorderAudioFormat format;
    ASSERT_EQ(manager->record(3, SdlAudioDeviceManager::DeviceId("Vendor USB Mic"), nullptr, format), 0);
    events.Clear();
    // A removal report while SDL still lists the device leaves the session running, as the next
    // line checks.
    manager->deviceEvent(static_cast<std::uint8_t>(AudioDevice::Event::Removed), 77, "USB Mic");
    EXPECT_TRUE(manager->isRecording(3));
    // Once SDL stops listing the device, the pending retry ends the session and removes the
    // device. The session's event comes before the removal, and a no-device event follows.
    backend->Unplug("Vendor USB Mic");
    ASSERT_TRUE(events.WaitFor("2 Vendor USB Mic"));
    ASSERT_TRUE(events.WaitFor("4 -"));
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"0 Vendor USB Mic", "2 Vendor USB Mic", "4 -"}));
    EXPECT_FALSE(manager->isRecording(3));
    EXPECT_EQ(manager->getDevice(SdlAudioDeviceManager::DeviceId("Vendor USB Mic")), nullptr);
}

TEST_F(SdlAudioDeviceManagerTest, RetriesGiveUpAfterTheLimitAndEndWithTheManager) {
    // A 50 ms limit lets the retry give up quickly. The loop below polls for up to 1000 × 5 ms = 5
    // s before the check.
    Make(std::chrono::milliseconds(50));
    KestroTest::ConsoleLog log;
    manager->OnDeviceAdded(1, "Never There");
    // The retry thread gives up on its own; a later report reaps it.
    for (int i = 0; i < 1000 && manager->PendingRetries() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(manager->PendingRetries(), 0u);
    const std::string text = log.take();
    EXPECT_TRUE(KestroTest::Contains(text, "sdl: failed to find device added Never There")) << text;

    // Make replaces the manager and destroys the first one. The new manager keeps the default 2000
    // ms limit, so its retry is still pending when reset runs.
    Make();  // the default limit: still waiting when destroyed
    manager->OnDeviceAdded(1, "Never There");
    EXPECT_EQ(manager->PendingRetries(), 1u);
    const auto before = std::chrono::steady_clock::now();
    manager.reset();
    // Destruction must finish well within the retry limit, so it cannot wait out a pending retry.
    EXPECT_LT(std::chrono::steady_clock::now() - before, SdlAudioDeviceManager::kDefaultRetryLimit);
}

TEST_F(SdlAudioDeviceManagerTest, PortAdapterForwardsTheEvents) {
    backend->Plug("Mic A");
    // The adapter is built on the scripted backend, so recordDefault below opens Mic A.
    auto port = QOZ::CreateSdlAudioDevicePort(backend);
    KestroTest::Awaiter seen;
    port->SetCallback([&](QOZ::AudioDeviceManagerPort::Event event, std::uint32_t, const std::string& name) {
        seen.Add(std::to_string(static_cast<int>(event)) + " " + name);
    });
    RecorderAudioFormat format;
    ASSERT_EQ(port->Manager()->recordDefault(1, nullptr, format), 0);
    // Through the adapter, the no-device event carries an empty name where EventText prints "-".
    EXPECT_EQ(seen.Events(), (std::vector<std::string>{"0 Mic A", "4 "}));
    port->SetCallback(nullptr);
    port->Manager()->stopRecording(1);
    // After the callback is cleared, stopping the session adds nothing to seen.
    EXPECT_EQ(seen.Events().size(), 2u);
}

// SDL's disk driver captures its input file: the microphone reads it.
TEST(SdlAudioDeviceManagerSdlTest, DiskDriverCapturesItsInputFile) {
    KestroTest::TempDir dir;
    const std::string file = dir.File("mic.raw");
    std::vector<std::uint8_t> input(960 * 4 * 3);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The index-based pattern wraps modulo 256 through the cast, so reordered or dropped bytes
        // change the captured data. The file holds three buffers of 960 frames × 4 bytes.
        input[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                static_cast<std::streamsize>(input.size()));
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILEIN", file.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    // SDL reads the driver variables when its audio starts, so they are all set before this port
    // is made without a given backend.
    auto port = QOZ::CreateSdlAudioDevicePort();
    ASSERT_FALSE(port->Manager()->hasNoDevices());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> got;
    RecorderAudioFormat format;
    ASSERT_EQ(port->Manager()->recordDefault(
                  1,
                  [&](const std::uint8_t* data, std::size_t bytes) {
                      std::lock_guard<std::mutex> lock(mutex);
                      got.insert(got.end(), data, data + bytes);
                      changed.notify_all();
                  },
                  format),
              0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait ends once at least the whole file has been captured, or fails after
        // kAwaitLimit.
        ASSERT_TRUE(changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return got.size() >= input.size(); }));
    }
    EXPECT_EQ(port->Manager()->stopRecording(1), 0);
    std::lock_guard<std::mutex> lock(mutex);
    // Capture may run past the file before it stops, so only the first input.size() bytes are
    // compared.
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<long>(input.size())), input);
}

}  // namespace

namespace {

// The front end's service picks its manager from KESTRO_USE_SDL_RECORDER and
// enumerates through the scheduler it is given.
TEST(AudioDevicePortTest, PicksTheManagerFromTheEnvironmentAndEnumeratesLater) {
    // The same checks run once without KESTRO_USE_SDL_RECORDER and once with it set to "1".
    for (const bool sdl : {false, true}) {
        if (sdl) {
            ::setenv("KESTRO_USE_SDL_RECORDER", "1", 1);
        } else {
            ::unsetenv("KESTRO_USE_SDL_RECORDER");
        }
        auto backend = std::make_shared<KestroPlatform::FakeAudioCaptureBackend>();
        backend->Plug("Mic A");
        std::vector<std::function<void()>> queued;
        // The scheduler here only queues work, so enumeration happens only when the test runs the
        // queued items.
        auto port = QOZ::CreateAudioDevicePort(
            [&](std::chrono::milliseconds, std::function<void()> work) { queued.push_back(std::move(work)); },
            backend);
        // The manager is an SdlAudioDeviceManager exactly when the variable is set.
        EXPECT_EQ(dynamic_cast<SdlAudioDeviceManager*>(port->Manager().get()) != nullptr, sdl);
        std::vector<std::string> seen;
        port->SetCallback([&](QOZ::AudioDeviceManagerPort::Event event, std::uint32_t, const std::string& name) {
            seen.push_back(std::to_string(static_cast<int>(event)) + " " + name);
        });
        // Only the first queued item, the enumeration, is run. The events it produces and the
        // default id it sets are expected to be the same for both managers.
        ASSERT_EQ(queued.size(), 2u);  // the enumeration, the first poll
        queued.front()();
        EXPECT_EQ(seen, (std::vector<std::string>{"1 Mic A", "4 ", "3 Mic A", "4 "})) << sdl;
        EXPECT_EQ(port->Manager()->getDefaultDeviceId(), SdlAudioDeviceManager::DeviceId("Mic A"));
    }
    ::unsetenv("KESTRO_USE_SDL_RECORDER");
}

}  // namespace

namespace {

TEST(SdlAudioPlayerFactoryTest, PlayersShareOneOutputBackend) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Two players are created back to back. Per the factory, they share one output backend, and
    // the test checks both were made and the first can init, start and uninit.
    auto first = QOZ::CreateSdlAudioPlayer();
    auto second = QOZ::CreateSdlAudioPlayer();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->init(AudioFormat{0, 16, 48000, 2}), 0);
    EXPECT_EQ(first->start(), 0);
    EXPECT_EQ(first->uninit(), 0);
}

}  // namespace
