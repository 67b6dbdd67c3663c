/*
 * Tests the parser that turns traceroute program output into hop records, using single-line cases,
 * text that must throw, and captured and hand-written files. Each record holds a hop number, one
 * address and the latencies that followed it. A probe's !-mark is stored as its annotation without
 * the '!'. Fixture files are read from the directory named by KESTRO_TRACEROUTE_FIXTURES.
 */
#include "traceroute/traceroute_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;

// A missing file opens quietly and reads as nothing, so an empty text is flagged here rather than
// as a puzzling parse result.
std::string ReadFixture(const std::string& name) {
    std::ifstream in(std::string(KESTRO_TRACEROUTE_FIXTURES) + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

struct LineCase {
    const char* name;
    const char* output;
    const char* expected;
};

TEST(TraceRouteParserTest, Lines) {
    // Rules the table shows: a second address on a hop starts a new record with the same hop
    // number, and a star adds nothing. A line without a hop number keeps the last one, or 0 before
    // any. An invalid address leaves ip empty and drops its times, and a header or a bare hop
    // number adds no record.
    const LineCase cases[] = {
        {"three probes", " 1  192.0.2.1  1.234 ms  0.891 ms  0.765 ms",
         R"([{"hop":1,"ip":"192.0.2.1","latencies":[{"latency":1.234},{"latency":0.891},{"latency":0.765}]}])"},
        {"all silent", " 2  * * *", R"([{"hop":2,"ip":"","latencies":[]}])"},
        {"mark", " 3  198.51.100.7  12.5 ms  13.1 ms !H  12.9 ms",
         R"([{"hop":3,"ip":"198.51.100.7","latencies":[{"latency":12.5},{"annotation":"H","latency":13.1},
             {"latency":12.9}]}])"},
        {"two addresses", " 4  203.0.113.1  1.0 ms  203.0.113.2  2.0 ms  3.0 ms",
         R"([{"hop":4,"ip":"203.0.113.1","latencies":[{"latency":1.0}]},
             {"hop":4,"ip":"203.0.113.2","latencies":[{"latency":2.0},{"latency":3.0}]}])"},
        {"star after a second address", " 4  203.0.113.1  1.0 ms  203.0.113.2  2.0 ms *",
         R"([{"hop":4,"ip":"203.0.113.1","latencies":[{"latency":1.0}]},
             {"hop":4,"ip":"203.0.113.2","latencies":[{"latency":2.0}]}])"},
        {"stars around an address", " 6  *  203.0.113.6  5.0 ms  *",
         R"([{"hop":6,"ip":"203.0.113.6","latencies":[{"latency":5.0}]}])"},
        {"rounding through single precision", " 9  2001:db8::1  1.004 ms  2.001 ms  0.251 ms",
         R"([{"hop":9,"ip":"2001:db8::1","latencies":[{"latency":1.003},{"latency":2.0},{"latency":0.25}]}])"},
        {"trailing spaces", " 1  192.0.2.1  1.5 ms   \t ",
         R"([{"hop":1,"ip":"192.0.2.1","latencies":[{"latency":1.5}]}])"},
        {"other marks annotate their probe", " 5  192.0.2.5  4.0 ms !F-1500  4.5 ms !<10>  4.7 ms !N",
         R"([{"hop":5,"ip":"192.0.2.5","latencies":[{"annotation":"F-1500","latency":4.0},
             {"annotation":"<10>","latency":4.5},{"annotation":"N","latency":4.7}]}])"},
        {"short IPv6", " 1  ::1  0.025 ms", R"([{"hop":1,"ip":"::1","latencies":[{"latency":0.025}]}])"},
        {"hop number alone", "10 ", "[]"},
        {"header", "traceroute to 192.0.2.1 (192.0.2.1), 30 hops max", "[]"},
        {"no hop number before any", "    192.0.2.8  1.0 ms",
         R"([{"hop":0,"ip":"192.0.2.8","latencies":[{"latency":1.0}]}])"},
        {"continuation", " 7  192.0.2.7  1.0 ms\n    192.0.2.17  2.0 ms",
         R"([{"hop":7,"ip":"192.0.2.7","latencies":[{"latency":1.0}]},
             {"hop":7,"ip":"192.0.2.17","latencies":[{"latency":2.0}]}])"},
        {"line without address or hop", "some words here", "[]"},
        {"empty output", "", "[]"},
        {"not an address", " 1  999.1.1.1  1.0 ms", R"([{"hop":1,"ip":"","latencies":[]}])"},
    };
    LinuxTraceRouteParser parser;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Latencies pass through float and are cut to thousandths: 1.004 becomes about 1.0039999,
        // giving 1.003, and 0.251 gives 0.25.
        EXPECT_EQ(parser.parse(c.output), json::parse(c.expected));
    }
}

// A number that overflows or does not read as a number throws runtime_error for the whole output
// instead of skipping that hop.
TEST(TraceRouteParserTest, UnreadableNumbersFailTheWholeParse) {
    LinuxTraceRouteParser parser;
    const char* outputs[] = {
        " 99999999999  192.0.2.1  1.0 ms",           // hop number beyond int32
        " 1  192.0.2.1  99999999999999999999 ms",  // beyond what a latency can hold
        " 1  192.0.2.1  1.2.3 ms",
        " 1  192.0.2.1  abc ms",
    };
    for (const char* output : outputs) {
        SCOPED_TRACE(output);
        EXPECT_THROW(parser.parse(output), std::runtime_error);
    }
}

struct FixtureCase {
    const char* file;
    const char* expectedIp;
};

// Output captured from Debian's traceroute on loopback: one hop, three times.
TEST(TraceRouteParserTest, CapturedLoopbackOutputs) {
    const FixtureCase cases[] = {
        {"loopback_v4_icmp.txt", "127.0.0.1"},
        {"loopback_v4_udp.txt", "127.0.0.1"},
        {"loopback_v6_icmp.txt", "::1"},
        {"loopback_v6_udp.txt", "::1"},
    };
    // Each capture, ICMP or UDP for either family, must give one hop at the loopback address with
    // three latencies.
    LinuxTraceRouteParser parser;
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        json result = parser.parse(ReadFixture(c.file));
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0]["hop"], 1);
        EXPECT_EQ(result[0]["ip"], c.expectedIp);
        EXPECT_EQ(result[0]["latencies"].size(), 3u);
    }
}

TEST(TraceRouteParserTest, HandMadeOutput) {
    LinuxTraceRouteParser parser;
    // Compared as a whole, so any extra record, from a header or a silent line, or any missing one
    // fails the test.
    json result = parser.parse(ReadFixture("hand_made.txt"));
    json expected = json::parse(R"([
        {"hop":1,"ip":"192.0.2.1","latencies":[{"latency":1.234},{"latency":0.891},{"latency":0.765}]},
        {"hop":2,"ip":"","latencies":[]},
        {"hop":3,"ip":"198.51.100.7","latencies":[{"latency":12.5},{"annotation":"H","latency":13.1},{"latency":12.9}]},
        {"hop":4,"ip":"203.0.113.1","latencies":[{"latency":1.0}]},
        {"hop":4,"ip":"203.0.113.2","latencies":[{"latency":2.0}]},
        {"hop":5,"ip":"203.0.113.5","latencies":[{"annotation":"F-1500","latency":4.0},
                                                 {"annotation":"<10>","latency":4.5},{"latency":4.7}]},
        {"hop":6,"ip":"203.0.113.6","latencies":[{"latency":5.0}]},
        {"hop":6,"ip":"203.0.113.16","latencies":[{"latency":6.0}]},
        {"hop":9,"ip":"2001:db8::1","latencies":[{"latency":1.003},{"latency":2.0},{"latency":0.25}]},
        {"hop":11,"ip":"::1","latencies":[{"latency":0.025},{"latency":0.002},{"latency":0.002}]}
    ])");
    EXPECT_EQ(result, expected);
}

}  // namespace
