#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "client/usb_device_manager_interface.h"
#include "core/base_engine.h"
#include "usb/libusb_poll_channel.h"
#include "usb/usb_backend.h"
#include "usb/usb_device_manager.h"
#include "usb/usb_device_provider.h"
#include "usb/usb_hotplug_channel.h"
#include "utils/common_callable_channel.h"

namespace KestroUSB {

// The daemon's application object: owns the engine "KestroUSB", its four main
// channels (the call queue, the hot-plug channel, the libusb event channel
// and the control server), the device provider and the device manager; runs
// until the manager reports it stopped.
//
// Init, Run and Destroy: main thread, in that order. Stop: any thread (the
// signal watcher). OnStopped: the thread on which the manager stops.
class KestroUSBEntry : public SimpleUsbManagerCallback, public std::enable_shared_from_this<KestroUSBEntry> {
  public:
    static constexpr int kStartPolls = 30;
    // After a stop request, how long Run waits for the manager to stop.
    static constexpr std::chrono::seconds kStopWait{10};

    // `basePort`: the control server's first port.
    // `backend`: the device access (libusb unless a test gives another);
    // `forwarders`: makes the forwarder of each connection.
    explicit KestroUSBEntry(std::uint16_t basePort = 60000, std::shared_ptr<IUsbBackend> backend = nullptr,
                            ForwarderFactory forwarders = {})
        : m_BasePort(basePort), m_Backend(std::move(backend)), m_Forwarders(std::move(forwarders)) {}
    ~KestroUSBEntry() override = default;

    void OnStopped() override;

    int Init(bool ws, bool filter);
    // 0 after a stop request, 1 when the main channels did not start in time.
    int Run();
    // 0 when the request went to the manager; 1 before the manager exists
    // (the request is remembered and carried out once it does).
    int Stop();
    int Destroy();

    // Queues `call` on the engine thread after `delayUs` microseconds.
    // False when the queue does not run (the call is dropped).
    bool PostCall(const char* name, const std::function<void()>& call, const std::int64_t& delayUs);
    void PurgeCalls();

  private:
    bool waitingForChannelToStart(int seconds);

    std::uint16_t m_BasePort;
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<IUsbBackend> m_Backend;
    ForwarderFactory m_Forwarders;
    std::shared_ptr<IUsbDeviceManager> m_Manager;
    std::shared_ptr<IUsbDeviceProvider> m_Provider;
    std::shared_ptr<Channel> m_ControlServer;
    std::shared_ptr<CommonCallableChannel> m_CallQueue;
    std::shared_ptr<UsbHotplugWatcherChannel> m_HotplugChannel;
    std::shared_ptr<LibusbPollChannel> m_PollChannel;
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    std::atomic<bool> m_Running{false};
    bool m_StopRequested = false;
    bool m_ManagerStopped = false;
};

}  // namespace KestroUSB
