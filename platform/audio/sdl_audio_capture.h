// SDL2 backend of sound capture: SDL's capture devices and
// SDL_OpenAudioDevice with capture set and no changes allowed, so that SDL
// converts to exactly the requested format. Opening is serialised across
// the process.
#pragma once

#include "platform/audio/audio_capture.h"

namespace KestroPlatform {

class SdlAudioCaptureBackend : public AudioCaptureBackend {
  public:
    // Initialises SDL's audio subsystem (undone by the destructor).
    SdlAudioCaptureBackend();
    ~SdlAudioCaptureBackend() override;
    SdlAudioCaptureBackend(const SdlAudioCaptureBackend&) = delete;
    SdlAudioCaptureBackend& operator=(const SdlAudioCaptureBackend&) = delete;

    bool IsValid(std::string* error = nullptr) const override;
    std::vector<std::string> CaptureDeviceNames() override;
    std::optional<std::string> DefaultCaptureDeviceName() override;
    std::unique_ptr<AudioCaptureStream> Open(const std::string& name, const AudioCaptureSpec& spec,
                                             CaptureCallback callback, AudioCaptureSpec& obtained,
                                             std::string& error) override;

  private:
    bool m_Initialised = false;
    std::string m_InitError;
};

}  // namespace KestroPlatform
