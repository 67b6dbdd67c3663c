#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "network/io_channel.h"

// Lets the owner of a received media stream ask the peer, from any thread,
// to pause or resume it. The request is a 3-byte message on the channel's own
// transport. Several requests before the engine wakes coalesce into one that
// carries the last value.
//
// The request is queued on the transport (Send), not written with TrySend:
// a request the socket cannot take at once must not be lost, or the peer
// would keep streaming (or stay paused) against the owner's wish.
class PausableIOChannel : public virtual IOChannel {
  public:
    static constexpr std::array<std::uint8_t, 3> kPauseRequest{0x78, 0x50, 0x01};
    static constexpr std::array<std::uint8_t, 3> kResumeRequest{0x77, 0x51, 0x01};

    PausableIOChannel() = default;
    ~PausableIOChannel() override;

    PausableIOChannel(const PausableIOChannel&) = delete;
    PausableIOChannel& operator=(const PausableIOChannel&) = delete;

    // Any thread (not at the same time as stop). Stores the flag and wakes the
    // engine to send the request; false when the part is not running (the
    // flag stays stored) or the wake-up failed.
    bool setPaused(bool paused);
    bool isPaused() const { return m_Paused.load(); }

    // Engine thread. The paused flag survives stop and start.
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // The wake-up handle is active.
    bool isRunning() override;
    State getChannelState() override;

  private:
    static void OnAsync(uv_async_t* handle);

    std::atomic<State> m_State{State::Stopped};
    std::atomic<bool> m_Paused{false};
    std::mutex m_AsyncMutex;
    uv_async_t* m_Async = nullptr;
};
