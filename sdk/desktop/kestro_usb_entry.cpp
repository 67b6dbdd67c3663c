/*
 * Sets up and runs the daemon's USB service. Init builds the libusb backend (unless one was
 * given), the engine, the four channels, the device provider and the device manager, and registers
 * this object as the manager's callback. Run adds the channels to the engine, waits up to
 * kStartPolls seconds for all four to be Running, then blocks until a stop request or OnStopped,
 * and removes the channels in reverse order. Stop may come from another thread at any time;
 * m_Mutex and m_Condition carry m_StopRequested, m_Running and m_ManagerStopped between Stop,
 * OnStopped and Run, and Destroy drops the references after Run returns.
 */
#include "kestro_usb_entry.h"

#include "client/kestro_usb_channel.h"
#include "logger/logger.h"
#include "platform/daemon_platform.h"
#include "database/database.h"
#include "usb/usb_context_holder.h"
#include "usb/usb_device_forwarder_vmproxy.h"

namespace KestroUSB {

int KestroUSBEntry::Init(bool ws, bool filter) {
    KLOG_INFO("Running KestroUSB [pid: {}]", Platform::GetProcessId());
    // A failed database update is only logged; Init goes on.
    if (!Database::GetInstance().UpdateDatabase(Platform::IsDatabaseDownloadAllowed())) {
        KLOG_WARN("Failed to update database");
    }
    // Any exception here returns 1 before the provider or the manager exists, so a later Stop
    // still returns 1.
    try {
        // A backend passed to the constructor skips the libusb setup entirely.
        if (!m_Backend) {
            UsbContextHolder::Instance();
            m_Backend = LibusbBackend();
        }
        m_Engine = std::make_shared<BaseEngine>("KestroUSB");
        m_CallQueue = std::make_shared<CommonCallableChannel>();
        m_HotplugChannel = std::make_shared<UsbHotplugWatcherChannel>(m_Backend);
        m_PollChannel = std::make_shared<LibusbPollChannel>(m_Backend);
    } catch (const std::exception& e) {
        KLOG_FATAL("Cannot set up USB access: {}", e.what());
        return 1;
    }
    auto provider = std::make_shared<DesktopUsbDeviceProvider>(m_HotplugChannel, m_Backend);
    provider->init(filter);
    m_Provider = provider;
    // The lambdas handed to the manager hold only a weak pointer, so they do not keep the entry
    // alive: once it is gone, post returns false and purge does nothing. The entry must be owned
    // by a std::shared_ptr, or shared_from_this below throws.
    std::weak_ptr<KestroUSBEntry> weak = weak_from_this();
    auto post = [weak](const char* name, std::function<void()> task, std::chrono::microseconds delay) {
        auto self = weak.lock();
        return self && self->PostCall(name, task, delay.count());
    };
    auto purge = [weak] {
        if (auto self = weak.lock()) {
            self->PurgeCalls();
        }
    };
    // Without a factory from the constructor, each connection gets MakeDeviceForwarder(context).
    ForwarderFactory forwarders = m_Forwarders;
    if (!forwarders) {
        forwarders = [](const ForwarderContext& context) { return MakeDeviceForwarder(context); };
    }
    auto manager = std::make_shared<UsbDeviceManager>(m_Provider, m_Engine, post, purge, forwarders);
    manager->AddCallback(std::static_pointer_cast<IUsbManagerCallback>(shared_from_this()));
    manager->Init();
    // `ws` picks a WebSocket-over-TCP server, otherwise plain TCP; both start from m_BasePort.
    if (ws) {
        m_ControlServer = std::make_shared<KestroUsbChannel<WebSocket<Tcp>>>(manager, m_BasePort);
    } else {
        m_ControlServer = std::make_shared<KestroUsbChannel<Tcp>>(manager, m_BasePort);
    }
    // The manager is published last and under the mutex, so Stop sees either null (it returns 1
    // and Run honours the flag) or a fully initialised manager.
    std::lock_guard lock(m_Mutex);
    m_Manager = manager;
    return 0;
}

bool KestroUSBEntry::PostCall(const char* name, const std::function<void()>& call, const std::int64_t& delayUs) {
    KLOG_INFO("Posts the call to {} to the thread engine's function execution queue", name);
    // A null queue (before Init or after Destroy) drops the call, just like a queue that refuses
    // it.
    auto queue = m_CallQueue;
    if (!queue || !queue->callFunctionAsync(call, delayUs)) {
        KLOG_WARN("The call to {} was dropped: the queue does not run", name);
        return false;
    }
    return true;
}

void KestroUSBEntry::PurgeCalls() {
    m_CallQueue->synchronousPurge();
}

// Checks at most `seconds` times, with a wait of up to one second between checks; with kStartPolls
// 30 that is about 30 s. A stop, or OnStopped, returns false at once.
bool KestroUSBEntry::waitingForChannelToStart(int seconds) {
    std::unique_lock lock(m_Mutex);
    for (int poll = 0; poll < seconds; ++poll) {
        if (!m_Running.load() || m_StopRequested) {
            return false;
        }
        if (m_CallQueue->getChannelState() == Channel::State::Running &&
            m_HotplugChannel->getChannelState() == Channel::State::Running &&
            m_PollChannel->getChannelState() == Channel::State::Running &&
            m_ControlServer->getChannelState() == Channel::State::Running) {
            KLOG_INFO("KestroUSB is ready");
            return true;
        }
        // A stop request ends the wait at once.
        m_Condition.wait_for(lock, std::chrono::seconds(1));
    }
    return false;
}

int KestroUSBEntry::Run() {
    m_Engine->start();
    m_Running = true;
    m_Engine->Add(m_CallQueue);
    m_Engine->Add(m_HotplugChannel);
    m_Engine->Add(m_PollChannel);
    m_Engine->Add(m_ControlServer);
    // Stop called before Init only set m_StopRequested. manager->Stop may report OnStopped on this
    // same thread (StandInUsbDeviceManager::Stop does), and OnStopped takes m_Mutex, so the call
    // is made after the lock is released.
    std::shared_ptr<IUsbDeviceManager> earlyStop;
    {
        std::lock_guard lock(m_Mutex);
        if (m_StopRequested) {
            earlyStop = m_Manager;
        }
    }
    if (earlyStop) {
        // A stop that came while the manager did not exist yet.
        earlyStop->Stop();
    }
    int result = 0;
    // Ready: block until stopped. Not ready because of a stop: result stays 0. Not ready and still
    // running: the start timed out, so 1.
    if (waitingForChannelToStart(kStartPolls)) {
        std::unique_lock lock(m_Mutex);
        m_Condition.wait(lock, [&] { return !m_Running.load() || m_StopRequested; });
    } else if (m_Running.load() && !m_StopRequested) {
        KLOG_ERROR("Timeout ({} seconds) on starting main channels", kStartPolls);
        result = 1;
    }
    {
        std::unique_lock lock(m_Mutex);
        // Only after a stop request: up to kStopWait (10 s) for OnStopped; a timeout is only
        // logged and teardown continues.
        if (m_StopRequested && !m_Condition.wait_for(lock, kStopWait, [&] { return m_ManagerStopped; })) {
            KLOG_ERROR("The device manager did not stop within {} seconds", kStopWait.count());
        }
    }
    // Reverse of the order the channels were added in.
    m_Engine->Remove(m_ControlServer);
    m_Engine->Remove(m_PollChannel);
    m_Engine->Remove(m_HotplugChannel);
    m_Engine->Remove(m_CallQueue);
    m_Engine->stop();
    return result;
}

// Sets both flags, which ends the wait in Run and, after a stop request, the kStopWait wait.
void KestroUSBEntry::OnStopped() {
    std::lock_guard lock(m_Mutex);
    m_Running = false;
    m_ManagerStopped = true;
    m_Condition.notify_all();
}

int KestroUSBEntry::Stop() {
    std::shared_ptr<IUsbDeviceManager> manager;
    {
        // Setting the flag and notifying wake Run even when no manager exists yet.
        std::lock_guard lock(m_Mutex);
        m_StopRequested = true;
        m_Condition.notify_all();
        manager = m_Manager;
    }
    if (!manager) {
        return 1;
    }
    // Called outside the lock for the same reason as in Run: OnStopped may run on this thread.
    manager->Stop();
    return 0;
}

// The swap under the lock makes any later Stop return 1. The callback is removed before the
// references are dropped, the control server first and the engine last.
int KestroUSBEntry::Destroy() {
    KLOG_WARN("KestroUSB is now stopped :(");
    std::shared_ptr<IUsbDeviceManager> manager;
    {
        std::lock_guard lock(m_Mutex);
        manager.swap(m_Manager);
    }
    if (manager) {
        manager->RemoveCallback(std::static_pointer_cast<IUsbManagerCallback>(shared_from_this()));
    }
    m_ControlServer.reset();
    manager.reset();
    m_Provider.reset();
    m_PollChannel.reset();
    m_HotplugChannel.reset();
    m_CallQueue.reset();
    m_Engine.reset();
    return 0;
}

}  // namespace KestroUSB
