/*
 * Tests the launcher link from the byte level up: splitting input into capped lines, the exact
 * text of outgoing messages, validation of the descriptor number, and a live ComChanChannel and
 * ComChanManager on one end of a socket pair hosted by a started engine. ChannelFixture installs
 * recording handlers before the engine adds the channel, then waits for the Started state. Tests
 * write raw bytes on the launcher end and use a trailing marker action to know every earlier line
 * was handled. ThrottledChannelFixture reruns the fixture with the real invalid-line log interval,
 * and ManagerFixture builds the manager unstarted so each test controls Start and Stop.
 */
#include "comchan/com_chan_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <uv.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comchan/com_chan_manager.h"
#include "comchan/com_chan_messages.h"
#include "comchan/launcher_descriptor.h"
#include "comchan/line_splitter.h"
#include "comchan/tests/comchan_test_support.h"
#include "core/base_engine.h"
#include "utils/hash_string.h"

namespace {

using namespace ComChanTest;
using nlohmann::json;

TEST(LineSplitterTest, KeepsPartialLinesAndDropsOverlongOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        std::size_t dropped;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"two lines in one read", {"a\nb\n"}, {"a", "b"}, 0, ""},
        {"line split over reads", {"ab", "c", "d\n"}, {"abcd"}, 0, ""},
        {"empty line between", {"a\n\nb\n"}, {"a", "", "b"}, 0, ""},
        {"unterminated rest kept", {"a\nbc"}, {"a"}, 0, "bc"},
        {"overlong line dropped, next kept", {"0123456789", "ab\nok\n"}, {"ok"}, 1, ""},
        {"overlong in one read", {"0123456789ab\nok"}, {}, 1, "ok"},
        {"exactly at the cap", {"01234567\n"}, {"01234567"}, 0, ""},
        {"overlong rest not returned", {"0123456789"}, {}, 1, ""},
    };
    for (const Case& c : cases) {
        // The cap is 8 bytes. "01234567\n" fits exactly, while "0123456789" is dropped as one
        // line. Whatever follows the dropped text up to its line feed is discarded with it, as
        // "ab" is in the fifth case.
        LineSplitter splitter(8);
        std::vector<std::string> lines;
        std::size_t dropped = 0;
        for (const auto& read : c.reads) {
            auto result = splitter.Feed(read);
            lines.insert(lines.end(), result.lines.begin(), result.lines.end());
            dropped += result.droppedLines;
            // Pending data never grows past the cap, even while an overlong line is being skipped.
            EXPECT_LE(splitter.PendingLength(), 8u) << c.name;
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(dropped, c.dropped) << c.name;
        // Finish returns the unterminated rest, but not the rest of a line already counted as
        // dropped.
        EXPECT_EQ(splitter.Finish(), c.rest) << c.name;
    }
}

TEST(ComChanMessageTest, LinesAreCompactSortedAndEndInALineFeed) {
    struct Case {
        std::shared_ptr<ComChanMessage> message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::make_shared<ComChanNotification>("bitrateChanged", json{{"bitrate", 5000u}}),
         R"({"channel":"notification","data":{"args":{"bitrate":5000},"type":"bitrateChanged"}})"},
        {std::make_shared<ComChanNotification>("x", json("plain")),
         R"({"channel":"notification","data":{"args":"plain","type":"x"}})"},
        {std::make_shared<ComChanChannelStatus>("video", "connected", ""),
         R"({"channel":"video","status":"connected"})"},
        {std::make_shared<ComChanChannelStatus>("video", "lost", "timeout"),
         R"({"channel":"video","reason":"timeout","status":"lost"})"},
        {std::make_shared<ComChanChannelError>("ctrl", "failed", -1864, ""),
         R"({"channel":"ctrl","code":-1864,"reason":"","status":"failed"})"},
        {std::make_shared<ComChanMetric>(json{{"b", 1}, {"a", "é"}}),
         R"({"channel":"metrics","metric":{"a":"é","b":1}})"},
        {std::make_shared<HeartbeatComChanMessage>(), R"({"cmd":"heartbeat"})"},
        // Invalid UTF-8 from the application is replaced, not thrown on.
        {std::make_shared<ComChanChannelStatus>("v\xff", "s", ""),
         "{\"channel\":\"v\xEF\xBF\xBD\",\"status\":\"s\"}"},
    };
    for (const Case& c : cases) {
        // Keys come out sorted and the dump is compact. A status with an empty reason omits the
        // key, while an error keeps it.
        EXPECT_EQ(c.message->Line(), c.line + "\n");
        std::vector<std::uint8_t> buffer(c.line.size() + 1);
        // write copies the whole line at the given offset and returns its length.
        EXPECT_EQ(c.message->write(buffer.data(), buffer.size(), 0),
                  static_cast<std::int64_t>(buffer.size()));
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.line + "\n");
        // One byte short: refused, nothing written past the buffer.
        EXPECT_EQ(c.message->write(buffer.data(), buffer.size() - 1, 0), -1);
        // The line plus the offset must fit: one byte short, or starting one byte in, is refused
        // with -1.
        EXPECT_EQ(c.message->write(buffer.data(), buffer.size(), 1), -1);
    }
}

// A descriptor number that nothing has open (a freed number could be taken
// again by the next handle a test opens).
int NotOpenDescriptor() {
    // Starts high and probes with F_GETFD, which fails only for a number with no open descriptor.
    int fd = 4000;
    while (fcntl(fd, F_GETFD) != -1) {
        ++fd;
    }
    return fd;
}

TEST(LauncherDescriptorTest, OnlyAnOpenUnixSocketIsALink) {
    LauncherEnd link;
    const int file = open("/dev/null", O_RDONLY);
    const int closed = NotOpenDescriptor();
    int inet = socket(AF_INET, SOCK_STREAM, 0);
    struct Case {
        std::string text;
        bool valid;
    };
    // Only the plain decimal number of an open Unix socket passes. Signs, spaces, suffixes, a
    // value too large for an int, a regular file, a closed number and an AF_INET socket are all
    // refused.
    const std::vector<Case> cases = {
        {std::to_string(link.client()), true},
        {"", false},
        {"abc", false},
        {std::to_string(link.client()) + "x", false},
        {" " + std::to_string(link.client()), false},
        {"-1", false},
        {"+" + std::to_string(link.client()), false},
        {"99999999999999999999", false},
        {std::to_string(file), false},
        {std::to_string(closed), false},
        {std::to_string(inet), false},
    };
    for (const Case& c : cases) {
        const auto parsed = QOZ::ParseLauncherDescriptor(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << "'" << c.text << "'";
    }
    close(file);
    close(inet);
    close(link.client());
}

// A channel on the client end of a socketpair, hosted by a started engine,
// with every handler recording what it got.
class ChannelFixture : public testing::Test {
  protected:
    void SetUp() override {
        // Every handler records into m_Events, so each test compares states, actions and commands
        // as one ordered list.
        m_Channel = std::make_shared<ComChanChannel>(
            m_Link.client(),
            [this](const Channel::State& state) { m_Events.Add("state " + ComChanStateName(state)); },
            [this](const json& data) { m_Events.Add("action " + data.dump()); },
            ComChanChannel::kHeartbeatPeriodMs, m_InvalidLineLogInterval);
        // The command hooks are set before the engine adds the channel, so no line can arrive
        // before its handler exists.
        m_Channel->m_OnQuit = [this] { m_Events.Add("quit"); };
        m_Channel->m_OnSignalA = [this] { m_Events.Add("signalA"); };
        m_Channel->m_OnSignalB = [this] { m_Events.Add("signalB"); };
        m_Channel->m_OnValue = [this](std::uint8_t code, int value) {
            m_Events.Add("value " + std::to_string(code) + " " + std::to_string(value));
        };
        m_Channel->m_OnColorSpace = [this](bool full) {
            m_Events.Add(full ? "colorSpace full" : "colorSpace other");
        };
        m_Engine->start();
        m_Engine->Add(m_Channel);
        // Lines written before Started could race with the channel's start, so every test begins
        // only once the channel runs.
        ASSERT_TRUE(m_Events.WaitFor("state Started"));
    }
    void TearDown() override {
        m_Engine->Remove(m_Channel);
        m_Engine->stop();
    }
    // Sends `lines` then a marker action and waits for the marker, so every
    // line before it has been handled.
    void SendAndSettle(const std::string& bytes) {
        // A counter shared by every test gives each marker a fresh name, so a wait never matches a
        // marker from an earlier call.
        static int marker = 0;
        const std::string name = "m" + std::to_string(++marker);
        // The channel handles lines in order, so seeing the marker action means every line in
        // `bytes` was handled.
        m_Link.Write(bytes + "{\"cmd\":\"action\",\"data\":\"" + name + "\"}\n");
        ASSERT_TRUE(m_Events.WaitFor("action \"" + name + "\""));
    }
    std::vector<std::string> EventsBesidesMarkers() {
        std::vector<std::string> out;
        for (const auto& e : m_Events.Entries()) {
            // Drops marker actions and state changes, leaving only what the lines under test
            // caused.
            if (e.rfind("action \"m", 0) != 0 && e.rfind("state", 0) != 0) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Every invalid line logged, unless a test asks for the real throttle.
    std::chrono::milliseconds m_InvalidLineLogInterval{0};
    LauncherEnd m_Link;
    Recorder m_Events;
    std::shared_ptr<BaseEngine> m_Engine = std::make_shared<BaseEngine>("Com Chan");
    std::shared_ptr<ComChanChannel> m_Channel;
};

std::string Cmd(std::uint64_t hash) {
    // Commands other than quit and action are matched by hash, so the test sends a word with the
    // wanted hash as a JSON string.
    return json(WordWithHash(hash)).dump();
}

TEST_F(ChannelFixture, CommandsReachTheirHandlers) {
    // Guards the helper itself: the word it finds must hash back to the constant.
    ASSERT_EQ(KestroUtils::HashString(WordWithHash(ComChanChannel::kCmdValue)), ComChanChannel::kCmdValue);
    struct Case {
        std::string line;
        std::vector<std::string> events;  // handler calls it causes
        std::string log;                  // a log line it causes, or ""
    };
    const std::string value = Cmd(ComChanChannel::kCmdValue);
    const std::string color = Cmd(ComChanChannel::kCmdColorSpace);
    // 3.9 and -3.9 truncate toward zero, true counts as 1, and 4294967301 (2^32 + 5) wraps to 5,
    // while a string or 1e300 is a parse error. A non-string, missing or unknown command, or plain
    // null, is ignored without any log. Arrays, strings, broken JSON, empty lines and trailing
    // text are logged. A trailing carriage return is tolerated.
    const std::vector<Case> cases = {
        {R"({"cmd":"quit"})", {"quit"}, ""},
        {"{\"cmd\":" + Cmd(ComChanChannel::kCmdSignalA) + "}", {"signalA"}, ""},
        {"{\"cmd\":" + Cmd(ComChanChannel::kCmdSignalB) + "}", {"signalB"}, ""},
        {R"({"cmd":"action","data":{"type":"windowVisibility","args":{"visibility":"hidden"}}})",
         {R"(action {"args":{"visibility":"hidden"},"type":"windowVisibility"})"},
         ""},
        {R"({"cmd":"action"})", {"action null"}, ""},
        {"{\"cmd\":" + value + ",\"value\":3.9}", {"value 8 3"}, ""},
        {"{\"cmd\":" + value + ",\"value\":-3.9}", {"value 8 -3"}, ""},
        {"{\"cmd\":" + value + ",\"value\":true}", {"value 8 1"}, ""},
        {"{\"cmd\":" + value + ",\"value\":4294967301}", {"value 8 5"}, ""},
        {"{\"cmd\":" + value + ",\"value\":\"x\"}", {}, "ipc: error parsing json..."},
        {"{\"cmd\":" + value + ",\"value\":1e300}", {}, "ipc: error parsing json..."},
        {"{\"cmd\":" + color + ",\"value\":\"full\"}", {"colorSpace full"}, ""},
        {"{\"cmd\":" + color + ",\"value\":" + Cmd(ComChanChannel::kColorSpaceOther) + "}",
         {"colorSpace other"},
         ""},
        {"{\"cmd\":" + color + ",\"value\":\"wide\"}", {}, "ipc: unknown color space request: wide ..."},
        {"{\"cmd\":" + color + ",\"value\":3}", {}, "ipc: error parsing json..."},
        {R"({"cmd":"quit"})"
         "\r",
         {"quit"},
         ""},
        {R"({"cmd":42})", {}, ""},
        {R"({"other":1})", {}, ""},
        {R"({"cmd":"unknown"})", {}, ""},
        {"null", {}, ""},
        {"[1,2]", {}, "ipc: error parsing json..."},
        {R"("text")", {}, "ipc: error parsing json..."},
        {"{not json", {}, "ipc: error parsing json..."},
        {"", {}, "ipc: error parsing json..."},
        {R"({"cmd":"quit"} trailing)", {}, "ipc: error parsing json..."},
    };
    for (const Case& c : cases) {
        // Events from earlier cases are counted first, so only this case's events are compared.
        const std::size_t before = EventsBesidesMarkers().size();
        LogCapture capture;
        SendAndSettle(c.line + "\n");
        const std::string log = capture.End();
        auto events = EventsBesidesMarkers();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(events, c.events) << c.line;
        if (c.log.empty()) {
            // A silent case must produce no "ipc:" line at all, not merely miss the expected one.
            EXPECT_EQ(Count(log, "ipc:"), 0u) << c.line << "\n" << log;
        } else {
            // Exactly one log line per bad line, since the fixture's zero interval turns
            // throttling off.
            EXPECT_EQ(Count(log, c.log), 1u) << c.line << "\n" << log;
        }
    }
}

class ThrottledChannelFixture : public ChannelFixture {
  protected:
    // Set in the constructor, which runs before SetUp, so the channel is built with the real
    // throttle.
    ThrottledChannelFixture() { m_InvalidLineLogInterval = ComChanChannel::kInvalidLineLogInterval; }
};

TEST_F(ThrottledChannelFixture, InvalidLinesAreLoggedWithoutTheirTextAndRateLimited) {
    constexpr int kLines = 20000;
    const std::string token = "tok3n-that-must-stay-private";
    std::string flood;
    for (int i = 0; i < kLines; ++i) {
        // Every line carries the token. Even lines break the JSON with a control character inside
        // the string; odd lines end before the object closes.
        flood += "{\"cmd\":\"action\",\"token\":\"" + token + (i % 2 ? "\"\n" : "\x01\"}\n");
    }
    const auto start = std::chrono::steady_clock::now();
    LogCapture capture;
    SendAndSettle(flood);
    const std::string log = capture.End();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The log must not echo even the first eight bytes of the token.
    EXPECT_EQ(log.find(token.substr(0, 8)), std::string::npos) << log.substr(0, 2000);
    const std::size_t lines = Count(log, "ipc: error parsing json...");
    EXPECT_GE(lines, 1u);
    // Throttled to roughly one log line per second: no more than the elapsed whole seconds plus
    // two.
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2) << log.substr(0, 2000);
    // The logged error still gives the position where parsing failed.
    EXPECT_NE(log.find("at byte"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(ChannelFixture, SplitAndOverlongCommandLines) {
    const std::string command = R"({"cmd":"quit"})";
    // The first command arrives in two writes and must still be handled once, whole.
    m_Link.Write(command.substr(0, 5));
    m_Link.Write(command.substr(5) + "\n");
    LogCapture capture;
    // An overlong run of 'x' is dropped with one log line, and the quit after it in the same write
    // is still handled.
    SendAndSettle(std::string(ComChanChannel::kMaxCommandLength + 10, 'x') + "\n" + command + "\n");
    const std::string log = capture.End();
    EXPECT_EQ(EventsBesidesMarkers(), (std::vector<std::string>{"quit", "quit"}));
    EXPECT_EQ(Count(log, "ipc: dropped 1 command line(s) longer than"), 1u) << log;
}

TEST_F(ChannelFixture, SendsFromAnyThreadArriveWholeAndOnce) {
    constexpr int kThreads = 6;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The queue holds 31 lines; a full queue refuses, it never
                // corrupts or loses an accepted line.
                if (m_Channel->SendNotification("n", json{{"t", t}, {"i", i}})) {
                    ++accepted;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::vector<int>> seen(kThreads);
    // Only accepted lines are read; an empty read means an accepted line never arrived.
    for (int n = 0; n < accepted.load(); ++n) {
        const std::string line = m_Link.ReadLine();
        ASSERT_FALSE(line.empty()) << "only " << n << " of " << accepted.load();
        const json message = json::parse(line);
        seen[message["data"]["args"]["t"].get<std::size_t>()].push_back(
            message["data"]["args"]["i"].get<int>());
    }
    EXPECT_GT(accepted.load(), 0);
    for (const auto& perThread : seen) {
        // Together with the next check, each thread's numbers must strictly increase: order is
        // kept and nothing is sent twice.
        EXPECT_TRUE(std::is_sorted(perThread.begin(), perThread.end()));
        EXPECT_EQ(std::adjacent_find(perThread.begin(), perThread.end()), perThread.end());
    }
}

TEST_F(ChannelFixture, OverlongOutgoingLineIsRefusedAndLogged) {
    LogCapture capture;
    // A blob of kMaxLineLength bytes plus the JSON around it exceeds the limit, so the send
    // returns false and logs once.
    EXPECT_FALSE(m_Channel->SendMetric(json{{"blob", std::string(ComChanChannel::kMaxLineLength, 'z')}}));
    const std::string log = capture.End();
    EXPECT_EQ(Count(log, "com: metric line of"), 1u) << log;
    // The link still carries the next line.
    EXPECT_TRUE(m_Channel->SendChannelStatus("video", "ok", ""));
    EXPECT_EQ(m_Link.ReadLine(), R"({"channel":"video","status":"ok"})");
}

TEST_F(ChannelFixture, LauncherClosingStopsTheChannel) {
    m_Link.Write(R"({"cmd":"quit"})");  // no line feed: ended by the stream
    m_Link.Close();
    // Closing the launcher end ends the stream, and the unterminated quit is still handled before
    // the channel stops.
    ASSERT_TRUE(m_Events.WaitFor("state Stopped"));
    EXPECT_EQ(EventsBesidesMarkers(), (std::vector<std::string>{"quit"}));
    std::vector<std::string> states;
    for (const auto& e : m_Events.Entries()) {
        if (e.rfind("state", 0) == 0) {
            states.push_back(e);
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"state Starting", "state Started", "state Stopping",
                                                "state Stopped"}));
    // Once stopped, the channel refuses sends.
    EXPECT_FALSE(m_Channel->SendNotification("late", json::object()));
}

TEST_F(ChannelFixture, HeartbeatIsDueAFullPeriodAfterStartAndIsOneLine) {
    // Read on the engine thread: the only repeating timer of the loop is the
    // heartbeat's; it is due one period after start, not at start.
    struct Timer {
        std::uint64_t repeat = 0;
        std::uint64_t dueIn = 0;
        int count = 0;
    };
    Recorder done;
    Timer timer;
    // The walk runs on the engine thread, where the loop's handles can be read.
    m_Engine->CallCb(m_Channel, [&](uv_loop_s* loop) {
        uv_walk(
            loop,
            [](uv_handle_t* handle, void* data) {
                // Counts active timers that repeat; exactly one match means the heartbeat is the
                // only repeating timer.
                if (handle->type == UV_TIMER && uv_is_active(handle) != 0 &&
                    uv_timer_get_repeat(reinterpret_cast<uv_timer_t*>(handle)) != 0) {
                    auto* found = static_cast<Timer*>(data);
                    found->repeat = uv_timer_get_repeat(reinterpret_cast<uv_timer_t*>(handle));
                    found->dueIn = uv_timer_get_due_in(reinterpret_cast<uv_timer_t*>(handle));
                    ++found->count;
                }
            },
            &timer);
        done.Add("walked");
    });
    ASSERT_TRUE(done.WaitFor("walked"));
    EXPECT_EQ(timer.count, 1);
    EXPECT_EQ(timer.repeat, ComChanChannel::kHeartbeatPeriodMs);
    // Due in more than half a period shows the timer was armed for a full period, not fired at
    // start.
    EXPECT_GT(timer.dueIn, ComChanChannel::kHeartbeatPeriodMs / 2);
    // Nothing was written at start.
    pollfd poller{m_Link.launcher(), POLLIN, 0};
    // A zero-timeout poll returning 0 means the launcher end has nothing to read.
    EXPECT_EQ(poll(&poller, 1, 0), 0);

    // Fires the heartbeat by hand on the engine thread and expects exactly one heartbeat line.
    m_Engine->CallCb(m_Channel, [this] { m_Channel->OnPingTimerCallback(); });
    EXPECT_EQ(m_Link.ReadLine(), R"({"cmd":"heartbeat"})");
}

TEST(ComChanChannelTest, StartFailureOnABadDescriptorEndsStopped) {
    Recorder events;
    const int closed = NotOpenDescriptor();
    // No action handler is given, and the descriptor is one that nothing has open.
    auto channel = std::make_shared<ComChanChannel>(
        closed, [&](const Channel::State& state) { events.Add(ComChanStateName(state)); }, nullptr);
    // With no period passed, the channel reports 60000.
    EXPECT_EQ(channel->GetPingPeriodMs(), 60000u);
    // Before the engine starts the channel, sends are refused.
    EXPECT_FALSE(channel->SendNotification("before start", json::object()));
    auto engine = std::make_shared<BaseEngine>("Com Chan");
    engine->start();
    engine->Add(channel);
    ASSERT_TRUE(events.WaitFor("Stopped"));
    // The sequence skips Started: the failed start goes straight to Stopping.
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"Starting", "Stopping", "Stopped"}));
    engine->stop();
}

// The manager on a started engine, with its started/stopped events recorded.
class ManagerFixture : public testing::Test {
  protected:
    void SetUp() override {
        m_Engine->start();
        // Built but not started, so each test chooses when Start runs; the handler records only
        // "started" or "stopped".
        m_Manager = std::make_shared<QOZ::ComChanManager>(
            m_Link.client(), m_Engine, [this](const KestroComChanEvents& event) {
                m_Events.Add(std::holds_alternative<KestroComChanStartedEvent>(event) ? "started"
                                                                                      : "stopped");
            });
    }
    void TearDown() override {
        // Also fine after a test's own Stop, since a second Stop finds no channel.
        m_Manager->Stop();
        m_Engine->stop();
    }

    LauncherEnd m_Link;
    Recorder m_Events;
    std::shared_ptr<BaseEngine> m_Engine = std::make_shared<BaseEngine>("Com Chan");
    std::shared_ptr<QOZ::ComChanManager> m_Manager;
};

TEST_F(ManagerFixture, ReadyOnlyWhileTheChannelRunsAndSilentAfterStop) {
    // Before Start there is no channel, so the manager is not ready and sends fail.
    EXPECT_FALSE(m_Manager->IsReady());
    EXPECT_FALSE(m_Manager->SendNotification("early", json::object()));
    m_Manager->Start([](const json&) {});
    ASSERT_TRUE(m_Events.WaitFor("started"));
    EXPECT_TRUE(m_Manager->IsReady());

    LogCapture capture;
    EXPECT_TRUE(m_Manager->SendChannelStatus("video", "connected", ""));
    // The reasons are plain casts. The expected lines below show the name each one becomes,
    // including "unknown" for the second.
    EXPECT_TRUE(m_Manager->SendChannelError("ctrl", "failed", -1864, static_cast<QOZ::QuitReason>(4)));
    EXPECT_TRUE(m_Manager->SendChannelError("ctrl", "failed", 1, static_cast<QOZ::QuitReason>(20)));
    EXPECT_TRUE(m_Manager->SendMetric(json{{"m", 1}}));
    const std::string log = capture.End();
    // Lines reach the launcher in the order they were sent.
    EXPECT_EQ(m_Link.ReadLine(), R"({"channel":"video","status":"connected"})");
    EXPECT_EQ(m_Link.ReadLine(),
              R"({"channel":"ctrl","code":-1864,"reason":"renderer_state_timeout","status":"failed"})");
    EXPECT_EQ(m_Link.ReadLine(), R"({"channel":"ctrl","code":1,"reason":"unknown","status":"failed"})");
    EXPECT_EQ(m_Link.ReadLine(), R"({"channel":"metrics","metric":{"m":1}})");
    EXPECT_EQ(Count(log, "Send channel video status connected (reason: none)"), 1u) << log;
    EXPECT_EQ(Count(log, "Send channel error -1864 (renderer_state_timeout)"), 1u) << log;

    m_Manager->Stop();
    // Not ready as soon as Stop returns, even before the stopped event arrives, since Stop clears
    // the pointer itself.
    EXPECT_FALSE(m_Manager->IsReady());
    ASSERT_TRUE(m_Events.WaitFor("stopped"));
    EXPECT_FALSE(m_Manager->SendNotification("late", json::object()));
    EXPECT_FALSE(m_Manager->SendChannelStatus("video", "lost", ""));
}

TEST_F(ManagerFixture, LauncherLeavingReportsStoppedAndSendsFail) {
    m_Manager->Start([](const json&) {});
    ASSERT_TRUE(m_Events.WaitFor("started"));
    m_Link.Close();
    ASSERT_TRUE(m_Events.WaitFor("stopped"));
    // The pointer is still set here, but the channel is no longer Running, so IsReady is false and
    // the send is refused.
    EXPECT_FALSE(m_Manager->IsReady());
    EXPECT_FALSE(m_Manager->SendNotification("after", json::object()));
}

TEST_F(ManagerFixture, SendsRaceWithStopWithoutHarm) {
    m_Manager->Start([](const json&) {});
    ASSERT_TRUE(m_Events.WaitFor("started"));
    std::atomic<bool> run{true};
    std::vector<std::thread> senders;
    // Four threads send and poll readiness while Stop clears the channel. Each call works on its
    // own copy of the pointer, so the race must neither crash nor hang.
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            while (run.load()) {
                m_Manager->SendNotification("n", json::object());
                m_Manager->IsReady();
            }
        });
    }
    m_Manager->Stop();
    ASSERT_TRUE(m_Events.WaitFor("stopped"));
    run = false;
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_FALSE(m_Manager->SendNotification("n", json::object()));
}

TEST(ComChanManagerTest, AStateHandlerIsRequired) {
    // The empty handler alone causes the throw; the null engine and descriptor 3 are only stored.
    EXPECT_THROW(QOZ::ComChanManager(3, nullptr, QOZ::ComChanManager::StateHandler{}), std::invalid_argument);
}

}  // namespace
