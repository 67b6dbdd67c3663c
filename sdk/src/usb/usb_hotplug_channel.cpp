/*
 * Carries USB hot-plug events from the backend's event thread to listeners on the libuv loop
 * thread. start registers a backend callback that queues each event through pushEvent and wakes a
 * uv_async handle. The handle's callback runs ProcessEvents, which dispatches each event through
 * the base class to every live weak listener. start and stop belong on the loop thread, as libuv
 * requires for handle setup and closing. stop deregisters, drains and then closes the wake.
 */
#include "usb/usb_hotplug_channel.h"

#include <uv.h>

#include <cstdlib>
#include <stdexcept>

#include "logger/logger.h"

namespace KestroUSB {
namespace {

// Compares the owned objects, so two expired entries also count as the same listener.
bool SameListener(const std::weak_ptr<IUsbHotplugCallback>& a, const std::weak_ptr<IUsbHotplugCallback>& b) {
    auto la = a.lock();
    auto lb = b.lock();
    return la == lb;
}

}  // namespace

void UsbHotplugChannel::AddHotplugCallback(std::weak_ptr<IUsbHotplugCallback> callback) {
    m_Callbacks.push_back(std::move(callback));
}

// Removes only the first matching entry; a listener added twice remains registered once.
void UsbHotplugChannel::RemoveHotplugCallback(std::weak_ptr<IUsbHotplugCallback> callback) {
    for (auto it = m_Callbacks.begin(); it != m_Callbacks.end(); ++it) {
        if (SameListener(*it, callback)) {
            m_Callbacks.erase(it);
            return;
        }
    }
    KLOG_INFO("Callback was not found, could not be removed...");
}

void UsbHotplugChannel::OnHotplugDeviceArrived(std::uint8_t bus, std::uint8_t address) {
    KLOG_INFO("Device arrived - bus:{} addr:{}", bus, address);
    // Expired listeners are pruned while dispatching; live ones are called in registration order.
    for (auto it = m_Callbacks.begin(); it != m_Callbacks.end();) {
        if (auto listener = it->lock()) {
            listener->OnHotplugDeviceArrived(bus, address);
            ++it;
        } else {
            it = m_Callbacks.erase(it);
        }
    }
}

void UsbHotplugChannel::OnHotplugDeviceLeft(std::uint8_t bus, std::uint8_t address) {
    KLOG_INFO("Device left - bus:{} addr:{}", bus, address);
    for (auto it = m_Callbacks.begin(); it != m_Callbacks.end();) {
        if (auto listener = it->lock()) {
            listener->OnHotplugDeviceLeft(bus, address);
            ++it;
        } else {
            it = m_Callbacks.erase(it);
        }
    }
}

UsbHotplugWatcherChannel::UsbHotplugWatcherChannel(std::shared_ptr<IUsbBackend> backend)
    : m_Backend(std::move(backend)) {
    if (!m_Backend->HasHotplug()) {
        throw std::runtime_error("libusb doesn't have hotplug... :(");
    }
}

UsbHotplugWatcherChannel::~UsbHotplugWatcherChannel() {
    if (m_Registered) {
        m_Backend->DeregisterHotplug(m_CallbackHandle);
    }
}

void UsbHotplugWatcherChannel::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
}

bool UsbHotplugWatcherChannel::isRunning() {
    return m_State.load() == State::Running || (m_Wake && uv_is_active(reinterpret_cast<uv_handle_t*>(m_Wake)));
}

bool UsbHotplugWatcherChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // The handle is heap-allocated because libuv needs its memory until the close callback, which
    // frees it in stop.
    m_Wake = static_cast<uv_async_t*>(std::malloc(sizeof(uv_async_t)));
    const int rc = uv_async_init(loop, m_Wake, [](uv_async_t* handle) {
        if (handle->data) {
            static_cast<UsbHotplugWatcherChannel*>(handle->data)->ProcessEvents();
        }
    });
    if (rc < 0) {
        KLOG_ERROR("Failed to init hotplug async : {}", uv_strerror(rc));
        std::free(m_Wake);
        m_Wake = nullptr;
        stop();
        return false;
    }
    // data is set only after a successful init. The callback ignores a handle whose data is null,
    // which stop sets before closing.
    m_Wake->data = this;
    // The backend callback runs on the event thread and only queues, mapping an arrival to event 1
    // and a departure to 2.
    const int reg = m_Backend->RegisterHotplug(
        [this](bool arrived, std::uint8_t bus, std::uint8_t address) { pushEvent(arrived ? 1 : 2, bus, address); },
        m_CallbackHandle);
    if (reg != 0) {
        KLOG_ERROR("Failed to register hotplug callback... :(");
        stop();
        return false;
    }
    m_Registered = true;
    setState(m_State, State::Running);
    return true;
}

void UsbHotplugWatcherChannel::pushEvent(std::int32_t event, std::uint8_t bus, std::uint8_t address) {
    std::lock_guard lock(m_QueueMutex);
    // At the limit new events are discarded, not older ones. The warning appears on the first drop
    // and then on every 1000th, e.g. the 1000th and 2000th.
    if (m_Queue.size() >= kMaxQueuedHotplugEvents) {
        const std::size_t dropped = ++m_Dropped;
        if (dropped == 1 || dropped % 1000 == 0) {
            KLOG_WARN("Hotplug queue full, {} events dropped", dropped);
        }
        return;
    }
    m_Queue.push_back({event, bus, address});
    // m_Wake is read under the queue mutex, which stop also takes when clearing it. libuv may
    // coalesce several sends into one callback, which is why ProcessEvents drains the whole queue.
    if (m_Wake) {
        uv_async_send(m_Wake);
    }
}

bool UsbHotplugWatcherChannel::ProcessEvents() {
    std::deque<UsbHotplugEvent> events;
    {
        std::lock_guard lock(m_QueueMutex);
        // Swapping the queue out lets dispatch run without the lock, so the event thread can keep
        // queuing. Events queued meanwhile wait for the next wake.
        events.swap(m_Queue);
    }
    for (const UsbHotplugEvent& e : events) {
        if (e.event == 1) {
            OnHotplugDeviceArrived(e.bus, e.address);
        } else if (e.event == 2) {
            OnHotplugDeviceLeft(e.bus, e.address);
        }
    }
    // Event codes other than 1 and 2 are skipped but still count as processed.
    return !events.empty();
}

bool UsbHotplugWatcherChannel::stop() {
    setState(m_State, State::Stopping);
    // Deregister first, so that the event thread no longer queues or wakes.
    if (m_Registered) {
        m_Backend->DeregisterHotplug(m_CallbackHandle);
        m_Registered = false;
        m_CallbackHandle = 0;
    }
    if (m_Wake) {
        // Drains what was queued before deregistration, looping until a pass finds the queue
        // empty, so no accepted event is lost.
        while (ProcessEvents()) {
        }
        uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(m_Wake);
        {
            std::lock_guard lock(m_QueueMutex);
            m_Wake->data = nullptr;
            m_Wake = nullptr;
        }
        if (!uv_is_closing(handle)) {
            uv_close(handle, [](uv_handle_t* h) { std::free(h); });
        }
    }
    setState(m_State, State::Stopped);
    return true;
}

}  // namespace KestroUSB
