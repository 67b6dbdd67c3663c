/*
 * Runs the installed traceroute program against loopback for both families. Port -1 adds no -p
 * option, and the single parsed hop must be the host itself.
 */
#include <gtest/gtest.h>

#include "traceroute/traceroute_runner.h"

namespace {

// Debian's traceroute on loopback: one hop, the destination itself.
TEST(TraceRouteLiveTest, LoopbackBothFamilies) {
    LinuxTraceRouteRunner runner;
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        nlohmann::json out;
        ASSERT_EQ(runner.run(out, host, -1), 0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["hop"], 1);
        EXPECT_EQ(out[0]["ip"], host);
        EXPECT_EQ(out[0]["latencies"].size(), 3u);
    }
}

}  // namespace
