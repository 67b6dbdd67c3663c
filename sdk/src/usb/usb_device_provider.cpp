/*
 * Keeps the map of plugged USB devices keyed by MakeUsbDeviceId(bus, address). refreshDevices
 * rebuilds it wholesale, and hot-plug arrivals and departures from the channel keep it current
 * once init has registered the provider. When filtering is on, devices refused by IsAllowedDevice
 * stay in the map but are also marked in the filtered-out set. Such devices are not opened for
 * full details and are never announced to observers. One recursive mutex guards all state and is
 * held while observers are called.
 */
#include "usb/usb_device_provider.h"

#include <algorithm>

#include "logger/logger.h"
#include "usb/usb_filter.h"
#include "usb/usb_utils.h"

namespace KestroUSB {

// A null database selects Database::GetInstance(). The reference is bound once, so that database
// must outlive the provider.
DesktopUsbDeviceProvider::DesktopUsbDeviceProvider(std::weak_ptr<UsbHotplugChannel> channel,
                                                   std::shared_ptr<IUsbBackend> backend, Database* database)
    : m_Channel(std::move(channel)),
      m_Backend(std::move(backend)),
      m_Database(database ? *database : Database::GetInstance()) {}

std::shared_ptr<IUsbDeviceProvider> CreateUsbDeviceProvider(std::weak_ptr<UsbHotplugChannel> channel) {
    return std::make_shared<DesktopUsbDeviceProvider>(std::move(channel));
}

// The provider registers itself only as a weak listener, so the channel never keeps it alive.
// shared_from_this requires the provider to be owned by a shared_ptr already, as
// CreateUsbDeviceProvider ensures. Returns false when the channel has expired.
bool DesktopUsbDeviceProvider::init(bool filterEnabled) {
    m_FilterEnabled = filterEnabled;
    if (auto channel = m_Channel.lock()) {
        channel->AddHotplugCallback(std::weak_ptr<IUsbHotplugCallback>(
            std::static_pointer_cast<IUsbHotplugCallback>(shared_from_this())));
        return true;
    }
    KLOG_ERROR("Failed to init hotplug callbacks!");
    return false;
}

std::unordered_map<int, UsbDevice> DesktopUsbDeviceProvider::getDevices() {
    std::lock_guard lock(m_Mutex);
    return m_Devices;
}

// On a failed listing the current map is left untouched. On success it is rebuilt from scratch
// under the lock, and the backend list is freed only after every entry has been converted.
void DesktopUsbDeviceProvider::refreshDevices() {
    std::vector<IUsbBackend::Device> list;
    if (m_Backend->GetDeviceList(list) < 0) {
        KLOG_ERROR("Failed to list all devices...");
        return;
    }
    {
        std::lock_guard lock(m_Mutex);
        m_Devices.clear();
        for (IUsbBackend::Device d : list) {
            createUsbDevice(d);
        }
    }
    m_Backend->FreeDeviceList(list);
}

UsbDevice DesktopUsbDeviceProvider::getDevice(int key) {
    std::lock_guard lock(m_Mutex);
    return m_Devices.at(key);
}

bool DesktopUsbDeviceProvider::findDevice(int key) {
    std::lock_guard lock(m_Mutex);
    return m_Devices.contains(key);
}

bool DesktopUsbDeviceProvider::isDeviceFilteredOut(int key) {
    std::lock_guard lock(m_Mutex);
    return m_FilteredOut.contains(key);
}

void DesktopUsbDeviceProvider::addObserver(std::shared_ptr<IUsbDeviceProviderObserver> observer) {
    std::lock_guard lock(m_Mutex);
    m_Observers.push_back(std::move(observer));
}

void DesktopUsbDeviceProvider::removeObserver(std::shared_ptr<IUsbDeviceProviderObserver> observer) {
    std::lock_guard lock(m_Mutex);
    std::erase(m_Observers, observer);
}

// The caller must hold m_Mutex. A refused device is still stored, so findDevice and getDevice
// succeed for it, but it is only marked and never opened. emplace keeps any record already stored
// under the same key.
int DesktopUsbDeviceProvider::createUsbDevice(IUsbBackend::Device device) {
    UsbDevice record = UsbUtils::ToUsbDevice(*m_Backend, m_Database, device, 0);
    const bool refused = m_FilterEnabled && !IsAllowedDevice(record);
    const int key = MakeUsbDeviceId(record.bus, record.address);
    KLOG_INFO("On device added : {}", UsbDeviceToText(record));
    if (refused) {
        KLOG_INFO("Filtering out {}", UsbDeviceToText(record));
        m_FilteredOut.insert(key);
    } else {
        UsbUtils::OpenDeviceToCompleteUsbDeviceInfos(*m_Backend, m_Database, device, record);
    }
    m_Devices.emplace(key, std::move(record));
    return key;
}

void DesktopUsbDeviceProvider::OnHotplugDeviceArrived(std::uint8_t bus, std::uint8_t address) {
    IUsbBackend::Device device = UsbUtils::FindUsbDeviceByBusAddr(*m_Backend, bus, address);
    if (!device) {
        KLOG_WARN("Device with bus {} address {} not found", bus, address);
        return;
    }
    {
        // Observers run under the lock. isDeviceFilteredOut and getDevice lock the same mutex
        // again on this thread, which only works because it is recursive.
        std::lock_guard lock(m_Mutex);
        const int key = createUsbDevice(device);
        if (!isDeviceFilteredOut(key)) {
            const UsbDevice record = getDevice(key);
            for (const auto& observer : m_Observers) {
                observer->onDeviceAdded(record);
            }
        }
    }
    m_Backend->UnrefDevice(device);
}

void DesktopUsbDeviceProvider::OnHotplugDeviceLeft(std::uint8_t bus, std::uint8_t address) {
    std::lock_guard lock(m_Mutex);
    const int key = MakeUsbDeviceId(bus, address);
    auto it = m_Devices.find(key);
    if (it == m_Devices.end()) {
        return;
    }
    // The record is copied before erasing because observers receive it after it has left the map.
    // A filtered-out device is dropped without notifying anyone.
    const UsbDevice record = it->second;
    m_Devices.erase(it);
    if (m_FilteredOut.erase(key) > 0) {
        return;
    }
    for (const auto& observer : m_Observers) {
        observer->onDeviceRemoved(record);
    }
}

}  // namespace KestroUSB
