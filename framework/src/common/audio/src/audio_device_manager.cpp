/*
 * Implements the shared part of a recording-device manager. It turns raw deviceEvent codes into
 * additions, removals and default changes, keeps the id-to-device map under the recursive mutex,
 * and sends notifications to keyed listeners. A default change clears every flag and marks one
 * match, and only when a match exists does it tell listeners DefaultChanged then ListChanged.
 * Recording and the Added and Removed handling belong to subclasses.
 */
#include "audio/src/audio_device_manager.h"

#include <algorithm>

#include "logger/logger.h"

void AudioDeviceManager::deviceEvent(std::uint8_t kind, std::uint32_t id, const std::string& name) {
    // StateUpdated, ListChanged and unlisted codes such as 9 are only logged.
    switch (static_cast<AudioDevice::Event>(kind)) {
        case AudioDevice::Event::Added:
            OnDeviceAdded(id, name);
            break;
        case AudioDevice::Event::Removed:
            OnDeviceRemoved(id, name);
            break;
        case AudioDevice::Event::DefaultChanged:
            if (updateDefaultRecordingDevice(id, name)) {
                notifyDefaultDeviceChanged(id, name);
            }
            break;
        default:
            KLOG_WARN("Unhandled event {}", kind);
            break;
    }
}

void AudioDeviceManager::addListener(const void* key, Listener listener) {
    std::lock_guard<std::mutex> lock(m_ListenerMutex);
    m_Listeners[key] = std::move(listener);
}

void AudioDeviceManager::removeListener(const void* key) {
    // Holding the moved-out function until the scope ends releases its captured state after the
    // non-recursive lock is dropped, so that release may reenter the listener map without
    // deadlocking.
    Listener removed;
    {
        std::lock_guard<std::mutex> lock(m_ListenerMutex);
        auto it = m_Listeners.find(key);
        if (it == m_Listeners.end()) {
            return;
        }
        removed = std::move(it->second);
        m_Listeners.erase(it);
    }
    // Destroyed here, outside the lock.
}

std::vector<std::shared_ptr<AudioDevice>> AudioDeviceManager::getDevices() {
    std::vector<std::shared_ptr<AudioDevice>> devices;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        // The map is copied under the lock and sorted after it; std::sort is not stable, so
        // devices with equal names come back in no fixed order.
        for (const auto& [id, device] : m_Devices) {
            devices.push_back(device);
        }
    }
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return a->GetName() < b->GetName(); });
    return devices;
}

int AudioDeviceManager::recordLast(std::uint64_t session, std::uint32_t lastDeviceId, RecordingCallback callback,
                                   RecorderAudioFormat& format) {
    KLOG_INFO("Try to use last used recording device {}", lastDeviceId);
    // Any non-zero result, not only a negative one, falls back to the default device.
    if (record(session, lastDeviceId, callback, format) == 0) {
        return 0;
    }
    KLOG_INFO("Try to use the default microphone");
    return recordDefault(session, callback, format);
}

void AudioDeviceManager::notifyDefaultDeviceChanged(std::uint32_t id, const std::string& name) {
    notifyListeners(AudioDevice::Event::DefaultChanged, id, name);
    // ListChanged names no device: it carries kNoDevice and an empty name.
    notifyListeners(AudioDevice::Event::ListChanged, kNoDevice, "");
}

bool AudioDeviceManager::updateDefaultRecordingDevice(std::uint32_t id, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    std::shared_ptr<AudioDevice> byId;
    std::shared_ptr<AudioDevice> byName;
    // Every flag is cleared during the search, so after a failed lookup no device is default. An
    // id match beats a name match met earlier: with Mic (id 7) and Cam (id 9), event (9, "Mic")
    // marks Cam. Among equal names, the first in the unordered map's order wins.
    for (const auto& [key, device] : m_Devices) {
        device->SetDefault(false);
        if (!byId && device->GetId() == id) {
            byId = device;
        }
        if (!byId && !byName && device->GetName() == name) {
            byName = device;
        }
    }
    if (byId) {
        byId->SetDefault(true);
        return true;
    }
    if (byName) {
        byName->SetDefault(true);
        return true;
    }
    KLOG_ERROR("No device found matching id {} or name '{}'", id, name);
    return false;
}

void AudioDeviceManager::notifyListeners(AudioDevice::Event event, std::uint32_t id, const std::string& name) {
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> lock(m_ListenerMutex);
        for (const auto& [key, listener] : m_Listeners) {
            listeners.push_back(listener);
        }
    }
    // Listeners run on these copies outside the lock, so one removed meanwhile may still be called
    // once; an empty function is skipped.
    for (const auto& listener : listeners) {
        if (listener) {
            listener(event, id, name);
        }
    }
}

std::uint32_t AudioDeviceManager::addDevice(const std::shared_ptr<AudioDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // A device with the same id is replaced.
    m_Devices[device->GetId()] = device;
    return device->GetId();
}

bool AudioDeviceManager::removeDevice(std::uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Devices.erase(id) > 0;
}

std::shared_ptr<AudioDevice> AudioDeviceManager::getDevice(std::uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto it = m_Devices.find(id);
    return it == m_Devices.end() ? nullptr : it->second;
}

std::shared_ptr<AudioDevice> AudioDeviceManager::getDefaultDevice() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    for (const auto& [id, device] : m_Devices) {
        if (device->IsDefault()) {
            return device;
        }
    }
    return nullptr;
}

std::uint32_t AudioDeviceManager::getDefaultDeviceId() {
    auto device = getDefaultDevice();
    return device ? device->GetId() : kNoDevice;
}

bool AudioDeviceManager::getDeviceState(std::uint32_t id, AudioDevice::State* state) {
    auto device = getDevice(id);
    if (!device) {
        return false;
    }
    // A null state only checks that the device is listed.
    if (state != nullptr) {
        *state = device->GetState();
    }
    return true;
}

bool AudioDeviceManager::hasNoDevices() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Devices.empty();
}
