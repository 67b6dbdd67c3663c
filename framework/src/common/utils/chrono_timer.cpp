/*
 * Measures elapsed time on the steady clock, which never goes backwards, with a started flag that
 * guards every read, and records the steady instant of process start during static initialisation.
 */
#include "utils/chrono_timer.h"

#include "logger/logger.h"

const std::chrono::steady_clock::time_point ProgramStartTime = std::chrono::steady_clock::now();

void ChronoTimer::Start() {
    m_Start = std::chrono::steady_clock::now();
    m_Started = true;
}

void ChronoTimer::Reset() {
    m_Start = std::chrono::steady_clock::time_point{};
    m_Started = false;
}

std::chrono::nanoseconds ChronoTimer::GetDurationElapsed() const {
    if (!m_Started) {
        KLOG_ERROR("STAT FATAL ERROR: trying to get duration of unstarted timer");
        return std::chrono::nanoseconds::zero();
    }
    return std::chrono::steady_clock::now() - m_Start;
}
