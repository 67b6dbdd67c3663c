// The device manager base: ordering, default-device rules, notifications
// and the fall-back of recordLast, on a scripted implementation.
#include <gtest/gtest.h>

#include "audio/src/audio_device_manager.h"
#include "testing/log_capture.h"

namespace {

using Event = AudioDevice::Event;

// One listener call, compared field by field so whole sequences of calls can be checked.
struct Note {
    Event event;
    std::uint32_t id;
    std::string name;
    bool operator==(const Note& o) const { return event == o.event && id == o.id && name == o.name; }
};

// Records every id that record() is asked for and succeeds only for a known device. The hot-plug
// handlers notify Added or Removed, followed by ListChanged with kNoDevice.
class ScriptedManager : public AudioDeviceManager {
  public:
    bool isRecording(std::uint64_t /*session*/) override { return false; }
    int record(std::uint64_t /*session*/, std::uint32_t deviceId, RecordingCallback /*callback*/,
               RecorderAudioFormat& /*format*/) override {
        recorded.push_back(deviceId);
        return getDevice(deviceId) ? 0 : -1;
    }
    int recordDefault(std::uint64_t session, RecordingCallback callback, RecorderAudioFormat& format) override {
        return record(session, getDefaultDeviceId(), std::move(callback), format);
    }
    int stopRecording(std::uint64_t /*session*/) override { return 0; }
    void OnDeviceAdded(std::uint32_t id, const std::string& name) override {
        addDevice(std::make_shared<AudioDevice>(id, name));
        notifyListeners(Event::Added, id, name);
        notifyListeners(Event::ListChanged, kNoDevice, "");
    }
    void OnDeviceRemoved(std::uint32_t id, const std::string& name) override {
        removeDevice(id);
        notifyListeners(Event::Removed, id, name);
        notifyListeners(Event::ListChanged, kNoDevice, "");
    }
    std::vector<std::uint32_t> recorded;
};

struct Fixture {
    Fixture() {
        // The fixture's address is the listener key, and each notification is kept in arrival
        // order.
        manager.addListener(this, [this](Event e, std::uint32_t id, const std::string& name) {
            notes.push_back({e, id, name});
        });
    }
    ScriptedManager manager;
    std::vector<Note> notes;
};

TEST(AudioDeviceManagerTest, DevicesAreSortedByByteOrder) {
    Fixture f;
    for (const auto& [id, name] : std::vector<std::pair<std::uint32_t, std::string>>{
             {1, "mic"}, {2, "Mic"}, {3, "Mic 2"}, {4, "USB"}}) {
        // Kind 1 adds a device and produces two notifications, so four adds give 8.
        f.manager.deviceEvent(1, id, name);
    }
    std::vector<std::string> names;
    for (const auto& d : f.manager.getDevices()) {
        names.push_back(d->GetName());
    }
    // Byte order puts upper case first ('M' < 'U' < 'm'), and "Mic" precedes "Mic 2" because it is
    // a prefix of it.
    EXPECT_EQ(names, (std::vector<std::string>{"Mic", "Mic 2", "USB", "mic"}));
    EXPECT_EQ(f.notes.size(), 8u);
}

TEST(AudioDeviceManagerTest, DefaultFollowsIdThenExactName) {
    Fixture f;
    f.manager.deviceEvent(1, 10, "Headset");
    f.manager.deviceEvent(1, 11, "Headset Pro");
    f.notes.clear();
    // Kind 3 sets the default by id. Id 10 matches although the name does not, and the event
    // carries the name that was passed.
    f.manager.deviceEvent(3, 10, "whatever");
    EXPECT_EQ(f.manager.getDefaultDeviceId(), 10u);
    EXPECT_EQ(f.notes, (std::vector<Note>{{Event::DefaultChanged, 10, "whatever"},
                                          {Event::ListChanged, AudioDeviceManager::kNoDevice, ""}}));
    // No device has id 99, so the exact name picks 11, and device 10 loses its default flag.
    EXPECT_TRUE(f.manager.updateDefaultRecordingDevice(99, "Headset Pro"));
    EXPECT_EQ(f.manager.getDefaultDeviceId(), 11u);
    EXPECT_FALSE(f.manager.getDevice(10)->IsDefault());
    bool found = true;
    // "Head" only prefixes the names, so nothing matches. The call returns false, logs, and clears
    // the default to kNoDevice.
    const std::string log =
        KestroTest::CaptureLog([&] { found = f.manager.updateDefaultRecordingDevice(99, "Head"); });
    EXPECT_FALSE(found);
    EXPECT_TRUE(KestroTest::Contains(log, "No device found matching id 99 or name 'Head'")) << log;
    EXPECT_EQ(f.manager.getDefaultDeviceId(), AudioDeviceManager::kNoDevice);
}

TEST(AudioDeviceManagerTest, UnhandledKindsNotifyNothing) {
    Fixture f;
    // Kinds 0 and 4 are not handled. Each one logs, and neither adds a device nor notifies.
    for (std::uint8_t kind : {0, 4}) {
        const std::string log = KestroTest::CaptureLog([&] { f.manager.deviceEvent(kind, 1, "x"); });
        EXPECT_TRUE(KestroTest::Contains(log, "Unhandled event " + std::to_string(kind))) << log;
    }
    EXPECT_TRUE(f.notes.empty());
    EXPECT_TRUE(f.manager.hasNoDevices());
}

TEST(AudioDeviceManagerTest, RecordLastFallsBackToTheDefault) {
    Fixture f;
    f.manager.deviceEvent(1, 5, "Built-in");
    f.manager.deviceEvent(3, 5, "Built-in");
    RecorderAudioFormat format;
    int result = -1;
    const std::string log =
        KestroTest::CaptureLog([&] { result = f.manager.recordLast(1, 77, [](const std::uint8_t*, std::size_t) {}, format); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(f.manager.recorded, (std::vector<std::uint32_t>{77, 5}));
    EXPECT_TRUE(KestroTest::Contains(log, "Try to use last used recording device 77")) << log;
    EXPECT_TRUE(KestroTest::Contains(log, "Try to use the default microphone")) << log;
}

TEST(AudioDeviceManagerTest, ListenersAreReplacedAndMayUnregisterWhileCalled) {
    ScriptedManager manager;
    int first = 0;
    int second = 0;
    int key = 0;
    manager.addListener(&key, [&](Event, std::uint32_t, const std::string&) { ++first; });
    // This listener uses the same key, so it replaces the first one, which therefore never runs.
    manager.addListener(&key, [&](Event, std::uint32_t, const std::string&) {
        ++second;
        manager.removeListener(&key);  // a listener leaving from inside its call
    });
    manager.deviceEvent(1, 1, "a");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);  // removed after the first of the two notifications
    manager.deviceEvent(1, 2, "b");
    EXPECT_EQ(second, 1);
}

TEST(AudioDeviceTest, StateChangesAreLoggedOnce) {
    AudioDevice device(1, "mic");
    // The transition is logged only when the state actually changes, so the repeated Started below
    // is silent.
    std::string log = KestroTest::CaptureLog([&] { device.updateState(AudioDevice::State::Started); });
    EXPECT_TRUE(KestroTest::Contains(log, "state changed from Stopped to Started")) << log;
    log = KestroTest::CaptureLog([&] { device.updateState(AudioDevice::State::Started); });
    EXPECT_FALSE(KestroTest::Contains(log, "state changed")) << log;
    // An out-of-range state is named by its number.
    EXPECT_EQ(AudioDevice::StateName(static_cast<AudioDevice::State>(9)), "9");
}

}  // namespace
