/*
 * Bridges one forwarded USB device between a network transport and a usbredir host. Bytes from the
 * network enter the incoming ring through OnDataReceived2, and the host pulls them out via
 * ReadHook. Bytes the host emits go through WriteHook into the outgoing ring. A uv_async wake then
 * makes the loop thread run OnUsbRedirWriteAsync, which sends them and lets the host write more.
 * Each ring has its own recursive mutex, and m_NotifyMutex guards the wake pointer between the
 * event thread and teardown. Bad received data, send failures and receive errors end in the
 * transport's StopChannel.
 */
#include "usb/usb_redir_device_channel.h"

#include <uv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "logger/logger.h"
#include "usb/usb_utils.h"

namespace KestroUSB {

// Copies in two parts when the span wraps. With m_Write = 65530 and n = 10, first = 6 bytes go to
// the end and 4 to the start, leaving m_Write = 4. Bytes beyond Free() are not copied, and the
// return says how many were.
std::size_t UsbRedirRing::Put(const std::uint8_t* data, std::size_t count) {
    const std::size_t n = std::min(count, Free());
    const std::size_t first = std::min(n, kCapacity - m_Write);
    std::memcpy(m_Storage.data() + m_Write, data, first);
    std::memcpy(m_Storage.data(), data + first, n - first);
    m_Write = (m_Write + n) % kCapacity;
    return n;
}

std::size_t UsbRedirRing::Take(std::uint8_t* out, std::size_t count) {
    const std::size_t n = std::min(count, Held());
    const std::size_t first = std::min(n, kCapacity - m_Read);
    std::memcpy(out, m_Storage.data() + m_Read, first);
    std::memcpy(out + first, m_Storage.data(), n - first);
    m_Read = (m_Read + n) % kCapacity;
    return n;
}

UsbRedirDeviceChannel::UsbRedirDeviceChannel(std::uint8_t bus, std::uint8_t address,
                                             std::weak_ptr<IUsbRedirDeviceCallback> callback,
                                             NotificationFunction notification, std::shared_ptr<IUsbBackend> backend,
                                             std::shared_ptr<IUsbRedirHostFactory> hosts)
    : m_Bus(bus),
      m_Address(address),
      m_DeviceId(MakeUsbDeviceId(bus, address)),
      m_Callback(std::move(callback)),
      m_Notification(std::move(notification)),
      m_Backend(std::move(backend)),
      m_Hosts(std::move(hosts)) {}

// m_HostOpen is cleared before the host goes, so UsbredirWriteData and FlushHook stop using it.
UsbRedirDeviceChannel::~UsbRedirDeviceChannel() {
    m_HostOpen = false;
    m_Host.reset();
}

// With a null handle, the device is looked up by bus and address and opened here. Its reference is
// released right after Open, whether that succeeded or not.
bool UsbRedirDeviceChannel::OpenAndForwardDevice(IUsbBackend::Handle handle) {
    KLOG_WARN("Socket is now open... let's get this party started!");
    if (!handle) {
        IUsbBackend::Device device = UsbUtils::FindUsbDeviceByBusAddr(*m_Backend, m_Bus, m_Address);
        if (!device) {
            KLOG_ERROR("Could not find the usb-device: bus: {} addr: {}", m_Bus, m_Address);
            return false;
        }
        const int rc = m_Backend->Open(device, handle);
        m_Backend->UnrefDevice(device);
        if (rc < 0) {
            KLOG_ERROR("Could not open usb-device: bus: {} addr: {}: error {} ({})", m_Bus, m_Address, rc,
                       m_Backend->ErrorName(rc));
            return false;
        }
        if (!handle) {
            KLOG_ERROR("Could not open usb-device: bus: {} addr: {}", m_Bus, m_Address);
            return false;
        }
    }
    UsbRedirHostHooks hooks;
    hooks.log = &LogHook;
    hooks.read = &ReadHook;
    hooks.write = &WriteHook;
    hooks.flush = &FlushHook;
    hooks.allocLock = &AllocLock;
    hooks.lock = &Lock;
    hooks.unlock = &Unlock;
    hooks.freeLock = &FreeLock;
    hooks.priv = this;
    m_Host = m_Hosts->Open(handle, hooks);
    if (!m_Host) {
        KLOG_ERROR("Failed to open usbredir device");
        return false;
    }
    // Must be set before the first UsbredirWriteData, which refuses to write otherwise.
    m_HostOpen = true;
    if (!UsbredirWriteData()) {
        m_HostOpen = false;
        m_Host.reset();
        return false;
    }
    {
        // Bytes received before the host existed were only buffered by OnDataReceived2, and they
        // are fed to the host now.
        std::lock_guard lock(m_Incoming.Mutex());
        if (m_Incoming.Held() > 0 && !UsbredirReadData()) {
            KLOG_ERROR("Failed to read data from guest");
            m_HostOpen = false;
            m_Host.reset();
            return false;
        }
    }
    if (auto cb = m_Callback.lock()) {
        cb->onRedirDeviceForwarded(m_DeviceId);
    }
    return true;
}

// The ring's mutex is recursive because UsbredirReadData makes the host call ReadHook, which locks
// it again on this thread. The lock is released before each StopChannel, so the transport's stop
// never runs while holding it.
void UsbRedirDeviceChannel::OnDataReceived2(const std::uint8_t* data, std::size_t length) {
    std::unique_lock lock(m_Incoming.Mutex());
    // With length 1000 and Free() 200, the host first consumes what it can. The payload is stored
    // only if it then fits whole.
    if (length > m_Incoming.Free() && m_Host) {
        // Let the host drain what it holds before deciding.
        if (!UsbredirReadData()) {
            lock.unlock();
            StopChannel();
            return;
        }
    }
    if (length > m_Incoming.Free()) {
        // Dropping part of a usbredir stream would corrupt the device's
        // traffic: the stream ends instead.
        KLOG_ERROR("Failed to write the whole payload to ringbuffer... {}", length);
        lock.unlock();
        StopChannel();
        return;
    }
    m_Incoming.Put(data, length);
    if (m_Host && !UsbredirReadData()) {
        lock.unlock();
        StopChannel();
    }
}

// Returns 0 for a missing channel or a non-positive count. Otherwise it returns up to count bytes,
// fewer when the ring holds less.
int UsbRedirDeviceChannel::ReadHook(void* priv, std::uint8_t* data, int count) {
    auto* self = static_cast<UsbRedirDeviceChannel*>(priv);
    if (!self || count <= 0) {
        return 0;
    }
    std::lock_guard lock(self->m_Incoming.Mutex());
    return static_cast<int>(self->m_Incoming.Take(data, static_cast<std::size_t>(count)));
}

bool UsbRedirDeviceChannel::UsbredirReadData() {
    if (!m_Host) {
        return false;
    }
    // Only -1 to -4 are failures; every other return, including other negative values, counts as
    // success.
    switch (m_Host->ReadGuestData()) {
        case -1: KLOG_ERROR("Error while read guest data (io)..."); return false;
        case -2: KLOG_ERROR("Error while read guest data (parse-err)..."); return false;
        case -3: KLOG_ERROR("Error while read guest data (dev-rej)..."); return false;
        case -4: KLOG_ERROR("Error while read guest data (dev-lost)..."); return false;
        default: return true;
    }
}

bool UsbRedirDeviceChannel::UsbredirWriteData() {
    if (!m_HostOpen.load() || !m_Host) {
        return false;
    }
    if (m_Host->WriteGuestData() == -1) {
        KLOG_ERROR("Error while writing guest data (io)...");
        return false;
    }
    return true;
}

// Runs on the libusb event thread. When the outgoing ring is full, fewer than count bytes are
// stored and the return tells the host how many. The wake is sent under m_NotifyMutex, so
// CloseHostThenNotify cannot clear and close the handle in between.
int UsbRedirDeviceChannel::WriteHook(void* priv, std::uint8_t* data, int count) {
    auto* self = static_cast<UsbRedirDeviceChannel*>(priv);
    if (!self || count <= 0) {
        return 0;
    }
    std::size_t n = 0;
    {
        std::lock_guard lock(self->m_Outgoing.Mutex());
        n = self->m_Outgoing.Put(data, static_cast<std::size_t>(count));
    }
    std::lock_guard lock(self->m_NotifyMutex);
    if (self->m_UvNotifyAsync) {
        uv_async_send(self->m_UvNotifyAsync);
    }
    return static_cast<int>(n);
}

// A write failure here is only logged; the channel keeps running.
void UsbRedirDeviceChannel::FlushHook(void* priv) {
    auto* self = static_cast<UsbRedirDeviceChannel*>(priv);
    if (self && self->m_HostOpen.load() && self->m_Host && self->m_Host->WriteGuestData() == -1) {
        KLOG_ERROR("Error while writing guest data (io)...");
        KLOG_ERROR("Failed to write data from guest");
    }
}

void UsbRedirDeviceChannel::OnUsbRedirWriteAsync(const SendFunction& send) {
    std::size_t n = 0;
    {
        std::lock_guard lock(m_Outgoing.Mutex());
        // m_Staging is as large as the ring's capacity, so one Take empties the ring.
        n = m_Outgoing.Take(m_Staging.data(), m_Staging.size());
    }
    if (n > 0) {
        bool ok = false;
        // An exception thrown by the send counts as a failed send and stops the channel.
        try {
            ok = send ? send(m_Staging.data(), n) : Send(m_Staging.data(), static_cast<std::uint32_t>(n));
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) {
            KLOG_ERROR("Send error");
            StopChannel();
            return;
        }
    }
    if (!m_Host) {
        KLOG_ERROR("Failed to write data from guest");
        return;
    }
    // Lets the host write again now that the outgoing ring has room.
    if (!UsbredirWriteData()) {
        KLOG_ERROR("Failed to write data from guest");
    }
}

// The error callback fires before StopChannel. End of stream (UV_EOF) is still reported to the
// callback but not logged.
void UsbRedirDeviceChannel::OnReceiveError(std::int32_t status) {
    if (auto cb = m_Callback.lock()) {
        cb->onRedirDeviceError(m_DeviceId, status);
    }
    if (status != UV_EOF) {
        KLOG_ERROR("Read error: {} ({} : {})", uv_err_name(status), uv_strerror(status), status);
    }
    StopChannel();
}

bool UsbRedirDeviceChannel::InitNotify(uv_loop_s* loop, const SendFunction& send) {
    // Stored first because the wake callback reads it. The handle is published under m_NotifyMutex
    // only after data is set, so WriteHook never signals a half-initialised handle.
    m_AsyncSend = send;
    auto* handle = static_cast<uv_async_t*>(std::calloc(1, sizeof(uv_async_t)));
    const int rc = uv_async_init(loop, handle, [](uv_async_t* h) {
        if (h->data) {
            auto* self = static_cast<UsbRedirDeviceChannel*>(h->data);
            self->OnUsbRedirWriteAsync(self->m_AsyncSend);
        }
    });
    if (rc < 0) {
        KLOG_ERROR("uv_async_init(m_UvNotifyAsync) error: {} ({})", rc, uv_strerror(rc));
        std::free(handle);
        return false;
    }
    handle->data = this;
    std::lock_guard lock(m_NotifyMutex);
    m_UvNotifyAsync = handle;
    return true;
}

// After the host is dropped, the handle is taken out under m_NotifyMutex, so WriteHook sees null
// from then on. Its data is cleared so an already pending wake does nothing, and its memory is
// freed only in the close callback.
void UsbRedirDeviceChannel::CloseHostThenNotify() {
    KLOG_INFO("Socket is now closed... let's close usbredir device");
    if (m_Host) {
        m_HostOpen = false;
        m_Host.reset();
    }
    uv_async_t* handle = nullptr;
    {
        std::lock_guard lock(m_NotifyMutex);
        handle = m_UvNotifyAsync;
        m_UvNotifyAsync = nullptr;
    }
    if (handle) {
        handle->data = nullptr;
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(handle))) {
            uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) { std::free(h); });
        }
    }
}

void UsbRedirDeviceChannel::ReportUnforwarded() {
    if (auto cb = m_Callback.lock()) {
        cb->onRedirDeviceUnforwarded(m_DeviceId);
    }
}

void UsbRedirDeviceChannel::ReportStopped() {
    if (m_Notification) {
        m_Notification(UsbRedirDeviceNotification::Stopped);
    }
}

// Levels 1 to 3 map to error, warning and info; any other level is dropped.
void UsbRedirDeviceChannel::LogHook(void*, int level, const char* text) {
    switch (level) {
        case 1: KLOG_ERROR("{}", text); break;
        case 2: KLOG_WARN("{}", text); break;
        case 3: KLOG_INFO("{}", text); break;
        default: break;
    }
}

// Returns nullptr, after freeing the memory, when the mutex cannot be initialised.
void* UsbRedirDeviceChannel::AllocLock() {
    auto* mutex = static_cast<uv_mutex_t*>(std::malloc(sizeof(uv_mutex_t)));
    const int rc = uv_mutex_init(mutex);
    if (rc < 0) {
        KLOG_ERROR("Failed to init mutex... error: {} ({}:{})", rc, uv_err_name(rc), uv_strerror(rc));
        std::free(mutex);
        return nullptr;
    }
    return mutex;
}

void UsbRedirDeviceChannel::Lock(void* lock) {
    uv_mutex_lock(static_cast<uv_mutex_t*>(lock));
}

void UsbRedirDeviceChannel::Unlock(void* lock) {
    uv_mutex_unlock(static_cast<uv_mutex_t*>(lock));
}

void UsbRedirDeviceChannel::FreeLock(void* lock) {
    uv_mutex_destroy(static_cast<uv_mutex_t*>(lock));
    std::free(lock);
}

}  // namespace KestroUSB
