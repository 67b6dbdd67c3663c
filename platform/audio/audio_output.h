// Sound output: a stream of interleaved signed 16-bit little-endian PCM that
// the backend pulls block by block through a callback, with a playback rate
// (a varispeed: at 1.005 every block consumes 0.5 % more source frames).
//
// Backends: SdlAudioOutputBackend (SDL2's audio devices; SDL's "disk" and
// "dummy" drivers in tests) and FakeAudioOutputBackend (rendering driven by
// the test).
//
// Threads: Open, Start, Stop, Lock, Unlock and the destructor on the owner's
// thread; the pull callback on the backend's audio thread, where it must not
// wait, allocate or log. SetPlaybackRate from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace KestroPlatform {

struct AudioOutputSpec {
    int sampleRate = 48000;
    int channels = 2;
    int bufferFrames = 512;  // frames per output block
};

class AudioOutputStream {
  public:
    // Fills `frames` frames at `out` (frames × channels × 2 bytes).
    using PullCallback = std::function<void(std::uint8_t* out, std::size_t frames)>;

    // Closes the stream; the callback has returned for good afterwards.
    virtual ~AudioOutputStream() = default;

    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // While locked the pull callback does not run.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void SetPlaybackRate(float rate) = 0;
    virtual float GetPlaybackRate() const = 0;
    virtual const AudioOutputSpec& Spec() const = 0;
};

class AudioOutputBackend {
  public:
    virtual ~AudioOutputBackend() = default;
    // A stopped stream, or null with the reason in `error`.
    virtual std::unique_ptr<AudioOutputStream> Open(const AudioOutputSpec& spec, AudioOutputStream::PullCallback pull,
                                                    std::string& error) = 0;
};

}  // namespace KestroPlatform
