/*
 * Checks SetThreadName and SetThreadPrio on fresh threads that are joined right away, so no change
 * ever reaches the test runner's own thread. Names are read back with pthread_getname_np and
 * scheduling with pthread_getschedparam, both on the thread that made the change.
 */
#include "utils/thread_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>

namespace KestroUtils {
namespace {

// The zeroed 64-byte buffer is well above the 15-character limit plus terminator, so the name read
// back is always terminated.
std::string CurrentName() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(ThreadUtilsTest, NamesAreCutToFifteenCharacters) {
    const struct {
        std::string requested;
        std::string expected;
    } cases[] = {
        {"short", "short"},
        {"exactly15chars!", "exactly15chars!"},
        {"CurlHttpChannelWorkerThread", "CurlHttpChannel"},
    };
    // The name is set and read inside the same new thread, and compared only after the join; e.g.
    // the 27-character "CurlHttpChannelWorkerThread" keeps its first 15, "CurlHttpChannel".
    for (const auto& c : cases) {
        std::string seen;
        std::thread([&] {
            SetThreadName(c.requested.c_str());
            seen = CurrentName();
        }).join();
        EXPECT_EQ(seen, c.expected);
    }
}

struct Scheduling {
    int policy = -1;
    int priority = -1;
};

// Applies `level` on a new thread and returns the policy and priority that thread ends up with,
// read back right after the change.
Scheduling InThread(std::uint32_t level) {
    Scheduling result;
    std::thread([&] {
        SetThreadPrio(level);
        sched_param param{};
        pthread_getschedparam(pthread_self(), &result.policy, &param);
        result.priority = param.sched_priority;
    }).join();
    return result;
}

TEST(ThreadUtilsTest, PrioritiesAreCapped) {
    const Scheduling normal = InThread(4);  // above 3: nothing changes
    EXPECT_EQ(normal.policy, SCHED_OTHER);

    // Levels 2 and 3 need real-time privilege; with it, level 3 gives the cap of 10 and level 2
    // gives 10 * 2 / 3 = 6 by integer division, provided the system's SCHED_RR maximum is at least
    // 10.
    for (std::uint32_t level : {2u, 3u}) {
        const Scheduling s = InThread(level);
        if (s.policy == SCHED_RR) {
            EXPECT_LE(s.priority, kMaxRealtimePriority);
            EXPECT_EQ(s.priority, level == 3 ? kMaxRealtimePriority : kMaxRealtimePriority * 2 / 3);
        } else {
            // Without the privilege the thread keeps its scheduling.
            EXPECT_EQ(s.policy, normal.policy);
            EXPECT_EQ(s.priority, normal.priority);
        }
    }
    // Both levels end on SCHED_OTHER at 0: level 0 keeps the thread's SCHED_OTHER and takes its
    // minimum, 0, and level 1 takes (0 - 0) / 2, since Linux gives SCHED_OTHER the range 0 to 0.
    for (std::uint32_t level : {0u, 1u}) {
        const Scheduling s = InThread(level);
        EXPECT_EQ(s.policy, SCHED_OTHER);
        EXPECT_EQ(s.priority, 0);
    }
}

}  // namespace
}  // namespace KestroUtils
