/*
 * Implements a scripted USB backend for tests. Devices live in a mutex-guarded table of heap
 * records, and the opaque Device and Handle values it gives out are those records' addresses, so
 * each per-device query just casts the value back. Unplugged records move to m_Gone instead of
 * being destroyed, so pointers a caller still holds stay valid while the backend lives. The Inject
 * calls pair a table change with an event queued under the mutex and a condition-variable wake;
 * HandleEvents drains that queue and runs the registered hot-plug callback with the mutex
 * released. The refs, opens and openHandles counters let tests check that callers balance their
 * calls.
 */
#include "fake_usb_backend_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace KestroUSBTest {

// Builds a USB 2.0 device (bcdUSB 0x0200) on root port 1 with a single configuration. The
// interfaces are moved in as that configuration's only entry, so GetConfigInterfaces succeeds for
// index 0 and gives -5 for any other index.
FakeUsbDevice MakeFakeDevice(std::uint8_t bus, std::uint8_t address, std::uint16_t vid, std::uint16_t pid,
                             std::vector<UsbInterfaceClass> interfaces) {
    FakeUsbDevice d;
    d.bus = bus;
    d.address = address;
    d.ports = {1};
    d.descriptor.bcdUSB = 0x0200;
    d.descriptor.vendorId = vid;
    d.descriptor.productId = pid;
    d.descriptor.numConfigurations = 1;
    d.configs.push_back(std::move(interfaces));
    return d;
}

void FakeUsbBackend::Plug(const FakeUsbDevice& device) {
    std::lock_guard lock(m_Mutex);
    // The record is copied to the heap so its address stays fixed while the deque grows; that
    // address becomes the Device value.
    m_Devices.push_back(std::make_unique<FakeUsbDevice>(device));
}

void FakeUsbBackend::Unplug(std::uint8_t bus, std::uint8_t address) {
    std::lock_guard lock(m_Mutex);
    for (auto it = m_Devices.begin(); it != m_Devices.end(); ++it) {
        if ((*it)->bus == bus && (*it)->address == address) {
            // Moved, not freed, so a Device taken before the unplug still points to a live record.
            // Only the first match is removed, and an unknown bus/address does nothing.
            m_Gone.push_back(std::move(*it));
            m_Devices.erase(it);
            return;
        }
    }
}

void FakeUsbBackend::InjectArrival(const FakeUsbDevice& device) {
    Plug(device);
    // Plug takes and releases the mutex itself, so it must run before this lock; the device is
    // already in the table when the event becomes visible to HandleEvents.
    std::lock_guard lock(m_Mutex);
    m_Events.push_back({true, device.bus, device.address, 0});
    m_Cv.notify_all();
}

void FakeUsbBackend::InjectDeparture(std::uint8_t bus, std::uint8_t address) {
    Unplug(bus, address);
    std::lock_guard lock(m_Mutex);
    m_Events.push_back({false, bus, address, 0});
    m_Cv.notify_all();
}

void FakeUsbBackend::InjectEventError(int code) {
    std::lock_guard lock(m_Mutex);
    // An error event carries only the code. HandleEvents returns it instead of calling back, and
    // events queued behind it wait for the next call.
    m_Events.push_back({false, 0, 0, code});
    m_Cv.notify_all();
}

int FakeUsbBackend::GetDeviceList(std::vector<Device>& out) {
    std::lock_guard lock(m_Mutex);
    // With listFails set, out is left untouched and -99 is returned.
    if (listFails) {
        return -99;
    }
    out.clear();
    for (auto& d : m_Devices) {
        out.push_back(d.get());
        // Each listed device counts as one reference. FreeDeviceList subtracts the list's size, so
        // a balanced caller brings refs back to its starting value.
        ++refs;
    }
    return static_cast<int>(out.size());
}

void FakeUsbBackend::FreeDeviceList(std::vector<Device>& list) {
    std::lock_guard lock(m_Mutex);
    refs -= static_cast<int>(list.size());
    list.clear();
}

void FakeUsbBackend::RefDevice(Device) {
    std::lock_guard lock(m_Mutex);
    ++refs;
}

void FakeUsbBackend::UnrefDevice(Device) {
    std::lock_guard lock(m_Mutex);
    --refs;
}

FakeUsbDevice* FakeUsbBackend::Find(Device device) {
    // No lookup is done: the value is the record's address, whether the device is still plugged or
    // already in m_Gone.
    return static_cast<FakeUsbDevice*>(device);
}

std::uint8_t FakeUsbBackend::BusNumber(Device device) {
    return Find(device)->bus;
}
std::uint8_t FakeUsbBackend::DeviceAddress(Device device) {
    return Find(device)->address;
}
std::uint8_t FakeUsbBackend::Speed(Device device) {
    return Find(device)->speed;
}

int FakeUsbBackend::PortNumbers(Device device, std::uint8_t* ports, int capacity) {
    const auto& p = Find(device)->ports;
    // Copies at most capacity entries. For example, capacity 7 with the single port from
    // MakeFakeDevice copies 1 entry and returns 1.
    const int n = std::min<int>(capacity, static_cast<int>(p.size()));
    std::copy_n(p.begin(), n, ports);
    return n;
}

int FakeUsbBackend::GetDeviceDescriptor(Device device, DeviceDescriptor& out) {
    if (Find(device)->descriptorFails) {
        return -1;
    }
    out = Find(device)->descriptor;
    return 0;
}

int FakeUsbBackend::GetConfigInterfaces(Device device, std::uint8_t index, std::vector<UsbInterfaceClass>& out) {
    const auto& configs = Find(device)->configs;
    // An out-of-range index and a nullopt (unreadable) configuration both give -5.
    if (index >= configs.size() || !configs[index]) {
        return -5;
    }
    out = *configs[index];
    return 0;
}

int FakeUsbBackend::Open(Device device, Handle& out) {
    // opens counts every attempt, failed ones included, while openHandles counts only successful
    // opens minus closes.
    ++opens;
    if (Find(device)->openFails) {
        out = nullptr;
        return -3;
    }
    ++openHandles;
    // The handle is the device pointer itself, which is why Find also works on handles.
    out = device;
    return 0;
}

void FakeUsbBackend::Close(Handle) {
    --openHandles;
}

int FakeUsbBackend::GetStringDescriptorAscii(Handle handle, std::uint8_t index, unsigned char* data, int length) {
    const auto& strings = Find(handle)->strings;
    auto it = strings.find(index);
    if (it == strings.end()) {
        return -9;
    }
    // Copies min(length, text size) bytes with no terminator and returns that count; for example,
    // a 12-byte string into a 4-byte buffer yields 4.
    const int n = std::min<int>(length, static_cast<int>(it->second.size()));
    std::memcpy(data, it->second.data(), n);
    return n;
}

int FakeUsbBackend::RegisterHotplug(HotplugFunction function, int& handle) {
    std::lock_guard lock(m_Mutex);
    // A non-zero registerResult fails registration with that code and leaves any earlier callback
    // in place.
    if (registerResult != 0) {
        return registerResult;
    }
    m_Hotplug = std::move(function);
    // The handle is fixed. DeregisterHotplug ignores it and clears the single callback slot.
    handle = 7;
    return 0;
}

void FakeUsbBackend::DeregisterHotplug(int) {
    std::lock_guard lock(m_Mutex);
    m_Hotplug = nullptr;
}

int FakeUsbBackend::HandleEvents(int timeoutSeconds) {
    std::unique_lock lock(m_Mutex);
    ++handleEventsCalls;
    // Wakes on an interrupt, a queued event, or the timeout. A timeout with nothing queued falls
    // through the loop and returns 0.
    m_Cv.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] { return m_Interrupted || !m_Events.empty(); });
    if (m_Interrupted) {
        // One call consumes the interrupt, and the interrupt wins over queued events, which stay
        // queued for the next call.
        m_Interrupted = false;
        return 0;
    }
    while (!m_Events.empty()) {
        Event e = m_Events.front();
        m_Events.pop_front();
        if (e.error != 0) {
            return e.error;
        }
        if (m_Hotplug) {
            // The callback is copied and run unlocked so it can call back into the backend, for
            // example to list devices, without deadlocking on m_Mutex.
            auto fn = m_Hotplug;
            lock.unlock();
            fn(e.arrived, e.bus, e.address);
            lock.lock();
        }
    }
    return 0;
}

void FakeUsbBackend::InterruptEvents() {
    std::lock_guard lock(m_Mutex);
    m_Interrupted = true;
    m_Cv.notify_all();
}

const char* FakeUsbBackend::ErrorName(int) {
    return "FAKE_ERROR";
}

}  // namespace KestroUSBTest
