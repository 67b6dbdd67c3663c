/*
 * Implements IUsbDeviceManager with no devices: Connect, Disconnect, ForwardDevice,
 * UnforwardDevice and IsAllowedForcedDevice fail, GetDevices and SyncDeviceList succeed without
 * filling anything, and Init does nothing. Callbacks are weak pointers kept in m_Callbacks under
 * m_Mutex. Stop tells each callback that is still alive OnStopped, only on its first call.
 */
#include "stand_in_usb_device_manager.h"

#include "logger/logger.h"

namespace KestroUSB {

namespace {

// Compares owners (the control block), not stored pointers, so an expired pointer still matches
// its own entry.
bool Same(const std::weak_ptr<IUsbManagerCallback>& a, const std::weak_ptr<IUsbManagerCallback>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void StandInUsbDeviceManager::Init() {}

void StandInUsbDeviceManager::Stop() {
    // The exchange lets only the first Stop report; later calls return at once.
    if (m_Stopped.exchange(true)) {
        return;
    }
    // The list is copied under the lock and called outside it, so a callback may add or remove
    // callbacks without deadlocking.
    std::vector<std::weak_ptr<IUsbManagerCallback>> callbacks;
    {
        std::lock_guard lock(m_Mutex);
        callbacks = m_Callbacks;
    }
    for (const auto& weak : callbacks) {
        if (auto callback = weak.lock()) {
            callback->OnStopped();
        }
    }
}

bool StandInUsbDeviceManager::Connect(std::string_view, std::string_view, std::string_view, std::string_view) {
    KLOG_WARN("No USB device manager in this build: cannot connect");
    return false;
}

bool StandInUsbDeviceManager::Disconnect() {
    KLOG_WARN("Cannot disconnect while not connected or connecting");
    return false;
}

bool StandInUsbDeviceManager::ForwardDevice(int, const std::chrono::microseconds&) {
    return false;
}

bool StandInUsbDeviceManager::UnforwardDevice(int) {
    return false;
}

bool StandInUsbDeviceManager::GetDevices(std::vector<DeviceEntry>&) {
    return true;
}

bool StandInUsbDeviceManager::SyncDeviceList() {
    return true;
}

void StandInUsbDeviceManager::AddCallback(std::weak_ptr<IUsbManagerCallback> callback) {
    std::lock_guard lock(m_Mutex);
    // A duplicate registration is logged and left out.
    for (const auto& existing : m_Callbacks) {
        if (Same(existing, callback)) {
            KLOG_ERROR("Callback was already registered");
            return;
        }
    }
    m_Callbacks.push_back(std::move(callback));
}

void StandInUsbDeviceManager::RemoveCallback(std::weak_ptr<IUsbManagerCallback> callback) {
    std::lock_guard lock(m_Mutex);
    // Removes only the first match; no match is logged as an error.
    for (auto it = m_Callbacks.begin(); it != m_Callbacks.end(); ++it) {
        if (Same(*it, callback)) {
            m_Callbacks.erase(it);
            return;
        }
    }
    KLOG_ERROR("Callback was not found, could not be removed");
}

bool StandInUsbDeviceManager::IsAllowedForcedDevice(const UsbDevice&) {
    return false;
}

}  // namespace KestroUSB
