#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "network/io_channel.h"
#include "usb/usb_backend.h"
#include "usb/usb_redir_host.h"

struct uv_async_s;
struct uv_loop_s;

namespace KestroUSB {

// What a per-device usbredir channel reports to its forwarder, always in the
// order error (if any), unforwarded, then the Stopped notification. Engine
// thread of the channel.
class IUsbRedirDeviceCallback {
  public:
    virtual void onRedirDeviceForwarded(int deviceId) = 0;
    virtual void onRedirDeviceError(int deviceId, int errorCode) = 0;
    virtual void onRedirDeviceUnforwarded(int deviceId) = 0;
    virtual ~IUsbRedirDeviceCallback() = default;
};

enum class UsbRedirDeviceNotification { Stopped = 0 };

// One byte ring between the network and the usbredir host; holds at most
// capacity - 1 bytes. Any thread, under its lock.
class UsbRedirRing {
  public:
    static constexpr std::size_t kCapacity = 65536;
    UsbRedirRing() : m_Storage(kCapacity, 0) {}

    std::recursive_mutex& Mutex() { return m_Mutex; }
    std::size_t Held() const { return (m_Write - m_Read + kCapacity) % kCapacity; }
    std::size_t Free() const { return (m_Read - m_Write - 1 + kCapacity) % kCapacity; }
    // Copies min(count, Free()) bytes in; how many.
    std::size_t Put(const std::uint8_t* data, std::size_t count);
    // Copies min(count, Held()) bytes out; how many.
    std::size_t Take(std::uint8_t* out, std::size_t count);
    std::size_t WriteIndex() const { return m_Write; }

  private:
    std::recursive_mutex m_Mutex;
    std::vector<std::uint8_t> m_Storage;
    std::size_t m_Write = 0;
    std::size_t m_Read = 0;
};

// The transport-neutral glue of one forwarded device: the usbredir host, the
// two rings and the wake from the libusb event thread to the engine loop.
//
// A transport derives from it: it creates the wake on its loop (InitNotify)
// before OpenAndForwardDevice, feeds received bytes to OnDataReceived2, and on
// stop closes the host before the wake (CloseHostThenNotify), so that no host
// callback can signal a closing handle. Engine thread of the transport, except
// the write and flush hooks (libusb event thread).
class UsbRedirDeviceChannel : public virtual IOChannel {
  public:
    using SendFunction = std::function<bool(const std::uint8_t*, std::size_t)>;
    using NotificationFunction = std::function<void(UsbRedirDeviceNotification)>;

    UsbRedirDeviceChannel(std::uint8_t bus, std::uint8_t address, std::weak_ptr<IUsbRedirDeviceCallback> callback,
                          NotificationFunction notification, std::shared_ptr<IUsbBackend> backend,
                          std::shared_ptr<IUsbRedirHostFactory> hosts);
    ~UsbRedirDeviceChannel() override;

    bool OpenAndForwardDevice(IUsbBackend::Handle handle);
    void OnDataReceived2(const std::uint8_t* data, std::size_t length);
    // Sends what the host produced: through `send` when given, else Send.
    void OnUsbRedirWriteAsync(const SendFunction& send);
    void OnReceiveError(std::int32_t status) override;
    bool UsbredirReadData();
    bool UsbredirWriteData();
    bool IsHostOpen() const { return m_Host != nullptr; }
    int GetDeviceId() const { return m_DeviceId; }
    static const char* GetChannelName() { return "UsbRedirDevice"; }

  protected:
    bool InitNotify(uv_loop_s* loop, const SendFunction& send);
    void CloseHostThenNotify();
    void ReportUnforwarded();
    void ReportStopped();
    // The transport's stop (for the channel's own failures).
    virtual void StopChannel() = 0;

    std::uint8_t m_Bus;
    std::uint8_t m_Address;
    int m_DeviceId;
    std::weak_ptr<IUsbRedirDeviceCallback> m_Callback;
    NotificationFunction m_Notification;
    std::shared_ptr<IUsbBackend> m_Backend;
    std::shared_ptr<IUsbRedirHostFactory> m_Hosts;

  private:
    static void LogHook(void* priv, int level, const char* text);
    static int ReadHook(void* priv, std::uint8_t* data, int count);
    static int WriteHook(void* priv, std::uint8_t* data, int count);
    static void FlushHook(void* priv);
    static void* AllocLock();
    static void Lock(void* lock);
    static void Unlock(void* lock);
    static void FreeLock(void* lock);

    UsbRedirRing m_Incoming;
    UsbRedirRing m_Outgoing;
    std::unique_ptr<IUsbRedirHost> m_Host;
    std::atomic<bool> m_HostOpen{false};
    uv_async_s* m_UvNotifyAsync = nullptr;
    std::mutex m_NotifyMutex;  // the wake pointer, against the event thread
    SendFunction m_AsyncSend;
    std::array<std::uint8_t, UsbRedirRing::kCapacity> m_Staging{};
};

}  // namespace KestroUSB
