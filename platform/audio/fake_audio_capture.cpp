/*
 * Scripted capture backend for tests. A Shared block holds the device list, the default name,
 * pending open failures, the delivered format and a registry of open streams, all under one
 * recursive mutex. Open checks the failure flags and the device list, then registers the new
 * Stream under its device name. Capture walks that registry and hands the bytes to each started
 * stream on the calling thread. Each Stream holds the Shared block through a shared_ptr and
 * removes itself from the registry when destroyed, so Capture never reaches a destroyed stream.
 */
#include "platform/audio/fake_audio_capture.h"

#include <algorithm>

namespace KestroPlatform {

struct FakeAudioCaptureBackend::Shared {
    // Recursive, so a capture callback run from inside Capture can call the backend's methods on
    // the same thread without deadlocking.
    std::recursive_mutex mutex;  // held while a callback runs, as an audio device lock
    std::vector<std::string> devices;
    std::string defaultName;
    // Names whose next Open fails. Because this is a set, flagging a name twice still fails only
    // one Open.
    std::set<std::string> failNext;
    std::uint16_t deliveredFormat = kAudioS16LSB;
    // Open streams by device name, with several per name allowed. Open adds entries and the
    // stream's destructor removes them.
    std::multimap<std::string, Stream*> streams;
};

class FakeAudioCaptureBackend::Stream : public AudioCaptureStream {
  public:
    Stream(std::shared_ptr<Shared> shared, std::string name, CaptureCallback callback)
        : m_Shared(std::move(shared)), m_Name(std::move(name)), m_Callback(std::move(callback)) {}
    // Takes the shared mutex so the removal cannot race a Capture that is walking the registry.
    // Only this stream's entry is erased, even when the device has other streams.
    ~Stream() override {
        std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
        for (auto it = m_Shared->streams.begin(); it != m_Shared->streams.end(); ++it) {
            if (it->second == this) {
                m_Shared->streams.erase(it);
                break;
            }
        }
    }
    void Start() override {
        std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
        m_Running = true;
    }
    bool IsStopped() const override { return false; }
    bool Deliver(const std::vector<std::uint8_t>& bytes) {
        // Not started: the bytes are refused and Capture does not count this stream.
        if (!m_Running) {
            return false;
        }
        if (m_Callback) {
            m_Callback(bytes.data(), bytes.size());
        }
        return true;
    }

  private:
    std::shared_ptr<Shared> m_Shared;
    std::string m_Name;
    CaptureCallback m_Callback;
    bool m_Running = false;
};

FakeAudioCaptureBackend::FakeAudioCaptureBackend() : m_Shared(std::make_shared<Shared>()) {}
FakeAudioCaptureBackend::~FakeAudioCaptureBackend() = default;

bool FakeAudioCaptureBackend::IsValid(std::string* error) const {
    if (error != nullptr) {
        error->clear();
    }
    return true;
}

std::vector<std::string> FakeAudioCaptureBackend::CaptureDeviceNames() {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    return m_Shared->devices;
}

std::optional<std::string> FakeAudioCaptureBackend::DefaultCaptureDeviceName() {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    if (m_Shared->defaultName.empty()) {
        return std::nullopt;
    }
    return m_Shared->defaultName;
}

std::unique_ptr<AudioCaptureStream> FakeAudioCaptureBackend::Open(const std::string& name,
                                                                  const AudioCaptureSpec& spec,
                                                                  CaptureCallback callback,
                                                                  AudioCaptureSpec& obtained, std::string& error) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    // The failure flag is checked before the device list. A flagged name therefore fails with
    // "device busy" even when it is unplugged, and erase consumes the flag.
    if (m_Shared->failNext.erase(name) > 0) {
        error = "device busy";
        return nullptr;
    }
    if (std::find(m_Shared->devices.begin(), m_Shared->devices.end(), name) == m_Shared->devices.end()) {
        error = "no such device";
        return nullptr;
    }
    // The obtained spec echoes the request except for the format. Asking for S16LSB after
    // SetDeliveredFormat(kAudioF32LSB) reports F32LSB with the requested rate, channels and
    // samples.
    obtained = spec;
    obtained.format = m_Shared->deliveredFormat;
    auto stream = std::make_unique<Stream>(m_Shared, name, std::move(callback));
    m_Shared->streams.emplace(name, stream.get());
    return stream;
}

void FakeAudioCaptureBackend::Plug(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    m_Shared->devices.push_back(name);
}

void FakeAudioCaptureBackend::Unplug(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    auto& d = m_Shared->devices;
    // Removes every copy of the name, since Plug allows duplicates. Streams already open on that
    // device stay registered and still receive Capture.
    d.erase(std::remove(d.begin(), d.end(), name), d.end());
    if (m_Shared->defaultName == name) {
        m_Shared->defaultName.clear();
    }
}

void FakeAudioCaptureBackend::SetDefault(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    m_Shared->defaultName = name;
}

void FakeAudioCaptureBackend::FailNextOpen(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    m_Shared->failNext.insert(name);
}

void FakeAudioCaptureBackend::SetDeliveredFormat(std::uint16_t format) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    m_Shared->deliveredFormat = format;
}

int FakeAudioCaptureBackend::Capture(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    int delivered = 0;
    auto range = m_Shared->streams.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        // Only started streams count: a device with one stopped and one started stream returns 1,
        // and an unknown name returns 0.
        delivered += it->second->Deliver(bytes) ? 1 : 0;
    }
    return delivered;
}

int FakeAudioCaptureBackend::OpenStreams(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Shared->mutex);
    return static_cast<int>(m_Shared->streams.count(name));
}

}  // namespace KestroPlatform
