#include "core/engine_thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "logger/logger.h"

namespace {
// Linux thread names hold 15 characters plus the terminating zero.
constexpr std::size_t kMaxThreadNameLength = 15;
// Upper bound of the real-time priority given to engine threads.
constexpr int kMaxRealTimePriority = 10;
}  // namespace

void NameEngineThread(const std::string& name) {
    const std::string shortName = name.substr(0, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

void RaiseEngineThreadPriority() {
    sched_param param{};
    // The raised level: two thirds of the round-robin maximum, capped.
    param.sched_priority = std::min(sched_get_priority_max(SCHED_RR) * 2 / 3, kMaxRealTimePriority);
    if (int r = pthread_setschedparam(pthread_self(), SCHED_RR, &param); r != 0) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            KLOG_ERROR("Failed to change priority.");
        }
    }
}
