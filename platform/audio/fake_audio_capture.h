// In-memory backend of sound capture for tests: devices are plugged,
// unplugged and made default by the test, opening a device can be made to
// fail, and Capture delivers a buffer to every running stream of a device
// on the calling thread, as the audio thread would.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/audio/audio_capture.h"

namespace KestroPlatform {

class FakeAudioCaptureBackend : public AudioCaptureBackend {
  public:
    FakeAudioCaptureBackend();
    ~FakeAudioCaptureBackend() override;

    bool IsValid(std::string* error = nullptr) const override;
    std::vector<std::string> CaptureDeviceNames() override;
    std::optional<std::string> DefaultCaptureDeviceName() override;
    std::unique_ptr<AudioCaptureStream> Open(const std::string& name, const AudioCaptureSpec& spec,
                                             CaptureCallback callback, AudioCaptureSpec& obtained,
                                             std::string& error) override;

    void Plug(const std::string& name);
    void Unplug(const std::string& name);
    // Empty: the system names no default.
    void SetDefault(const std::string& name);
    // The next Open of `name` fails.
    void FailNextOpen(const std::string& name);
    // The format devices deliver (what Open reports as obtained).
    void SetDeliveredFormat(std::uint16_t format);
    // Delivers `bytes` to the running streams of `name`; how many took it.
    int Capture(const std::string& name, const std::vector<std::uint8_t>& bytes);
    int OpenStreams(const std::string& name);

  private:
    struct Shared;
    class Stream;
    std::shared_ptr<Shared> m_Shared;
};

}  // namespace KestroPlatform
