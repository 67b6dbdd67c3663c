// SDL2 backend of the sound output: one SDL audio device per stream, opened
// with AUDIO_S16LSB at the spec's rate, channels and block size and no
// changes allowed, its callback running the varispeed. SDL picks its driver
// from SDL_AUDIODRIVER (tests use "disk" with SDL_DISKAUDIOFILE, or "dummy").
//
// Threads: as AudioOutputStream; the pull callback runs on SDL's audio
// thread.
#pragma once

#include "platform/audio/audio_output.h"

namespace KestroPlatform {

class SdlAudioOutputBackend : public AudioOutputBackend {
  public:
    // Initialises SDL's audio subsystem (once per backend, undone by the
    // destructor).
    SdlAudioOutputBackend();
    ~SdlAudioOutputBackend() override;
    SdlAudioOutputBackend(const SdlAudioOutputBackend&) = delete;
    SdlAudioOutputBackend& operator=(const SdlAudioOutputBackend&) = delete;

    bool IsValid() const { return m_Initialised; }
    std::unique_ptr<AudioOutputStream> Open(const AudioOutputSpec& spec, AudioOutputStream::PullCallback pull,
                                            std::string& error) override;

  private:
    bool m_Initialised = false;
};

}  // namespace KestroPlatform
