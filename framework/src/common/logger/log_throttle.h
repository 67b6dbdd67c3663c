#pragma once

#include <chrono>
#include <cstdint>

// Keeps a log line driven by outside input (a flood of bad datagrams) to at
// most one per interval. The caller counts every occurrence itself; the
// throttle only says when a line may be written and how many were held back
// since the previous one. Single-threaded: one owner, one thread.
class LogThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : m_Interval(interval) {}

    // True when a line may be written at `now`; `suppressed` then holds the
    // number of occurrences skipped since the last line.
    bool Allow(Clock::time_point now, std::uint64_t& suppressed) {
        if (m_Logged && now - m_Last < m_Interval) {
            ++m_Suppressed;
            return false;
        }
        m_Logged = true;
        m_Last = now;
        suppressed = m_Suppressed;
        m_Suppressed = 0;
        return true;
    }
    bool Allow(std::uint64_t& suppressed) { return Allow(Clock::now(), suppressed); }

  private:
    Clock::duration m_Interval;
    Clock::time_point m_Last{};
    bool m_Logged = false;
    std::uint64_t m_Suppressed = 0;
};
