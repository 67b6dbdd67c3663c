/*
 * Tests the TCP-based traceroute against real loopback listeners and against scripted attempt
 * outcomes. Listener binds an ephemeral loopback port so a real connect reaches hop 1. Script
 * replaces the connect with a list of outcomes and records each hop limit it is asked for. The
 * tables then check how each status shapes the hop records, when the run gives up, and when the
 * stop check is consulted.
 */
#include "traceroute/poor_traceroute.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace {

using KestroPoorTraceroute::AttemptOutcome;
using KestroPoorTraceroute::AttemptStatus;
using nlohmann::json;
using namespace std::chrono_literals;

// A listening TCP socket on loopback; closed on destruction.
class Listener {
  public:
    // Binds to port 0 so the kernel picks a free port, then reads the chosen port back with
    // getsockname. The length passed in is the family's own address size.
    explicit Listener(int family) {
        m_Fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(m_Fd, 16), 0);
        EXPECT_EQ(::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // Both address structs hold the port in network byte order, hence ntohs.
        m_Port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~Listener() { ::close(m_Fd); }
    int32_t port() const { return m_Port; }

  private:
    int m_Fd = -1;
    int32_t m_Port = 0;
};

// A run reached at hop 1 gives exactly one record with three latency entries, as attemptsPerTtl
// defaults to 3. Each entry is whole because elapsed time is kept in std::chrono::milliseconds.
void ExpectOneHopThreeLatencies(const json& result) {
    ASSERT_EQ(result.size(), 1u) << result.dump();
    EXPECT_EQ(result[0]["hop"], 1);
    EXPECT_EQ(result[0]["ip"], "0.0.0.0");
    ASSERT_EQ(result[0]["latencies"].size(), 3u);
    for (const auto& entry : result[0]["latencies"]) {
        double latency = entry["latency"].get<double>();
        // Casting through int64_t drops any fraction, so equality means the value was whole: 3.0
        // passes, 3.5 would not.
        EXPECT_EQ(latency, static_cast<double>(static_cast<int64_t>(latency)));  // whole milliseconds
    }
}

TEST(PoorTracerouteTest, LoopbackListenerIsReachedAtTheFirstHop) {
    Listener v4(AF_INET);
    // Default Options use the real connect, and the empty StopCheck lets the run go on.
    ExpectOneHopThreeLatencies(KestroPoorTraceroute::Run("127.0.0.1", v4.port(), {}, {}));
    Listener v6(AF_INET6);
    ExpectOneHopThreeLatencies(KestroPoorTraceroute::Run("::1", v6.port(), {}, {}));
}

TEST(PoorTracerouteTest, ClosedPortCountsAsReached) {
    int32_t port;
    {
        // The listener closes when the block ends, so a connect to its port is refused, which the
        // header counts as Reached.
        Listener gone(AF_INET);
        port = gone.port();
    }
    ExpectOneHopThreeLatencies(KestroPoorTraceroute::Run("127.0.0.1", port, {}, {}));
}

TEST(PoorTracerouteTest, UnresolvableAndRefusedHostsGiveAnEmptyArray) {
    // An unresolvable name, a leading dash and an empty host all fail at address lookup, which is
    // logged and gives an empty array.
    for (const char* host : {"name.invalid", "-f", ""}) {
        std::string log =
            KestroTest::CaptureLog([&] { EXPECT_EQ(KestroPoorTraceroute::Run(host, 80, {}, {}), json::array()); });
        EXPECT_TRUE(KestroTest::Contains(log, "Poor traceroute could not get address info")) << host;
    }
}

// Scripted attempt outcomes, in order; anything beyond the script times out.
struct Script {
    std::vector<AttemptOutcome> outcomes;
    std::size_t next = 0;
    std::vector<int> ttls;
    KestroPoorTraceroute::Options options() {
        KestroPoorTraceroute::Options o;
        // Captures this, so the Script must outlive the Options it returns. Each call records the
        // ttl and hands out the next outcome, or a 1000ms timeout once the list is used up.
        o.attempt = [this](const sockaddr_storage&, socklen_t, int ttl, std::chrono::milliseconds) {
            ttls.push_back(ttl);
            return next < outcomes.size() ? outcomes[next++] : AttemptOutcome{AttemptStatus::TimedOut, 1000ms};
        };
        return o;
    }
};

TEST(PoorTracerouteTest, AttemptOutcomesTable) {
    const AttemptOutcome reached{AttemptStatus::Reached, 3ms};
    const AttemptOutcome unreachable{AttemptStatus::Unreachable, 7ms};
    const AttemptOutcome timedOut{AttemptStatus::TimedOut, 1000ms};
    const AttemptOutcome fatal{AttemptStatus::Fatal, 0ms};
    struct Case {
        const char* name;
        std::vector<AttemptOutcome> outcomes;
        const char* expected;
    };
    // A timeout ends its hop at once and records no latency; Reached and Unreachable each add
    // their time. The run ends after a hop whose last attempt reached: 3, 7, timeout leaves hop 1
    // with two latencies and moves on to hop 2. A Fatal discards all hops gathered so far.
    const Case cases[] = {
        {"reached at once", {reached, reached, reached},
         R"([{"hop":1,"ip":"0.0.0.0","latencies":[{"latency":3.0},{"latency":3.0},{"latency":3.0}]}])"},
        {"timeout ends the hop", {timedOut, reached, reached, reached},
         R"([{"hop":1,"ip":"0.0.0.0","latencies":[]},
             {"hop":2,"ip":"0.0.0.0","latencies":[{"latency":3.0},{"latency":3.0},{"latency":3.0}]}])"},
        {"last attempt decides", {reached, unreachable, timedOut, reached, reached, reached},
         R"([{"hop":1,"ip":"0.0.0.0","latencies":[{"latency":3.0},{"latency":7.0}]},
             {"hop":2,"ip":"0.0.0.0","latencies":[{"latency":3.0},{"latency":3.0},{"latency":3.0}]}])"},
        {"fatal drops what was gathered", {unreachable, unreachable, unreachable, fatal}, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.outcomes = c.outcomes;
        EXPECT_EQ(KestroPoorTraceroute::Run("127.0.0.1", 80, script.options(), {}), json::parse(c.expected));
    }
}

TEST(PoorTracerouteTest, NothingAnswersUpToTheLastTtl) {
    Script script;
    KestroPoorTraceroute::Options options = script.options();
    std::string log = KestroTest::CaptureLog(
        [&] { EXPECT_EQ(KestroPoorTraceroute::Run("127.0.0.1", 80, options, {}), json::array()); });
    EXPECT_TRUE(KestroTest::Contains(log, "never reached the host"));
    // With every attempt timing out, each hop gets exactly one attempt, so 255 attempts cover ttl
    // 1 through maxTtl 255 before the run gives up.
    ASSERT_EQ(script.ttls.size(), 255u);
    EXPECT_EQ(script.ttls.back(), 255);
}

TEST(PoorTracerouteTest, StopIsSeenBeforeTheNextAttempt) {
    Script script;
    script.outcomes = {{AttemptStatus::Unreachable, 1ms}};
    int checks = 0;
    // The check before the first attempt returns false and the one before the second returns true.
    // So only one attempt is made, and the hop it began is dropped.
    json result = KestroPoorTraceroute::Run("127.0.0.1", 80, script.options(), [&] { return ++checks > 1; });
    EXPECT_EQ(result, json::array());
    EXPECT_EQ(script.ttls.size(), 1u);
}

}  // namespace
