#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/src/audio_device.h"
#include "audio/src/audio_format.h"

// Receives the system's recording-device notifications (kinds as
// AudioDevice::Event: 1 added, 2 removed, 3 default changed).
class AudioDeviceObserver {
  public:
    virtual ~AudioDeviceObserver() = default;
    virtual void deviceEvent(std::uint8_t kind, std::uint32_t id, const std::string& name) = 0;
};

// Keeps the list of recording devices, follows the default one, tells the
// registered listeners of every change and declares the capture operations
// of its implementations.
//
// The device map is guarded by a recursive mutex (the implementations take
// it for their sessions too); the listener map by its own lock. Listeners
// run on the notifying thread, on a copy of the map, outside every lock.
class AudioDeviceManager : public AudioDeviceObserver {
  public:
    using Listener = std::function<void(AudioDevice::Event, std::uint32_t, const std::string&)>;
    using RecordingCallback = std::function<void(const std::uint8_t*, std::size_t)>;
    static constexpr std::uint32_t kNoDevice = 0xFFFFFFFFu;

    ~AudioDeviceManager() override = default;

    void deviceEvent(std::uint8_t kind, std::uint32_t id, const std::string& name) override;

    virtual void addListener(const void* key, Listener listener);
    virtual void removeListener(const void* key);
    // Sorted by name, byte order.
    virtual std::vector<std::shared_ptr<AudioDevice>> getDevices();

    virtual bool isRecording(std::uint64_t session) = 0;
    virtual int record(std::uint64_t session, std::uint32_t deviceId, RecordingCallback callback,
                       RecorderAudioFormat& format) = 0;
    // `record` on the last used device, else on the default one.
    virtual int recordLast(std::uint64_t session, std::uint32_t lastDeviceId, RecordingCallback callback,
                           RecorderAudioFormat& format);
    virtual int recordDefault(std::uint64_t session, RecordingCallback callback, RecorderAudioFormat& format) = 0;
    virtual int stopRecording(std::uint64_t session) = 0;
    virtual void OnDeviceAdded(std::uint32_t id, const std::string& name) = 0;
    virtual void OnDeviceRemoved(std::uint32_t id, const std::string& name) = 0;
    virtual void notifyDefaultDeviceChanged(std::uint32_t id, const std::string& name);

    // Marks the device with `id`, else the one named exactly `name`, as the
    // only default; false (logged) when neither is listed.
    bool updateDefaultRecordingDevice(std::uint32_t id, const std::string& name);
    void notifyListeners(AudioDevice::Event event, std::uint32_t id, const std::string& name);
    std::uint32_t addDevice(const std::shared_ptr<AudioDevice>& device);
    bool removeDevice(std::uint32_t id);
    std::shared_ptr<AudioDevice> getDevice(std::uint32_t id);
    std::shared_ptr<AudioDevice> getDefaultDevice();
    std::uint32_t getDefaultDeviceId();
    bool getDeviceState(std::uint32_t id, AudioDevice::State* state);
    bool hasNoDevices();

  protected:
    AudioDeviceManager() = default;
    std::recursive_mutex m_Mutex;

  private:
    std::unordered_map<std::uint32_t, std::shared_ptr<AudioDevice>> m_Devices;
    std::mutex m_ListenerMutex;
    std::unordered_map<const void*, Listener> m_Listeners;
};
