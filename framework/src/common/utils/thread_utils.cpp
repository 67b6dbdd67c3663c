/*
 * Names the calling thread, cut to 15 characters, and maps levels 0 to 3 onto a pthread policy and
 * priority, with SCHED_RR priorities capped at kMaxRealtimePriority. A failed scheduling change is
 * logged at most once per process.
 */
#include "utils/thread_utils.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "logger/logger.h"

namespace KestroUtils {

namespace {

// For SCHED_RR or SCHED_FIFO, returns the smaller of the system maximum and the cap, so a system
// maximum of 99 gives 10; any other policy gets the system maximum unchanged.
int PolicyMaximum(int policy) {
    const int maximum = sched_get_priority_max(policy);
    return policy == SCHED_RR || policy == SCHED_FIFO ? std::min(maximum, kMaxRealtimePriority) : maximum;
}

}  // namespace

void SetThreadName(const char* name) {
    if (name == nullptr) {
        return;
    }
    // strnlen reads at most 15 bytes, so "exactly15chars!" passes whole and a longer name keeps
    // only its first 15.
    const std::string cut(name, strnlen(name, kMaxThreadNameLength));
    pthread_setname_np(pthread_self(), cut.c_str());
}

void SetThreadPrio(std::uint32_t level) {
    if (level > 3) {
        return;
    }
    int policy = SCHED_OTHER;
    sched_param param{};
    // Level 0 keeps the thread's current policy and lowers it to that policy's minimum priority.
    if (level == 0) {
        if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) {
            KLOG_ERROR("Failed to get sched params");
            // Nothing was read: fall back to the normal policy.
            policy = SCHED_OTHER;
            param = sched_param{};
        }
        param.sched_priority = sched_get_priority_min(policy);
    } else if (level == 1) {
        policy = SCHED_OTHER;
        param.sched_priority = (sched_get_priority_max(policy) - sched_get_priority_min(policy)) / 2;
    } else {
        policy = SCHED_RR;
        const int cap = PolicyMaximum(policy);
        // Integer division: a cap of 10 gives 6 for level 2.
        param.sched_priority = level == 2 ? cap * 2 / 3 : cap;
    }
    if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
        // Without the privilege every real-time request fails the same way;
        // say so once rather than for every engine thread.
        static std::atomic<bool> reported{false};
        // exchange returns the previous value, so only the first failing call in the process logs,
        // even when threads fail at the same time.
        if (!reported.exchange(true)) {
            KLOG_ERROR("Failed to change priority.");
        }
    }
}

}  // namespace KestroUtils
