#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "client/usb_device_manager_interface.h"
#include "core/base_engine.h"
#include "utils/common_callable_channel.h"

namespace KestroUSB {

// The daemon's application object: owns the engine "KestroUSB", its main
// channels (the call queue and the control server), and the device manager;
// runs until the manager reports it stopped.
//
// Init, Run and Destroy: main thread, in that order. Stop: any thread (the
// signal watcher). OnStopped: the thread on which the manager stops.
class KestroUSBEntry : public SimpleUsbManagerCallback, public std::enable_shared_from_this<KestroUSBEntry> {
  public:
    static constexpr int kStartPolls = 30;
    // After a stop request, how long Run waits for the manager to stop.
    static constexpr std::chrono::seconds kStopWait{10};

    // `basePort`: the control server's first port.
    explicit KestroUSBEntry(std::uint16_t basePort = 60000) : m_BasePort(basePort) {}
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
    void PostCall(const char* name, const std::function<void()>& call, const std::int64_t& delayUs);
    void PurgeCalls();

  private:
    bool waitingForChannelToStart(int seconds);

    std::uint16_t m_BasePort;
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<IUsbDeviceManager> m_Manager;
    std::shared_ptr<Channel> m_ControlServer;
    std::shared_ptr<CommonCallableChannel> m_CallQueue;
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    std::atomic<bool> m_Running{false};
    bool m_StopRequested = false;
    bool m_ManagerStopped = false;
};

}  // namespace KestroUSB
