#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "audio/src/audio_device_manager.h"
#include "platform/audio/audio_capture.h"

// The default recording-device manager: keeps the device list from the
// watcher's reports (AudioDeviceWatcher) and captures a microphone through
// the capture layer in one fixed format (48 kHz, signed 16-bit, stereo,
// 960-frame buffers), handing each buffer to the session's callback.
//
// Threads: deviceEvent and the hot-plug handlers on the main loop's thread;
// record, recordDefault, stopRecording, isRecording and pauseAll on the
// audio-in engine thread; the recording callback on the layer's audio
// thread. Sessions are guarded by their own recursive mutex, devices by the
// base's.
class OsxAudioDeviceManager : public AudioDeviceManager {
  public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kSamples = 960;

    explicit OsxAudioDeviceManager(std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend);
    ~OsxAudioDeviceManager() override;

    bool isRecording(std::uint64_t session) override;
    int record(std::uint64_t session, std::uint32_t deviceId, RecordingCallback callback,
               RecorderAudioFormat& format) override;
    int recordDefault(std::uint64_t session, RecordingCallback callback, RecorderAudioFormat& format) override;
    int stopRecording(std::uint64_t session) override;
    void OnDeviceAdded(std::uint32_t id, const std::string& name) override;
    void OnDeviceRemoved(std::uint32_t id, const std::string& name) override;
    // Pauses every session's capture (true) or resumes it (false).
    void pauseAll(bool pause);

  private:
    struct Session {
        std::uint32_t deviceId = 0;
        std::unique_ptr<KestroPlatform::AudioCaptureStream> stream;
        RecordingCallback callback;
        std::atomic<bool> running{false};
        std::mutex callbackMutex;
    };
    void OnCaptured(Session& session, const std::uint8_t* data, std::size_t bytes);
    // Closes the session's stream (the callback has returned for good after
    // it) and drops its callback.
    static void TearDown(Session& session);

    std::shared_ptr<KestroPlatform::AudioCaptureBackend> m_Backend;
    std::recursive_mutex m_SessionMutex;
    std::unordered_map<std::uint64_t, std::unique_ptr<Session>> m_Sessions;
};
