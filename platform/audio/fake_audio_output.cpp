/*
 * Test output backend. Open validates the spec, builds a FakeAudioOutputStream and records it as
 * the current stream. The test then calls Render to pull blocks through the stream's Varispeed, as
 * an audio thread would. The stream keeps a reference to the backend and clears the current
 * pointer on destruction, so the backend must outlive its streams.
 */
#include "platform/audio/fake_audio_output.h"

namespace KestroPlatform {

std::unique_ptr<AudioOutputStream> FakeAudioOutputBackend::Open(const AudioOutputSpec& spec,
                                                                AudioOutputStream::PullCallback pull,
                                                                std::string& error) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A pending failure is taken before the spec is checked, and it is moved out so that only one
    // Open fails.
    if (!m_FailNext.empty()) {
        error = std::move(m_FailNext);
        m_FailNext.clear();
        return nullptr;
    }
    if (spec.sampleRate <= 0 || spec.channels <= 0 || spec.channels > 8 || spec.bufferFrames <= 0) {
        error = "unsupported output format";
        return nullptr;
    }
    auto stream = std::make_unique<FakeAudioOutputStream>(*this, spec, std::move(pull));
    // Replaces any earlier stream as Current, even if that stream is still open.
    m_Current = stream.get();
    ++m_Opens;
    return stream;
}

void FakeAudioOutputBackend::FailNextOpen(std::string error) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FailNext = std::move(error);
}

FakeAudioOutputStream* FakeAudioOutputBackend::Current() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Current;
}

FakeAudioOutputStream::FakeAudioOutputStream(FakeAudioOutputBackend& backend, const AudioOutputSpec& spec,
                                             PullCallback pull)
    : m_Backend(backend), m_Spec(spec),
      m_Varispeed(spec.channels, static_cast<std::size_t>(spec.bufferFrames) * 8, std::move(pull)) {}

FakeAudioOutputStream::~FakeAudioOutputStream() {
    std::lock_guard<std::mutex> lock(m_Backend.m_Mutex);
    if (m_Backend.m_Current == this) {
        m_Backend.m_Current = nullptr;
    }
}

bool FakeAudioOutputStream::Start() {
    m_Running = true;
    return true;
}

bool FakeAudioOutputStream::Stop() {
    m_Running = false;
    return true;
}

std::vector<std::uint8_t> FakeAudioOutputStream::Render(std::size_t frames) {
    // Zeroed up front, so a stopped stream returns silence of full size: 512 stereo frames give
    // 2048 bytes.
    std::vector<std::uint8_t> out(frames * static_cast<std::size_t>(m_Spec.channels) * 2, 0);
    // Lock() holds this same mutex, so Render waits while the owner has the stream locked.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Running.load()) {
        m_Varispeed.Render(out.data(), frames);
    }
    return out;
}

std::uint64_t FakeAudioOutputStream::SourceFramesPulled() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Varispeed.SourceFramesPulled();
}

}  // namespace KestroPlatform
