/*
 * SDL2 capture. The backend initialises SDL's audio subsystem and lists the capture devices and
 * the default one. Open builds an SdlAudioCaptureStream on the heap before opening its device,
 * because the device's callback receives the stream's address as userdata. The static callback
 * forwards each non-empty buffer to the user's callback on SDL's audio thread. Every
 * SDL_OpenAudioDevice call here goes through one process-wide mutex.
 */
#include "platform/audio/sdl_audio_capture.h"

#include <SDL2/SDL.h>

#include <mutex>

namespace KestroPlatform {
namespace {

std::mutex& OpenMutex() {
    // A function-local static, so it is shared by every backend instance in the process.
    static std::mutex mutex;
    return mutex;
}

class SdlAudioCaptureStream : public AudioCaptureStream {
  public:
    explicit SdlAudioCaptureStream(AudioCaptureBackend::CaptureCallback callback) : m_Callback(std::move(callback)) {}
    // Closing happens in the destructor body, before m_Callback is destroyed, so the callback
    // object is still alive while SDL shuts the device down.
    ~SdlAudioCaptureStream() override {
        if (m_Device != 0) {
            SDL_CloseAudioDevice(m_Device);
        }
    }

    bool OpenDevice(const std::string& name, const AudioCaptureSpec& spec, AudioCaptureSpec& obtained,
                    std::string& error) {
        SDL_AudioSpec want{};
        want.freq = spec.sampleRate;
        want.format = spec.format;
        want.channels = static_cast<Uint8>(spec.channels);
        want.samples = static_cast<Uint16>(spec.samples);
        want.callback = &SdlAudioCaptureStream::Callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        {
            std::lock_guard<std::mutex> lock(OpenMutex());
            // An empty name asks SDL for its default capture device. The 1 selects capture and the
            // 0 allows no changes, so SDL converts to the requested format when the hardware
            // differs.
            m_Device = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 1, &want, &have, 0);
        }
        if (m_Device == 0) {
            error = SDL_GetError();
            return false;
        }
        obtained.sampleRate = have.freq;
        obtained.format = have.format;
        obtained.channels = have.channels;
        obtained.samples = have.samples;
        return true;
    }

    void Start() override { SDL_PauseAudioDevice(m_Device, 0); }
    bool IsStopped() const override {
        // A stream that was never opened reports stopped.
        return m_Device == 0 || SDL_GetAudioDeviceStatus(m_Device) == SDL_AUDIO_STOPPED;
    }

  private:
    static void Callback(void* userdata, Uint8* stream, int length) {
        auto* self = static_cast<SdlAudioCaptureStream*>(userdata);
        if (self->m_Callback && length > 0) {
            self->m_Callback(stream, static_cast<std::size_t>(length));
        }
    }

    AudioCaptureBackend::CaptureCallback m_Callback;
    SDL_AudioDeviceID m_Device = 0;
};

}  // namespace

SdlAudioCaptureBackend::SdlAudioCaptureBackend() {
    m_Initialised = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!m_Initialised) {
        m_InitError = SDL_GetError();
    }
}

SdlAudioCaptureBackend::~SdlAudioCaptureBackend() {
    if (m_Initialised) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool SdlAudioCaptureBackend::IsValid(std::string* error) const {
    if (error != nullptr) {
        *error = m_InitError;
    }
    return m_Initialised;
}

std::vector<std::string> SdlAudioCaptureBackend::CaptureDeviceNames() {
    std::vector<std::string> names;
    // A negative count (list unknown) skips the loop and yields an empty list.
    const int count = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < count; ++i) {
        // SDL lists only devices that capture; some drivers (the disk
        // driver among them) report 0 channels for a device they do not
        // describe, so the channel count does not filter.
        const char* name = SDL_GetAudioDeviceName(i, 1);
        if (name != nullptr) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::optional<std::string> SdlAudioCaptureBackend::DefaultCaptureDeviceName() {
    char* name = nullptr;
    SDL_AudioSpec spec{};
    // Fails when SDL cannot tell. Otherwise the name SDL allocates is copied and then released
    // with SDL_free.
    if (SDL_GetDefaultAudioInfo(&name, &spec, 1) != 0 || name == nullptr) {
        return std::nullopt;
    }
    std::string result(name);
    SDL_free(name);
    return result;
}

std::unique_ptr<AudioCaptureStream> SdlAudioCaptureBackend::Open(const std::string& name,
                                                                 const AudioCaptureSpec& spec,
                                                                 CaptureCallback callback,
                                                                 AudioCaptureSpec& obtained, std::string& error) {
    if (!m_Initialised) {
        // Falls back to a fixed message when SDL gave no reason.
        error = m_InitError.empty() ? "SDL audio is not initialised" : m_InitError;
        return nullptr;
    }
    auto stream = std::make_unique<SdlAudioCaptureStream>(std::move(callback));
    if (!stream->OpenDevice(name, spec, obtained, error)) {
        return nullptr;
    }
    return stream;
}

}  // namespace KestroPlatform
