/*
 * Tests the runner that starts the traceroute program: the arguments it builds, its refusal of bad
 * hosts, how failures reach the callback, how an unusable program is remembered, and asynchronous
 * completion. FakeTraceroute writes a shell script that appends each argument on its own line to a
 * calls file and ends each invocation with '--'. The script answers -V with a version banner and
 * otherwise runs the given body. The calls file then shows which processes started and with what
 * arguments.
 */
#include "traceroute/traceroute_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "testing/await_limit.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using nlohmann::json;

// A stand-in traceroute: a shell script that records its arguments (one per
// line, every invocation appended) and behaves as `body` says.
class FakeTraceroute {
  public:
    // The temporary directory lives as long as the object, so the script and calls file stay in
    // place for the whole test.
    explicit FakeTraceroute(const std::string& body) : m_Dir("kestro-fake-traceroute") {
        m_Program = m_Dir.File("traceroute");
        m_Calls = m_Dir.File("calls.txt");
        std::ofstream script(m_Program);
        script << "#!/bin/sh\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << m_Calls << "'; done\n"
               << "echo '--' >> '" << m_Calls << "'\n"
               << "if [ \"$1\" = \"-V\" ]; then\n"
               << "  echo 'Modern traceroute for Linux, version 2.1.2' >&2\n"
               << "  echo 'Copyright (c) 2016  Dmitry Butskoy,   License: GPL v2 or any later' >&2\n"
               << "  exit 0\nfi\n"
               << body << "\n";
        // Closed before chmod so every line is flushed to disk before the runner executes the
        // script.
        script.close();
        ::chmod(m_Program.c_str(), 0700);
    }
    const std::string& program() const { return m_Program; }
    std::string callsText() const {
        std::ifstream in(m_Calls);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    KestroTest::TempDir m_Dir;
    std::string m_Program;
    std::string m_Calls;
};

// icmp defaults to true, which adds -I to the command.
LinuxTraceRouteRunner::Options Fake(const FakeTraceroute& fake, bool icmp = true) {
    LinuxTraceRouteRunner::Options options;
    options.program = fake.program();
    options.icmp = icmp;
    return options;
}

TEST(TraceRouteRunnerTest, ArgumentVectorAndParsedResult) {
    FakeTraceroute fake("echo 'traceroute to 192.0.2.1 (192.0.2.1), 30 hops max'\n"
                        "echo ' 1  192.0.2.1  0.500 ms  0.250 ms  *'");
    LinuxTraceRouteRunner runner(Fake(fake));
    json out;
    // The header line yields no record, and the trailing star adds no latency, leaving two.
    ASSERT_EQ(runner.run(out, "192.0.2.1", 443), 0);
    EXPECT_EQ(out, json::parse(R"([{"hop":1,"ip":"192.0.2.1","latencies":[{"latency":0.5},{"latency":0.25}]}])"));
    // The version probe, then the run.
    EXPECT_EQ(fake.callsText(), "-V\n--\n-n\n-w\n2\n-I\n-p\n443\n--\n192.0.2.1\n--\n");
}

TEST(TraceRouteRunnerTest, BuildCommandTable) {
    FakeTraceroute fake("exit 0");
    struct Case {
        const char* host;
        int32_t port;
        bool icmp;
        std::vector<std::string> expected;  // after the program
    };
    const Case cases[] = {
        {"example.net", -1, true, {"-n", "-w", "2", "-I", "--", "example.net"}},
        {"192.0.2.1", 0, true, {"-n", "-w", "2", "-I", "-p", "0", "--", "192.0.2.1"}},
        {"::1", 80, false, {"-n", "-w", "2", "-p", "80", "--", "::1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        LinuxTraceRouteRunner runner(Fake(fake, c.icmp));
        std::vector<std::string> expected{fake.program()};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        // Port -1 leaves out -p while 0 is passed as given, icmp false drops -I, and '--' always
        // comes just before the host.
        EXPECT_EQ(runner.buildCommand(c.host, c.port, "2.1.2"), expected);
    }
}

TEST(TraceRouteRunnerTest, HostsThatCouldBeOptionsStartNoProcess) {
    FakeTraceroute fake("exit 0");
    LinuxTraceRouteRunner runner(Fake(fake));
    // Rejected: leading dashes, spaces, shell characters, a slash, an empty label, a label
    // starting with a dash, a 300-character name and a 64-character label.
    const std::string hosts[] = {"-f", "--help", "a b", "", std::string(300, 'a'), "a..b", "-a.b", "a.-b",
                                 "a;b", "a/b", "$(x)", std::string(64, 'x') + ".net"};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        bool called = false;
        // A refused host makes run return -1 with no callback and buildCommand return an empty
        // vector. No process starts, not even the -V probe, so the calls file stays empty.
        EXPECT_EQ(runner.run(host, -1, false, [&](int32_t, const json&) { called = true; }), -1);
        EXPECT_FALSE(called);
        EXPECT_TRUE(runner.buildCommand(host, -1, "2.1.2").empty());
    }
    EXPECT_EQ(fake.callsText(), "");
    // A bad host does not mark the program unusable.
    EXPECT_TRUE(runner.isAvailable());
    // Hyphens inside labels, punycode labels and both address families pass IsValidHost.
    for (const char* good : {"a", "a-b.example", "xn--bcher-kva.example", "10.0.0.1", "fe80::1"}) {
        EXPECT_TRUE(KestroTraceroute::IsValidHost(good)) << good;
    }
}

TEST(TraceRouteRunnerTest, FailuresReachTheCallback) {
    struct Case {
        const char* name;
        const char* body;
        int32_t status;
    };
    const Case cases[] = {
        {"exit 1", "echo 'cannot' >&2; exit 1", 1},
        {"unreadable output", "echo ' 1  192.0.2.1  abc ms'", -1},
        {"never ends", "exec sleep 30", -1},
        {"killed by a signal", "kill -9 $$", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTraceroute fake(c.body);
        LinuxTraceRouteRunner::Options options = Fake(fake);
        // runMs 300 bounds the run so the sleeping script is ended.
        options.limits.runMs = 300;
        LinuxTraceRouteRunner runner(options);
        int32_t status = 12345;
        json result = json::array();
        std::string log = KestroTest::CaptureLog([&] {
            // run returns 0 because the failure goes through the callback: status 1 for exit 1,
            // and -1 for unreadable output, a timeout or a signal. Each comes with a null result
            // and a log line.
            EXPECT_EQ(runner.run("192.0.2.1", -1, false,
                                 [&](int32_t s, const json& r) {
                                     status = s;
                                     result = r;
                                 }),
                      0);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(result.is_null());
        EXPECT_TRUE(KestroTest::Contains(log, "Failed to parse traceroute result"));
    }
}

TEST(TraceRouteRunnerTest, UnavailableProgramStaysUnavailable) {
    struct Case {
        const char* name;
        std::string program;
    };
    KestroTest::TempDir dir;
    const std::string wrongBanner = dir.File("wrong");
    {
        std::ofstream script(wrongBanner);
        script << "#!/bin/sh\necho \"$@\" >> '" << dir.File("calls") << "'\necho 'Version 2.0' >&2\nexit 1\n";
    }
    ::chmod(wrongBanner.c_str(), 0700);
    const std::string hangs = dir.File("hangs");
    {
        std::ofstream script(hangs);
        script << "#!/bin/sh\nexec sleep 30\n";
    }
    ::chmod(hangs.c_str(), 0700);
    const Case cases[] = {
        {"missing", dir.File("absent")},
        {"other program", wrongBanner},
        {"probe never ends", hangs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxTraceRouteRunner::Options options;
        options.program = c.program;
        options.icmp = true;
        // probeMs 300 ends the hanging probe. A missing program, a wrong banner with exit 1 and a
        // hung probe all leave the runner unavailable.
        options.limits.probeMs = 300;
        LinuxTraceRouteRunner runner(options);
        bool called = false;
        EXPECT_EQ(runner.run("192.0.2.1", -1, false, [&](int32_t, const json&) { called = true; }), -1);
        EXPECT_FALSE(runner.isAvailable());
        // Once unavailable, runAsync also returns -1 at once, with no callback.
        EXPECT_EQ(runner.runAsync("192.0.2.1", -1, [&](int32_t, const json&) { called = true; }), -1);
        EXPECT_FALSE(called);
    }
    // The second run started no process, not even a probe.
    std::ifstream in(dir.File("calls"));
    std::string line;
    // Only the wrong-banner script writes this file, one line per start, so a count of 1 shows
    // runAsync reused the failed probe's verdict.
    int probes = 0;
    while (std::getline(in, line)) ++probes;
    EXPECT_EQ(probes, 1);
}

TEST(TraceRouteRunnerTest, AsyncRunCompletesOnTheProcessThread) {
    FakeTraceroute fake("echo ' 1  ::1  0.025 ms'");
    LinuxTraceRouteRunner runner(Fake(fake));
    std::promise<std::pair<int32_t, json>> done;
    // runAsync returns an id at once and the callback runs on another thread; the promise carries
    // status and result back, and the wait is bounded by AwaitLimit.
    int64_t id = runner.runAsync("::1", -1, [&](int32_t s, const json& r) { done.set_value({s, r}); });
    ASSERT_GE(id, 0);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(KestroTest::AwaitLimit()), std::future_status::ready);
    auto [status, result] = future.get();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result, json::parse(R"([{"hop":1,"ip":"::1","latencies":[{"latency":0.025}]}])"));
}

}  // namespace
