// The application's view of the recording devices: an AudioDeviceManager
// seen through QOZ::AudioDeviceManagerPort. The session's audio-in manager
// records through Manager().
//
// Threads: SetCallback from any thread; the callback runs on the thread
// that notifies (the device watcher's, or the audio-in engine's for state
// changes).
#pragma once

#include <memory>

#include "app_interface/ports/audio_device_port.h"
#include "audio/src/audio_device_manager.h"
#include "audio/src/audio_device_watcher.h"
#include "platform/audio/audio_capture.h"

namespace QOZ {

class AudioDevicePortAdapter : public AudioDeviceManagerPort {
  public:
    // `watcher`, when given, reports the system's changes to `manager`.
    explicit AudioDevicePortAdapter(std::shared_ptr<AudioDeviceManager> manager,
                                    std::shared_ptr<AudioDeviceWatcher> watcher = nullptr);
    ~AudioDevicePortAdapter() override;

    void SetCallback(Callback callback) override;
    const std::shared_ptr<AudioDeviceManager>& Manager() const { return m_Manager; }
    const std::shared_ptr<AudioDeviceWatcher>& Watcher() const { return m_Watcher; }

  private:
    std::shared_ptr<AudioDeviceManager> m_Manager;
    std::shared_ptr<AudioDeviceWatcher> m_Watcher;
};

// The SDL audio device manager on `backend` (SDL2's capture devices when
// null), without a watcher.
std::shared_ptr<AudioDevicePortAdapter> CreateSdlAudioDevicePort(
    std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend = nullptr);

// The front end's audio device service: the SDL audio device manager when
// KESTRO_USE_SDL_RECORDER is set, the default device manager otherwise, both
// on SDL2's capture layer (or `backend`), with a watcher whose enumeration
// and 1 s poll run through `scheduler` (the main loop's timers).
std::shared_ptr<AudioDevicePortAdapter> CreateAudioDevicePort(
    AudioDeviceWatcher::Scheduler scheduler, std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend = nullptr);

}  // namespace QOZ
