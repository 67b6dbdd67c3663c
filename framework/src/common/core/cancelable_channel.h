#pragma once

#include <uv.h>

#include <atomic>
#include <mutex>

#include "core/channel.h"

// A channel part owning one async handle whose firing stops the loop of the
// channel's engine: cancelling one channel ends every channel of its engine.
class CancelableChannel : public virtual Channel {
  public:
    CancelableChannel() = default;
    ~CancelableChannel() override = default;

    // Engine thread. Fails (logged, part left Stopped) when the handle cannot
    // be initialised.
    bool start(uv_loop_s* loop) override;
    // Engine thread. Closes the handle; always returns true.
    bool stop() override;
    // Any thread: the cancel handle exists and is active.
    bool isRunning() override;
    // Any thread: this part's own state.
    State getChannelState() override;

    // Any thread. Fires the cancel handle; true when the wake-up was sent.
    bool cancel();

  private:
    static void OnCancelCallback(uv_async_t* handle);

    std::atomic<State> m_State{State::Stopped};
    // Guarded by m_HandleMutex: cancel may run on any thread while the engine
    // thread closes the handle.
    uv_async_t* m_UvCancelUvAsync = nullptr;
    std::mutex m_HandleMutex;
};
