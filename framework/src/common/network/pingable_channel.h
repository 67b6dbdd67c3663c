#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>

#include "core/channel.h"

// Runs a repeating timer and calls the derived class's SendPing on every
// tick, the first one a full period after start (never at start). What a ping
// carries belongs to the derived protocol.
//
// Engine thread; getChannelState from any.
class PingableChannel : public virtual Channel {
  public:
    explicit PingableChannel(std::uint32_t periodMs);
    ~PingableChannel() override;

    PingableChannel(const PingableChannel&) = delete;
    PingableChannel& operator=(const PingableChannel&) = delete;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // The ping timer is active.
    bool isRunning() override;
    State getChannelState() override;

    std::uint32_t GetPingPeriodMs() const { return m_PeriodMs; }

  protected:
    virtual void SendPing() = 0;

  private:
    static void OnPingTimer(uv_timer_t* timer);

    std::atomic<State> m_State{State::Stopped};
    std::uint32_t m_PeriodMs;
    uv_timer_t* m_PingTimer = nullptr;
};
