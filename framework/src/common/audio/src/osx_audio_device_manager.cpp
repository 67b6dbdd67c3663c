/*
 * Runs microphone capture sessions on a platform capture backend. Each session id maps to a
 * heap-held Session whose stream delivers buffers to OnCaptured, which forwards them to the
 * session's callback while running is set. The recording calls, pauseAll and the device add and
 * remove handlers share the session map under a recursive mutex. A per-session callback mutex lets
 * TearDown clear a callback without racing a delivery in progress, and listeners hear of each
 * start, stop, addition and removal.
 */
#include "audio/src/osx_audio_device_manager.h"

#include "logger/logger.h"

OsxAudioDeviceManager::OsxAudioDeviceManager(std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend)
    : m_Backend(std::move(backend)) {}

OsxAudioDeviceManager::~OsxAudioDeviceManager() {
    // Each session is torn down before the map frees its record, so no stream keeps a pointer into
    // a freed Session.
    std::lock_guard<std::recursive_mutex> lock(m_SessionMutex);
    for (auto& [id, session] : m_Sessions) {
        TearDown(*session);
    }
    m_Sessions.clear();
}

bool OsxAudioDeviceManager::isRecording(std::uint64_t session) {
    std::lock_guard<std::recursive_mutex> lock(m_SessionMutex);
    return m_Sessions.count(session) > 0;
}

// The stream is released first; taking callbackMutex then waits for any delivery already inside
// OnCaptured before the callback is cleared.
void OsxAudioDeviceManager::TearDown(Session& session) {
    session.running = false;
    session.stream.reset();
    std::lock_guard<std::mutex> lock(session.callbackMutex);
    session.callback = nullptr;
}

void OsxAudioDeviceManager::OnCaptured(Session& session, const std::uint8_t* data, std::size_t bytes) {
    // running is checked without the lock so paused sessions drop buffers early. The callback is
    // checked again under the lock because TearDown may have cleared it.
    if (!session.running || bytes == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(session.callbackMutex);
    if (session.callback) {
        session.callback(data, bytes);
    }
}

int OsxAudioDeviceManager::record(std::uint64_t session, std::uint32_t deviceId, RecordingCallback callback,
                                  RecorderAudioFormat& format) {
    auto device = getDevice(deviceId);
    if (!device) {
        KLOG_ERROR("device {} not found", deviceId);
        return -1;
    }
    KLOG_INFO("Start recording session {} for device {} ({})", session, device->GetName(), deviceId);
    std::lock_guard<std::recursive_mutex> lock(m_SessionMutex);
    auto it = m_Sessions.find(session);
    if (it != m_Sessions.end()) {
        // A running session is torn down before its record goes: its stream
        // would otherwise call into freed memory.
        TearDown(*it->second);
        m_Sessions.erase(it);
    }
    auto record = std::make_unique<Session>();
    // The Session is heap-held, so this pointer, captured by the stream's lambda, stays valid
    // while the record is in the map, however the map moves its entries.
    Session* raw = record.get();
    record->deviceId = deviceId;
    record->running = true;
    record->callback = std::move(callback);
    m_Sessions.emplace(session, std::move(record));
    // The caller gets the fixed capture format here, before the stream is opened.
    format.sampleKind = 0;
    format.bitsPerSample = 16;
    format.sampleRate = kSampleRate;
    format.channels = kChannels;
    format.sampleCount = kSamples;

    KestroPlatform::AudioCaptureSpec spec;
    spec.sampleRate = kSampleRate;
    spec.format = KestroPlatform::kAudioS16LSB;
    spec.channels = kChannels;
    spec.samples = kSamples;
    KestroPlatform::AudioCaptureSpec obtained;
    std::string error;
    raw->stream = m_Backend ? m_Backend->Open(
                                  device->GetName(), spec,
                                  [this, raw](const std::uint8_t* data, std::size_t bytes) {
                                      OnCaptured(*raw, data, bytes);
                                  },
                                  obtained, error)
                            : nullptr;
    // On a failed open the record stays in the map with running false, so isRecording keeps
    // reporting the session until stopRecording or a new record replaces it.
    if (!raw->stream) {
        raw->running = false;
        KLOG_ERROR("{} error : {}", "New input queue", m_Backend ? error : "no capture layer");
        return -1;
    }
    raw->stream->Start();
    device->updateState(AudioDevice::State::Started);
    notifyListeners(AudioDevice::Event::StateUpdated, deviceId, device->GetName());
    notifyListeners(AudioDevice::Event::ListChanged, kNoDevice, "");
    return 0;
}

int OsxAudioDeviceManager::recordDefault(std::uint64_t session, RecordingCallback callback,
                                         RecorderAudioFormat& format) {
    const std::uint32_t id = getDefaultDeviceId();
    if (id == kNoDevice) {
        KLOG_ERROR("{} error : {}", "Get default device", "no default microphone");
        return -1;
    }
    return record(session, id, callback, format);
}

int OsxAudioDeviceManager::stopRecording(std::uint64_t session) {
    KLOG_INFO("Stop recording session {}", session);
    std::unique_ptr<Session> record;
    {
        std::lock_guard<std::recursive_mutex> lock(m_SessionMutex);
        auto it = m_Sessions.find(session);
        if (it == m_Sessions.end()) {
            return 0;
        }
        it->second->running = false;
        record = std::move(it->second);
        m_Sessions.erase(it);
    }
    TearDown(*record);
    auto device = getDevice(record->deviceId);
    if (device) {
        device->updateState(AudioDevice::State::Stopped);
        notifyListeners(AudioDevice::Event::StateUpdated, device->GetId(), device->GetName());
    } else {
        KLOG_ERROR("Failed to find device {} associated with session {}", record->deviceId, session);
    }
    return 0;
}

void OsxAudioDeviceManager::OnDeviceAdded(std::uint32_t id, const std::string& name) {
    KLOG_INFO("Device added {} ({})", name, id);
    addDevice(std::make_shared<AudioDevice>(id, name));
    notifyListeners(AudioDevice::Event::Added, id, name);
    notifyListeners(AudioDevice::Event::ListChanged, kNoDevice, "");
}

void OsxAudioDeviceManager::OnDeviceRemoved(std::uint32_t id, const std::string& name) {
    KLOG_INFO("Device removed {} ({})", name, id);
    if (!getDevice(id)) {
        KLOG_ERROR("Failed to find device {} ({}) removed", name, id);
        return;
    }
    std::uint64_t recording = 0;
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_SessionMutex);
        // Only the first session found on the removed device is stopped.
        for (const auto& [session, record] : m_Sessions) {
            if (record->deviceId == id) {
                recording = session;
                found = true;
                break;
            }
        }
    }
    // stopRecording runs after the lock is released and takes the lock itself.
    if (found) {
        stopRecording(recording);
    }
    removeDevice(id);
    notifyListeners(AudioDevice::Event::Removed, id, name);
    notifyListeners(AudioDevice::Event::ListChanged, kNoDevice, "");
}

void OsxAudioDeviceManager::pauseAll(bool pause) {
    std::lock_guard<std::recursive_mutex> lock(m_SessionMutex);
    for (auto& [id, session] : m_Sessions) {
        // Paused sessions keep their stream; their buffers are dropped.
        session->running = !pause && session->stream != nullptr;
    }
}
