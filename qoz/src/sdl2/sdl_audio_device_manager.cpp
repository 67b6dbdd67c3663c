/*
 * Keeps the capture devices the backend lists, each with an id derived from its name, and opens
 * one capture stream per recording session. record opens the stream and marks the device as
 * started, and stopRecording closes it and marks it as stopped; every change is announced to
 * listeners. Device add and remove notices are checked against the backend's list, and when the
 * list does not agree yet, a retry thread polls until it does or the deadline passes. The
 * destructor stops and joins the retry threads before closing any stream still open.
 */
#include "sdl2/sdl_audio_device_manager.h"

#include "logger/logger.h"
#include "utils/thread_utils.h"

namespace {

// Substring match, so `name` may be only part of the device's full name; when several match, the
// first in the list wins, and nullptr means none.
std::shared_ptr<AudioDevice> FirstContaining(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                                             const std::string& name) {
    for (const auto& device : devices) {
        if (device->GetName().find(name) != std::string::npos) {
            return device;
        }
    }
    return nullptr;
}

}  // namespace

SdlAudioDeviceManager::SdlAudioDeviceManager(std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend,
                                             std::chrono::milliseconds retryLimit)
    : m_Backend(std::move(backend)), m_RetryLimit(retryLimit) {
    std::string error;
    // With no backend, or one that is not valid, the manager lists no devices, so record later
    // fails at the device lookup.
    if (!m_Backend || !m_Backend->IsValid(&error)) {
        KLOG_ERROR("audio: sdl: failed to init SDL audio subsystem... ({})", m_Backend ? error : "no backend");
        return;
    }
    const std::optional<std::string> defaultName = m_Backend->DefaultCaptureDeviceName();
    // The default is found by comparing hashed names; with no default name there is nothing to
    // compare, so kNoDevice is used.
    const std::uint32_t defaultId = defaultName ? DeviceId(*defaultName) : kNoDevice;
    bool first = true;
    for (const std::string& name : m_Backend->CaptureDeviceNames()) {
        const std::uint32_t id = DeviceId(name);
        KLOG_INFO("sdl: {} already plugged ({})", name, id);
        auto device = std::make_shared<AudioDevice>(id, name);
        addDevice(device);
        // Drivers that name no default: the first device stands in.
        if ((defaultName && id == defaultId) || (!defaultName && first)) {
            device->SetDefault(true);
        }
        first = false;
    }
}

SdlAudioDeviceManager::~SdlAudioDeviceManager() {
    {
        // Setting the flag under the retry mutex means a retry thread cannot miss the wake-up
        // between its check and its wait.
        std::lock_guard<std::mutex> lock(m_RetryMutex);
        m_Stopping = true;
        m_RetryWake.notify_all();
    }
    std::vector<RetryThread> threads;
    {
        std::lock_guard<std::mutex> lock(m_ThreadsMutex);
        // Threads are joined outside m_ThreadsMutex, and before m_Mutex is taken, because a retry
        // attempt can itself take m_Mutex.
        threads.swap(m_RetryThreads);
    }
    for (auto& retry : threads) {
        if (retry.thread.joinable()) {
            retry.thread.join();
        }
    }
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    for (auto& [id, session] : m_Sessions) {
        // Each stream is closed before its session record is destroyed, because the capture
        // callback uses a raw pointer into that record.
        session->stream.reset();
    }
    m_Sessions.clear();
}

// Mixes each byte into the hash by xor and then multiply, so the same name always gives the same
// id, and start-up, add and remove all agree. Two different names could still share an id.
std::uint32_t SdlAudioDeviceManager::DeviceId(const std::string& name) {
    std::uint32_t hash = 0x811C9DC5u;
    for (const char c : name) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x01000193u;
    }
    return hash;
}

// kind 0 means signed, 1 unsigned and 2 float; byte order is dropped. An unknown code returns
// false and leaves both outputs unchanged.
bool SdlAudioDeviceManager::FormatOf(std::uint16_t code, std::uint8_t& kind, std::uint8_t& bits) {
    using namespace KestroPlatform;
    switch (code) {
        case kAudioU8:
            kind = 1;
            bits = 8;
            return true;
        case kAudioU16LSB:
        case kAudioU16MSB:
            kind = 1;
            bits = 16;
            return true;
        case kAudioS8:
            kind = 0;
            bits = 8;
            return true;
        case kAudioS16LSB:
        case kAudioS16MSB:
            kind = 0;
            bits = 16;
            return true;
        case kAudioS32LSB:
        case kAudioS32MSB:
            kind = 0;
            bits = 32;
            return true;
        case kAudioF32LSB:
        case kAudioF32MSB:
            kind = 2;
            bits = 32;
            return true;
        default:
            return false;
    }
}

bool SdlAudioDeviceManager::isRecording(std::uint64_t session) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Sessions.count(session) > 0;
}

int SdlAudioDeviceManager::record(std::uint64_t session, std::uint32_t deviceId, RecordingCallback callback,
                                  RecorderAudioFormat& format) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    KLOG_INFO("audio: sdl: try recording device {} for session {}", deviceId, session);
    auto device = getDevice(deviceId);
    if (!device) {
        KLOG_ERROR("audio: sdl: device {} not found", deviceId);
        return -1;
    }
    // A duplicate session id is rejected before the device's state or any listener is touched.
    if (m_Sessions.count(session) > 0) {
        KLOG_ERROR("A session with the same ID is already registered");
        return -1;
    }
    auto record = std::make_unique<Session>();
    record->callback = std::move(callback);
    record->deviceId = deviceId;
    // The raw pointer stays valid while the record is in the map, since the map owns it through
    // unique_ptr and the stream is always reset before the erase.
    Session* raw = record.get();
    m_Sessions.emplace(session, std::move(record));

    KestroPlatform::AudioCaptureSpec spec;
    spec.sampleRate = kSampleRate;
    spec.format = KestroPlatform::kAudioS16LSB;
    spec.channels = kChannels;
    spec.samples = kSamples;
    // Listeners hear Started before the open is tried; on failure the state goes back to Stopped
    // and they are notified again.
    device->updateState(AudioDevice::State::Started);
    notifyListeners(AudioDevice::Event::StateUpdated, deviceId, device->GetName());
    notifyListeners(AudioDevice::Event::ListChanged, kNoDevice, "");

    KestroPlatform::AudioCaptureSpec obtained;
    std::string error;
    // The record outlives its stream: the stream is closed before the
    // record is erased.
    auto stream = m_Backend ? m_Backend->Open(
                                  device->GetName(), spec,
                                  [raw](const std::uint8_t* data, std::size_t bytes) {
                                      if (raw->callback) {
                                          raw->callback(data, bytes);
                                      } else {
                                          KLOG_ERROR("Invalid callback");
                                      }
                                  },
                                  obtained, error)
                            : nullptr;
    // A null backend also lands here, with no error text from the backend.
    if (!stream) {
        device->updateState(AudioDevice::State::Stopped);
        notifyListeners(AudioDevice::Event::StateUpdated, deviceId, device->GetName());
        KLOG_ERROR("sdl: failed to open device {} : {}", device->GetName(), m_Backend ? error : "no backend");
        // A session that never captured does not keep its id: a fall-back
        // to another device may use it.
        m_Sessions.erase(session);
        return -1;
    }
    KLOG_INFO("sdl: recording device {}", device->GetName());
    // The obtained spec may differ from the requested one, and it is narrowed into the caller's
    // format fields. If FormatOf does not know the code, sampleKind and bitsPerSample keep the
    // caller's values.
    format.sampleRate = static_cast<std::uint16_t>(obtained.sampleRate);
    format.channels = static_cast<std::uint8_t>(obtained.channels);
    format.sampleCount = static_cast<std::uint16_t>(obtained.samples);
    FormatOf(obtained.format, format.sampleKind, format.bitsPerSample);
    raw->stream = std::move(stream);
    // The stream starts only after the record owns it, so the capture callback's record is
    // complete when it first runs.
    raw->stream->Start();
    return 0;
}

int SdlAudioDeviceManager::recordDefault(std::uint64_t session, RecordingCallback callback,
                                         RecorderAudioFormat& format) {
    KLOG_INFO("audio: sdl: record default if available for session {}", session);
    std::shared_ptr<AudioDevice> device;
    // Takes the first device flagged as default. Only the nested record call takes the lock.
    for (const auto& candidate : getDevices()) {
        if (candidate->IsDefault()) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        KLOG_ERROR("audio: sdl: failed to find the default device");
        return -1;
    }
    return record(session, device->GetId(), callback, format);
}

int SdlAudioDeviceManager::stopRecording(std::uint64_t session) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto it = m_Sessions.find(session);
    if (it == m_Sessions.end()) {
        // An unknown or already stopped session counts as success, so stopping twice is harmless.
        return 0;
    }
    const std::uint32_t deviceId = it->second->deviceId;
    auto device = getDevice(deviceId);
    // The device may already be unregistered; the log and the notification then use a placeholder
    // name.
    const std::string name = device ? device->GetName() : "????";
    KLOG_INFO("sdl: stop recording device {}", name);
    // Closing returns once the capture callback has returned for good.
    it->second->stream.reset();
    m_Sessions.erase(it);
    if (device) {
        device->updateState(AudioDevice::State::Stopped);
    }
    notifyListeners(AudioDevice::Event::StateUpdated, deviceId, name);
    return 0;
}

void SdlAudioDeviceManager::OnDeviceAdded(std::uint32_t /*id*/, const std::string& name) {
    // The watcher's id is ignored; the id is derived again from the backend's own name for the
    // device.
    OnDeviceAddedInternal(name, 1);
}

void SdlAudioDeviceManager::OnDeviceRemoved(std::uint32_t /*id*/, const std::string& name) {
    OnDeviceRemovedInternal(name, 1);
}

// Attempt 1 is the immediate check, and on a miss it starts a retry thread. Attempt 2 means a
// retry before the deadline and returns -1 to keep polling. Attempt 3, after the deadline, logs
// and returns 0 so the thread stops.
int SdlAudioDeviceManager::OnDeviceAddedInternal(const std::string& name, std::uint8_t attempt) {
    std::string found;
    bool have = false;
    if (m_Backend) {
        for (const std::string& sdlName : m_Backend->CaptureDeviceNames()) {
            if (sdlName.find(name) != std::string::npos) {
                found = sdlName;
                have = true;
                break;
            }
        }
    }
    if (have) {
        const std::uint32_t id = DeviceId(found);
        // The device is stored under the backend's full name, not the watcher's possibly shorter
        // one.
        addDevice(std::make_shared<AudioDevice>(id, found));
        KLOG_INFO("sdl: device {} added ({})", found, id);
        notifyListeners(AudioDevice::Event::Added, id, found);
        notifyListeners(AudioDevice::Event::ListChanged, kNoDevice, "");
        return 0;
    }
    if (attempt == 1) {
        ScheduleRetry([this, name](std::uint8_t next) { return OnDeviceAddedInternal(name, next); });
        return -1;
    }
    if (attempt <= 2) {
        return -1;
    }
    KLOG_ERROR("sdl: failed to find device added {}", name);
    return 0;
}

// A removal is applied only once the backend no longer lists any name containing `name`; until
// then the same retry scheme as for additions applies.
int SdlAudioDeviceManager::OnDeviceRemovedInternal(const std::string& name, std::uint8_t attempt) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    bool stillListed = false;
    if (m_Backend) {
        for (const std::string& sdlName : m_Backend->CaptureDeviceNames()) {
            stillListed = stillListed || sdlName.find(name) != std::string::npos;
        }
    }
    if (stillListed) {
        if (attempt == 1) {
            ScheduleRetry([this, name](std::uint8_t next) { return OnDeviceRemovedInternal(name, next); });
            return -1;
        }
        if (attempt <= 2) {
            return -1;
        }
        KLOG_ERROR("sdl: failed to find device removed {}", name);
        return 0;
    }
    auto device = FirstContaining(getDevices(), name);
    if (!device) {
        KLOG_ERROR("sdl: failed to find removed device {}", name);
        return 0;
    }
    KLOG_INFO("sdl: device {} removed", name);
    // Only the first session on the device is stopped. The break is required because stopRecording
    // erases from m_Sessions and invalidates this loop's iterator, and the recursive mutex lets it
    // lock again here.
    for (const auto& [session, record] : m_Sessions) {
        if (record->deviceId == device->GetId()) {
            const std::uint64_t recording = session;
            KLOG_INFO("sdl: device {} is recording, stopping session {}", name, recording);
            stopRecording(recording);
            break;
        }
    }
    if (!removeDevice(device->GetId())) {
        KLOG_INFO("audio: sdl: unable to unregister device {} (ID: {})", device->GetName(), device->GetId());
    }
    notifyListeners(AudioDevice::Event::Removed, device->GetId(), device->GetName());
    notifyListeners(AudioDevice::Event::ListChanged, kNoDevice, "");
    return 0;
}

void SdlAudioDeviceManager::ScheduleRetry(std::function<int(std::uint8_t)> operation) {
    // Once the manager is stopping, no new retry thread is started.
    if (m_Stopping) {
        return;
    }
    // Finished threads are joined here first, so the list holds only retries that are still
    // running or about to end.
    ReapEndedRetries();
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto deadline = std::chrono::steady_clock::now() + m_RetryLimit;
    std::thread thread([this, operation = std::move(operation), done, deadline] {
        KestroUtils::SetThreadName("SdlAudioDevMgr");
        std::unique_lock<std::mutex> lock(m_RetryMutex);
        while (!m_Stopping) {
            // Waits kRetryInterval between attempts and wakes early when stopping. Each attempt
            // runs with m_RetryMutex held, so the destructor's stop waits for any attempt in
            // progress.
            m_RetryWake.wait_for(lock, kRetryInterval, [this] { return m_Stopping.load(); });
            if (m_Stopping) {
                break;
            }
            // After the limit the last attempt gives up (and says so).
            const std::uint8_t attempt = std::chrono::steady_clock::now() < deadline ? 2 : 3;
            if (operation(attempt) == 0) {
                break;
            }
        }
        // The flag tells ReapEndedRetries that joining will not block and keeps PendingRetries
        // from counting this thread.
        done->store(true);
    });
    std::lock_guard<std::mutex> lock(m_ThreadsMutex);
    m_RetryThreads.push_back(RetryThread{std::move(thread), std::move(done)});
}

void SdlAudioDeviceManager::ReapEndedRetries() {
    std::vector<RetryThread> ended;
    {
        std::lock_guard<std::mutex> lock(m_ThreadsMutex);
        for (auto it = m_RetryThreads.begin(); it != m_RetryThreads.end();) {
            if (it->done->load()) {
                ended.push_back(std::move(*it));
                it = m_RetryThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& retry : ended) {
        // Only threads flagged done are joined, and outside the list lock, so the join returns
        // promptly and ScheduleRetry is not blocked.
        retry.thread.join();
    }
}

std::size_t SdlAudioDeviceManager::PendingRetries() {
    std::lock_guard<std::mutex> lock(m_ThreadsMutex);
    std::size_t pending = 0;
    for (const auto& retry : m_RetryThreads) {
        // A thread that has finished but is not yet reaped is not counted as pending.
        pending += retry.done->load() ? 0 : 1;
    }
    return pending;
}
