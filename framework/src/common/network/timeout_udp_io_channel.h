#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "network/udp_io_channel.h"

// A UDP transport that reports a stream that never begins: when no datagram
// carrying data has arrived kFirstDataTimeoutMs after start, OnReceiveError is
// called once with UV_ETIMEDOUT. The guard covers only the first datagram; it
// is never re-armed. The state does not change; the derived class decides.
//
// Derived classes that override OnDataReceived call this class's first.
// Engine thread; getChannelState from any.
class TimeoutUdpIOChannel : public UdpIOChannel {
  public:
    static constexpr std::uint64_t kFirstDataTimeoutMs = 60000;

    // `firstDataTimeoutMs` is kFirstDataTimeoutMs in production; tests shorten it.
    TimeoutUdpIOChannel(std::string name, std::string host, std::uint16_t port,
                        std::set<std::int32_t> allowedFamilies,
                        std::uint64_t firstDataTimeoutMs = kFirstDataTimeoutMs);
    ~TimeoutUdpIOChannel() override;

    // Stops the time-out once a datagram with data arrived; neither keeps nor
    // frees the bytes.
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // Its own state OR the UDP transport's.
    State getChannelState() override;

  private:
    static void OnTimeout(uv_timer_t* timer);

    std::atomic<State> m_State{State::Stopped};
    uv_timer_t* m_TimeoutTimer = nullptr;
    std::uint64_t m_FirstDataTimeoutMs;
};
