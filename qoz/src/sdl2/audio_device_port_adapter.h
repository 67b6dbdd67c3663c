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
#include "platform/audio/audio_capture.h"

namespace QOZ {

class AudioDevicePortAdapter : public AudioDeviceManagerPort {
  public:
    explicit AudioDevicePortAdapter(std::shared_ptr<AudioDeviceManager> manager);
    ~AudioDevicePortAdapter() override;

    void SetCallback(Callback callback) override;
    const std::shared_ptr<AudioDeviceManager>& Manager() const { return m_Manager; }

  private:
    std::shared_ptr<AudioDeviceManager> m_Manager;
};

// The front end's audio device service: the SDL audio device manager on
// `backend` (SDL2's capture devices when null).
std::shared_ptr<AudioDevicePortAdapter> CreateSdlAudioDevicePort(
    std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend = nullptr);

}  // namespace QOZ
