/*
 * Turns polled reads of the capture backend into add, remove and default-change reports for a
 * weakly held observer. The known id-to-name map and default id are compared with fresh reads
 * under a recursive mutex, which nested calls such as Poll into OnDevicesChanged take again.
 * Scheduled work captures only a weak pointer, so it does nothing once the watcher is gone, and it
 * runs at all only when the watcher is owned by a shared_ptr.
 */
#include "audio/src/audio_device_watcher.h"

#include "logger/logger.h"

AudioDeviceWatcher::AudioDeviceWatcher(std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend,
                                       std::weak_ptr<AudioDeviceObserver> observer, Scheduler scheduler)
    : m_Backend(std::move(backend)), m_Observer(std::move(observer)), m_Scheduler(std::move(scheduler)) {
    // The default is read here, while m_Known stays empty until InitialEnumeration runs.
    m_DefaultId = getDefaultRecordingDeviceID();
}

void AudioDeviceWatcher::Start(bool poll) {
    std::weak_ptr<AudioDeviceWatcher> weak = weak_from_this();
    // Without a scheduler the enumeration runs at once and no poll is set up, whatever `poll`
    // says.
    if (!m_Scheduler) {
        InitialEnumeration();
        return;
    }
    m_Scheduler(std::chrono::milliseconds(0), [weak] {
        if (auto self = weak.lock()) {
            self->InitialEnumeration();
        }
    });
    if (poll) {
        SchedulePoll();
    }
}

void AudioDeviceWatcher::SchedulePoll() {
    std::weak_ptr<AudioDeviceWatcher> weak = weak_from_this();
    m_Scheduler(kPollInterval, [weak] {
        if (auto self = weak.lock()) {
            self->Poll();
            // Each poll queues the next, so the chain lasts as long as the watcher.
            self->SchedulePoll();
        }
    });
}

std::uint32_t AudioDeviceWatcher::DeviceId(const std::string& name) {
    std::uint32_t hash = 0x811C9DC5u;
    for (const char c : name) {
        // Bytes are taken as unsigned so a name hashes the same whether char is signed or not.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x01000193u;
    }
    return hash;
}

std::map<std::uint32_t, std::string> AudioDeviceWatcher::listMicrophones() {
    std::map<std::uint32_t, std::string> microphones;
    if (!m_Backend) {
        return microphones;
    }
    for (const std::string& name : m_Backend->CaptureDeviceNames()) {
        if (!name.empty()) {
            // emplace keeps the first of equal ids, so a repeated name is listed once.
            microphones.emplace(DeviceId(name), name);
        }
    }
    return microphones;
}

std::uint32_t AudioDeviceWatcher::getDefaultRecordingDeviceID() {
    if (!m_Backend) {
        return 0;
    }
    // The default name is not checked against the listed names.
    if (const auto name = m_Backend->DefaultCaptureDeviceName()) {
        return DeviceId(*name);
    }
    // Drivers that name no default: the first device stands in.
    const auto names = m_Backend->CaptureDeviceNames();
    return names.empty() ? 0 : DeviceId(names.front());
}

void AudioDeviceWatcher::Report(std::uint8_t kind, std::uint32_t id, const std::string& name) {
    if (auto observer = m_Observer.lock()) {
        observer->deviceEvent(kind, id, name);
    }
}

void AudioDeviceWatcher::InitialEnumeration() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    KLOG_INFO("Initial microphone enumeration (deferred)");
    m_Known = listMicrophones();
    m_DefaultId = getDefaultRecordingDeviceID();
    for (const auto& [id, name] : m_Known) {
        KLOG_INFO("microphone found {}", name);
        // Added precedes DefaultChanged for the same device, and devices come in ascending id
        // order.
        Report(static_cast<std::uint8_t>(AudioDevice::Event::Added), id, name);
        if (id == m_DefaultId) {
            KLOG_INFO("Default microphone is {}", name);
            Report(static_cast<std::uint8_t>(AudioDevice::Event::DefaultChanged), id, name);
        }
    }
}

void AudioDeviceWatcher::OnDevicesChanged() {
    KLOG_INFO("Microphone added/removed event");
    std::weak_ptr<AudioDeviceWatcher> weak = weak_from_this();
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        // The flag makes Poll skip further rescans while this one waits.
        m_RescanPending = true;
    }
    if (!m_Scheduler) {
        Rescan();
        return;
    }
    m_Scheduler(kRescanDelay, [weak] {
        if (auto self = weak.lock()) {
            self->Rescan();
        }
    });
}

void AudioDeviceWatcher::Rescan() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_RescanPending = false;
    KLOG_INFO("Rescan microphones triggered");
    const auto fresh = listMicrophones();
    // Removals from the old map are reported before additions from the new one; here a default
    // change is reported only for a newly added device.
    for (const auto& [id, name] : m_Known) {
        if (fresh.count(id) == 0) {
            KLOG_INFO("microphone removed {}", name);
            Report(static_cast<std::uint8_t>(AudioDevice::Event::Removed), id, name);
        }
    }
    const std::uint32_t defaultId = getDefaultRecordingDeviceID();
    for (const auto& [id, name] : fresh) {
        if (m_Known.count(id) == 0) {
            KLOG_INFO("microphone added {}", name);
            Report(static_cast<std::uint8_t>(AudioDevice::Event::Added), id, name);
            if (id == defaultId) {
                KLOG_INFO("Default microphone changed to newly added {}", name);
                Report(static_cast<std::uint8_t>(AudioDevice::Event::DefaultChanged), id, name);
            }
        }
    }
    m_Known = fresh;
    m_DefaultId = defaultId;
}

void AudioDeviceWatcher::OnDefaultChanged() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    const std::uint32_t id = getDefaultRecordingDeviceID();
    // 0 means the backend lists no device; the stored default is kept.
    if (id == 0) {
        KLOG_WARN("Could not get default device ID");
        return;
    }
    // Storing the id first keeps Poll from reporting the same unknown default again; Rescan
    // reports it once the device is added.
    m_DefaultId = id;
    auto it = m_Known.find(id);
    if (it == m_Known.end()) {
        KLOG_INFO("Ignoring default microphone changed as not in the list yet (probably just added)");
        return;
    }
    KLOG_INFO("Default microphone changed to {}", it->second);
    Report(static_cast<std::uint8_t>(AudioDevice::Event::DefaultChanged), id, it->second);
}

void AudioDeviceWatcher::Poll() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // The list comparison waits while a rescan is queued; the default is compared on every poll.
    if (!m_RescanPending && listMicrophones() != m_Known) {
        OnDevicesChanged();
    }
    if (getDefaultRecordingDeviceID() != m_DefaultId) {
        OnDefaultChanged();
    }
}

std::map<std::uint32_t, std::string> AudioDeviceWatcher::KnownMicrophones() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Known;
}
