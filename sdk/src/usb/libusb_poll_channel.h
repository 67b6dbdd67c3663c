#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/channel.h"
#include "usb/usb_backend.h"

namespace KestroUSB {

// Owns the thread "LibusbPollChan", the only thread that runs libusb event
// handling (hot-plug callbacks, usbredir transfer completions).
// start/stop: engine thread. A signal's interruption is waited through; any
// other libusb error ends the thread and the channel reports Stopped.
class LibusbPollChannel : public Channel {
  public:
    static constexpr int kWaitSeconds = 60;

    explicit LibusbPollChannel(std::shared_ptr<IUsbBackend> backend = LibusbBackend());
    ~LibusbPollChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override { return m_State.load() == State::Running; }
    State getChannelState() override { return m_State.load(); }
    void onChannelStateChanged(State oldState, State newState) override;

  private:
    void PollingThread();

    std::shared_ptr<IUsbBackend> m_Backend;
    std::atomic<State> m_State{State::Stopped};
    std::atomic<bool> m_Running{false};
    std::thread m_Thread;
};

}  // namespace KestroUSB
