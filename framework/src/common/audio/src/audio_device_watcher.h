#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/src/audio_device_manager.h"
#include "platform/audio/audio_capture.h"

// Watches the system's microphones and reports additions, removals and
// default-device changes to a device manager through deviceEvent (1 added,
// 2 removed, 3 default changed). A microphone's id is the 32-bit FNV-1a hash
// of its name, so that every device manager agrees on it.
//
// The capture layer has no change notification of its own: the owner's main
// loop calls Poll every kPollInterval (and may call OnDevicesChanged or
// OnDefaultChanged at once when its event loop hears of a change). A changed
// list is rescanned kRescanDelay later, as the system settles.
//
// Threads: the main loop's thread only (the scheduler runs its work there).
// Start defers the initial enumeration to the scheduler.
class AudioDeviceWatcher : public std::enable_shared_from_this<AudioDeviceWatcher> {
  public:
    // Runs `work` on the main loop after `delay`.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

    static constexpr std::chrono::milliseconds kRescanDelay{250};
    static constexpr std::chrono::milliseconds kPollInterval{1000};

    AudioDeviceWatcher(std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend,
                       std::weak_ptr<AudioDeviceObserver> observer, Scheduler scheduler);

    // Queues the initial enumeration and, with `poll`, the periodic poll.
    void Start(bool poll = true);

    static std::uint32_t DeviceId(const std::string& name);
    // id -> name of the microphones the layer lists.
    std::map<std::uint32_t, std::string> listMicrophones();
    // The system's default microphone; without one, the first listed; 0
    // when there is none.
    std::uint32_t getDefaultRecordingDeviceID();

    void InitialEnumeration();
    // The list changed: rescan kRescanDelay later.
    void OnDevicesChanged();
    void Rescan();
    void OnDefaultChanged();
    // Compares the layer's list and default with what is known.
    void Poll();

    std::map<std::uint32_t, std::string> KnownMicrophones();

  private:
    void Report(std::uint8_t kind, std::uint32_t id, const std::string& name);
    void SchedulePoll();

    std::shared_ptr<KestroPlatform::AudioCaptureBackend> m_Backend;
    std::weak_ptr<AudioDeviceObserver> m_Observer;
    Scheduler m_Scheduler;
    std::recursive_mutex m_Mutex;
    std::map<std::uint32_t, std::string> m_Known;
    std::uint32_t m_DefaultId = 0xFFFFFFFFu;
    bool m_RescanPending = false;
};
