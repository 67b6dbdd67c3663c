// Sound capture: the system's recording devices by name, the default one,
// and capture streams that push interleaved PCM to a callback on the
// backend's audio thread.
//
// Backends: SdlAudioCaptureBackend (SDL2's capture devices; SDL's "disk"
// driver reads SDL_DISKAUDIOFILEIN in tests) and FakeAudioCaptureBackend
// (scripted devices, capture driven by the test).
//
// Threads: every operation from any thread (the backends serialise opening);
// the capture callback on the backend's audio thread. A stream's destructor
// returns once its callback has returned for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KestroPlatform {

// Sample formats as SDL codes them: bit 15 signed, bit 8 float, bit 12
// big-endian, low byte bits per sample.
enum AudioSampleFormat : std::uint16_t {
    kAudioU8 = 0x0008,
    kAudioS8 = 0x8008,
    kAudioU16LSB = 0x0010,
    kAudioS16LSB = 0x8010,
    kAudioU16MSB = 0x1010,
    kAudioS16MSB = 0x9010,
    kAudioS32LSB = 0x8020,
    kAudioS32MSB = 0x9020,
    kAudioF32LSB = 0x8120,
    kAudioF32MSB = 0x9120,
};

struct AudioCaptureSpec {
    int sampleRate = 48000;
    std::uint16_t format = kAudioS16LSB;
    int channels = 2;
    int samples = 960;  // frames per buffer
};

class AudioCaptureStream {
  public:
    virtual ~AudioCaptureStream() = default;
    // Starts (or resumes) delivering buffers.
    virtual void Start() = 0;
    // True once the stream has stopped for good (after its close).
    virtual bool IsStopped() const = 0;
};

class AudioCaptureBackend {
  public:
    using CaptureCallback = std::function<void(const std::uint8_t* data, std::size_t bytes)>;

    virtual ~AudioCaptureBackend() = default;
    // False when the backend could not start (the reason in `error`).
    virtual bool IsValid(std::string* error = nullptr) const = 0;
    // The recording devices, in the system's order.
    virtual std::vector<std::string> CaptureDeviceNames() = 0;
    // The system's default recording device, when it tells.
    virtual std::optional<std::string> DefaultCaptureDeviceName() = 0;
    // A stopped capture stream of the device named `name` delivering
    // exactly `spec`; null with the reason in `error`. `obtained` receives
    // the format the device delivers.
    virtual std::unique_ptr<AudioCaptureStream> Open(const std::string& name, const AudioCaptureSpec& spec,
                                                     CaptureCallback callback, AudioCaptureSpec& obtained,
                                                     std::string& error) = 0;
};

}  // namespace KestroPlatform
