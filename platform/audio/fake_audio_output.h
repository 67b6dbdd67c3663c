// In-memory backend of the sound output for tests: nothing plays until the
// test calls Render on the open stream, which runs the pull callback (through
// the varispeed) exactly as an audio thread would. Opening can be made to
// fail.
//
// Threads: Render from any one thread at a time (the test's "audio
// thread"); everything else as AudioOutputStream.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/audio/audio_output.h"
#include "platform/audio/varispeed.h"

namespace KestroPlatform {

class FakeAudioOutputStream;

class FakeAudioOutputBackend : public AudioOutputBackend {
  public:
    std::unique_ptr<AudioOutputStream> Open(const AudioOutputSpec& spec, AudioOutputStream::PullCallback pull,
                                            std::string& error) override;

    // The next Open fails with `error`.
    void FailNextOpen(std::string error);
    // The stream opened last and still open, or null.
    FakeAudioOutputStream* Current();
    int OpenCount() const { return m_Opens.load(); }

  private:
    friend class FakeAudioOutputStream;
    std::mutex m_Mutex;
    FakeAudioOutputStream* m_Current = nullptr;
    std::string m_FailNext;
    std::atomic<int> m_Opens{0};
};

class FakeAudioOutputStream : public AudioOutputStream {
  public:
    FakeAudioOutputStream(FakeAudioOutputBackend& backend, const AudioOutputSpec& spec, PullCallback pull);
    ~FakeAudioOutputStream() override;

    bool Start() override;
    bool Stop() override;
    void Lock() override { m_Mutex.lock(); }
    void Unlock() override { m_Mutex.unlock(); }
    void SetPlaybackRate(float rate) override { m_Varispeed.SetRate(rate); }
    float GetPlaybackRate() const override { return m_Varispeed.GetRate(); }
    const AudioOutputSpec& Spec() const override { return m_Spec; }

    bool IsRunning() const { return m_Running.load(); }
    // One output block of `frames` frames as the device would play it;
    // silence without calling back while stopped.
    std::vector<std::uint8_t> Render(std::size_t frames);
    std::uint64_t SourceFramesPulled();

  private:
    FakeAudioOutputBackend& m_Backend;
    const AudioOutputSpec m_Spec;
    std::mutex m_Mutex;
    Varispeed m_Varispeed;
    std::atomic<bool> m_Running{false};
};

}  // namespace KestroPlatform
