/*
 * SDL2 output. Open checks the spec, builds an SdlAudioOutputStream on the heap and opens SDL's
 * default output device with the stream's address as userdata. SDL's audio thread then calls the
 * static Callback, which converts the byte length to frames and lets the Varispeed fill the block
 * from the pull callback.
 */
#include "platform/audio/sdl_audio_output.h"

#include <SDL2/SDL.h>

#include <memory>

#include "platform/audio/varispeed.h"

namespace KestroPlatform {
namespace {

class SdlAudioOutputStream : public AudioOutputStream {
  public:
    SdlAudioOutputStream(const AudioOutputSpec& spec, PullCallback pull)
        : m_Spec(spec), m_Varispeed(spec.channels, static_cast<std::size_t>(spec.bufferFrames), std::move(pull)) {}

    ~SdlAudioOutputStream() override {
        if (m_Device != 0) {
            SDL_CloseAudioDevice(m_Device);
        }
    }

    bool OpenDevice(std::string& error) {
        SDL_AudioSpec want{};
        want.freq = m_Spec.sampleRate;
        // Fixed at signed 16-bit little-endian, the format the pull callback writes. With no
        // changes allowed, SDL converts to whatever the hardware uses.
        want.format = AUDIO_S16LSB;
        want.channels = static_cast<Uint8>(m_Spec.channels);
        want.samples = static_cast<Uint16>(m_Spec.bufferFrames);
        want.callback = &SdlAudioOutputStream::Callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        m_Device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (m_Device == 0) {
            error = SDL_GetError();
            return false;
        }
        return true;
    }

    bool Start() override {
        SDL_PauseAudioDevice(m_Device, 0);
        // Reports failure when the device did not reach the playing state after unpausing.
        return SDL_GetAudioDeviceStatus(m_Device) == SDL_AUDIO_PLAYING;
    }
    bool Stop() override {
        SDL_PauseAudioDevice(m_Device, 1);
        return true;
    }
    // SDL's device lock keeps the callback from running until Unlock.
    void Lock() override { SDL_LockAudioDevice(m_Device); }
    void Unlock() override { SDL_UnlockAudioDevice(m_Device); }
    void SetPlaybackRate(float rate) override { m_Varispeed.SetRate(rate); }
    float GetPlaybackRate() const override { return m_Varispeed.GetRate(); }
    const AudioOutputSpec& Spec() const override { return m_Spec; }

  private:
    static void Callback(void* userdata, Uint8* stream, int length) {
        auto* self = static_cast<SdlAudioOutputStream*>(userdata);
        const auto frameBytes = static_cast<std::size_t>(self->m_Spec.channels) * 2;
        // Bytes to frames: a 2048-byte request in stereo, at 4 bytes per frame, renders 512
        // frames.
        self->m_Varispeed.Render(stream, static_cast<std::size_t>(length) / frameBytes);
    }

    const AudioOutputSpec m_Spec;
    Varispeed m_Varispeed;
    SDL_AudioDeviceID m_Device = 0;
};

}  // namespace

SdlAudioOutputBackend::SdlAudioOutputBackend() { m_Initialised = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }

SdlAudioOutputBackend::~SdlAudioOutputBackend() {
    if (m_Initialised) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

std::unique_ptr<AudioOutputStream> SdlAudioOutputBackend::Open(const AudioOutputSpec& spec,
                                                               AudioOutputStream::PullCallback pull,
                                                               std::string& error) {
    if (!m_Initialised) {
        error = "SDL audio is not initialised";
        return nullptr;
    }
    if (spec.sampleRate <= 0 || spec.channels <= 0 || spec.channels > 8 || spec.bufferFrames <= 0 ||
        spec.bufferFrames > 65535) {
        error = "unsupported output format";
        return nullptr;
    }
    auto stream = std::make_unique<SdlAudioOutputStream>(spec, std::move(pull));
    if (!stream->OpenDevice(error)) {
        return nullptr;
    }
    return stream;
}

}  // namespace KestroPlatform
