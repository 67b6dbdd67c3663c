#pragma once

#include <chrono>

// The steady-clock instant at which the process started (taken during static
// initialisation, before main).
extern const std::chrono::steady_clock::time_point ProgramStartTime;

// A start-and-measure timer on the steady clock. Belongs to the one component
// that owns it; not synchronised.
class ChronoTimer {
  public:
    // Starts (or restarts) the timer now.
    void Start();
    // Back to the not-started state.
    void Reset();
    bool IsStarted() const { return m_Started; }
    // Time since Start. On a timer that is not started, logs an error and
    // returns zero.
    std::chrono::nanoseconds GetDurationElapsed() const;

  private:
    std::chrono::steady_clock::time_point m_Start{};
    bool m_Started = false;
};
