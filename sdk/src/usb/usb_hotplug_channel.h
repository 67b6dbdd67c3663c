#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/channel.h"
#include "usb/usb_backend.h"

struct uv_async_s;

namespace KestroUSB {

class IUsbHotplugCallback {
  public:
    virtual void OnHotplugDeviceArrived(std::uint8_t bus, std::uint8_t address) = 0;
    virtual void OnHotplugDeviceLeft(std::uint8_t bus, std::uint8_t address) = 0;

  protected:
    ~IUsbHotplugCallback() = default;
};

// Dispatches device arrivals and departures to its listeners, on the engine
// thread. The listener list is used on the engine thread only.
class UsbHotplugChannel : public Channel {
  public:
    void AddHotplugCallback(std::weak_ptr<IUsbHotplugCallback> callback);
    void RemoveHotplugCallback(std::weak_ptr<IUsbHotplugCallback> callback);
    void OnHotplugDeviceArrived(std::uint8_t bus, std::uint8_t address);
    void OnHotplugDeviceLeft(std::uint8_t bus, std::uint8_t address);

  private:
    std::vector<std::weak_ptr<IUsbHotplugCallback>> m_Callbacks;
};

struct UsbHotplugEvent {
    std::int32_t event = 0;  // 1 arrived, 2 left
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

// Hot-plug over libusb: the event thread queues each event and wakes the
// engine loop, which dispatches them in order. Events beyond
// kMaxQueuedHotplugEvents are dropped and counted.
class UsbHotplugWatcherChannel : public UsbHotplugChannel {
  public:
    static constexpr std::size_t kMaxQueuedHotplugEvents = 1024;

    // Throws std::runtime_error when libusb has no hot-plug support.
    explicit UsbHotplugWatcherChannel(std::shared_ptr<IUsbBackend> backend = LibusbBackend());
    ~UsbHotplugWatcherChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override { return m_State.load(); }
    void onChannelStateChanged(State oldState, State newState) override;

    // Event thread.
    void pushEvent(std::int32_t event, std::uint8_t bus, std::uint8_t address);
    // Engine thread: dispatches what is queued; whether anything was.
    bool ProcessEvents();
    std::size_t DroppedEvents() const { return m_Dropped.load(); }

  private:
    std::shared_ptr<IUsbBackend> m_Backend;
    std::atomic<State> m_State{State::Stopped};
    int m_CallbackHandle = 0;
    bool m_Registered = false;
    uv_async_s* m_Wake = nullptr;
    std::deque<UsbHotplugEvent> m_Queue;
    std::mutex m_QueueMutex;
    std::atomic<std::size_t> m_Dropped{0};
};

}  // namespace KestroUSB
