// The recording devices and microphone capture through SDL2: devices are
// SDL's capture devices, identified by the FNV-1a hash of their name so that
// ids stay the same across enumerations; a capture session opens its device
// at 48 kHz, signed 16-bit, stereo, 960 frames per buffer.
//
// Hot-plug reports (deviceEvent, from the device watcher) name a device that
// SDL may not list yet: such a report is retried every 10 ms on a short-lived
// "SdlAudioDevMgr" thread, for at most the retry limit.
//
// Threads: deviceEvent and the hot-plug handlers on the watcher's thread
// (the main thread); record, recordDefault, stopRecording and isRecording on
// the audio-in manager's engine thread; retries on their own threads; the
// recording callback on the capture backend's audio thread. The base's
// recursive mutex guards devices and sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audio/src/audio_device_manager.h"
#include "platform/audio/audio_capture.h"

class SdlAudioDeviceManager : public AudioDeviceManager {
  public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kSamples = 960;
    static constexpr std::chrono::milliseconds kRetryInterval{10};
    static constexpr std::chrono::milliseconds kDefaultRetryLimit{2000};

    // Lists the backend's devices (no listener is told). The system's
    // default device is marked default; without one, the first device.
    explicit SdlAudioDeviceManager(std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend,
                                   std::chrono::milliseconds retryLimit = kDefaultRetryLimit);
    ~SdlAudioDeviceManager() override;
    SdlAudioDeviceManager(const SdlAudioDeviceManager&) = delete;
    SdlAudioDeviceManager& operator=(const SdlAudioDeviceManager&) = delete;

    // 32-bit FNV-1a of the name's bytes.
    static std::uint32_t DeviceId(const std::string& name);
    // Sample kind and bits of a backend's format code; false (both left as
    // they were) for an unknown code.
    static bool FormatOf(std::uint16_t code, std::uint8_t& kind, std::uint8_t& bits);

    bool isRecording(std::uint64_t session) override;
    int record(std::uint64_t session, std::uint32_t deviceId, RecordingCallback callback,
               RecorderAudioFormat& format) override;
    int recordDefault(std::uint64_t session, RecordingCallback callback, RecorderAudioFormat& format) override;
    int stopRecording(std::uint64_t session) override;
    void OnDeviceAdded(std::uint32_t id, const std::string& name) override;
    void OnDeviceRemoved(std::uint32_t id, const std::string& name) override;

    // 0 when done, -1 while a retry is pending. Attempt 1 schedules the
    // retry; 2 is a retry; a higher attempt is the last one and gives up.
    int OnDeviceAddedInternal(const std::string& name, std::uint8_t attempt);
    int OnDeviceRemovedInternal(const std::string& name, std::uint8_t attempt);

    // Retry threads that have not ended yet.
    std::size_t PendingRetries();

  private:
    struct Session {
        RecordingCallback callback;
        std::uint32_t deviceId = 0;
        std::unique_ptr<KestroPlatform::AudioCaptureStream> stream;
    };
    struct RetryThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void ScheduleRetry(std::function<int(std::uint8_t)> operation);
    void ReapEndedRetries();

    std::shared_ptr<KestroPlatform::AudioCaptureBackend> m_Backend;
    const std::chrono::milliseconds m_RetryLimit;
    std::unordered_map<std::uint64_t, std::unique_ptr<Session>> m_Sessions;  // under m_Mutex

    std::mutex m_RetryMutex;
    std::condition_variable m_RetryWake;
    std::atomic<bool> m_Stopping{false};
    std::mutex m_ThreadsMutex;
    std::vector<RetryThread> m_RetryThreads;
};
