/*
 * Runs pipe-based channels on a live BaseEngine against real peers over a socketpair. EngineTest
 * starts an engine per test; host() adds a channel, drains the engine and requires it to be
 * Running, and TearDown removes every hosted channel before stopping the engine and checking that
 * no handle stayed open. LauncherChannel pairs the pipe with the message part and splits incoming
 * bytes into newline-ended lines, which lets a Python parent process echo JSON lines back.
 * PausableTest keeps the other socket end non-blocking so the test can read pause and resume
 * requests itself. Pinger stamps each ping so the timer's first delay and its stop can be checked.
 */
#include "network/pipe_io_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base_engine.h"
#include "network/message_io_channel.h"
#include "network/pausable_io_channel.h"
#include "network/pingable_channel.h"
#include "network/tests/transport_test_support.h"

namespace {

using KestroTest::EngineLeftNoHandleOpen;
using KestroTest::RunOnEngine;
using State = Channel::State;
using TransportTest::Awaited;
using TransportTest::PythonPeer;

// One newline-terminated JSON line.
class JsonLine : public BaseMessage {
  public:
    // The newline is added here, so every write emits a complete line the peer can split on.
    explicit JsonLine(nlohmann::json value) : m_Text(value.dump() + "\n") {}
    // All or nothing: returns 0 when the space left after offset cannot hold the whole line, for
    // example 10 bytes left for a 20-byte line, and otherwise copies the line at offset and
    // returns its length.
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override {
        if (capacity - offset < m_Text.size()) {
            return 0;
        }
        std::memcpy(buffer + offset, m_Text.data(), m_Text.size());
        return static_cast<std::int64_t>(m_Text.size());
    }

  private:
    std::string m_Text;
};

struct Received {
    // Bytes after the last newline seen so far, kept until a later read completes the line.
    std::string pending;
    std::vector<std::string> lines;
    // Number of OnDataReceived calls, used to show that one long reply arrived over several reads.
    std::size_t reads = 0;
    std::vector<std::int32_t> errors;
};

// The launcher's side of the client: pipe transport plus message part.
class LauncherChannel : public PipeIOChannel, public MessageIOChannel {
  public:
    // Passes the test's end of the socketpair to the pipe part.
    explicit LauncherChannel(int fd) : PipeIOChannel(fd, true), MessageIOChannel(1500) {}

    Awaited<Received> received;

    bool start(uv_loop_s* loop) override {
        // The pipe part starts first; if it fails, the short-circuit keeps the message part from
        // starting.
        return PipeIOChannel::start(loop) && MessageIOChannel::start(loop);
    }
    bool stop() override {
        // The message part is stopped first and its result kept in a variable, so the pipe part's
        // stop still runs when the message part reports failure.
        const bool message = MessageIOChannel::stop();
        return PipeIOChannel::stop() && message;
    }
    bool isRunning() override { return PipeIOChannel::isRunning() && MessageIOChannel::isRunning(); }
    State getChannelState() override {
        // Both parts' states are combined with a bitwise OR, so the channel reads Running only
        // when the combination equals that state.
        return PipeIOChannel::getChannelState() | MessageIOChannel::getChannelState();
    }
    void onChannelStateChanged(State, State) override {}
    // Appends to pending and cuts out every complete line; reads of "a\nb" then "c\n" yield the
    // lines "a" and "bc".
    void OnDataReceived(std::uint8_t* data, std::size_t length) override {
        received.update([&](Received& r) {
            ++r.reads;
            r.pending.append(reinterpret_cast<const char*>(data), length);
            for (std::size_t end; (end = r.pending.find('\n')) != std::string::npos;) {
                r.lines.push_back(r.pending.substr(0, end));
                r.pending.erase(0, end + 1);
            }
        });
    }
    void OnReceiveError(std::int32_t status) override {
        received.update([&](Received& r) { r.errors.push_back(status); });
    }
};

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("PipeTest");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
    }
    void TearDown() override {
        for (auto& channel : m_Channels) {
            m_Engine->Remove(channel);
        }
        m_Engine->stop();
        EXPECT_TRUE(EngineLeftNoHandleOpen(*m_Engine));
    }
    void host(const std::shared_ptr<Channel>& channel) {
        m_Channels.push_back(channel);
        m_Engine->Add(channel);
        // Drains the engine so the add has taken effect before the state is checked.
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        ASSERT_EQ(channel->getChannelState(), State::Running);
    }

    std::shared_ptr<BaseEngine> m_Engine;
    std::vector<std::shared_ptr<Channel>> m_Channels;
};

// A Python parent on the other end of a socketpair, speaking JSON lines as
// the launcher does: messages from several threads all arrive once and in
// each thread's order, a reply longer than one read arrives whole, and the
// parent's exit is reported as end of file.
TEST_F(EngineTest, LauncherPipeCarriesJsonLinesBothWays) {
    int pair[2];
    // SOCK_CLOEXEC marks both ends close-on-exec.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    PythonPeer parent("pipe_peer.py", {}, pair[1]);
    // Closes this process's copy of the peer's end, so that when the child exits no other holder
    // remains and pair[0] sees end of file.
    close(pair[1]);
    ASSERT_TRUE(parent.started());
    auto channel = std::make_shared<LauncherChannel>(pair[0]);
    host(channel);

    constexpr int kProducers = 4;
    constexpr int kPerProducer = 100;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                std::unique_ptr<BaseMessage> message =
                    std::make_unique<JsonLine>(nlohmann::json{{"echo", {p, i}}});
                // A refused send must leave the message with the caller; std::move is only a cast,
                // so the same message can be retried on the next pass.
                while (!channel->SendMessageAsync(std::move(message))) {
                    ASSERT_NE(message, nullptr);
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(channel->received.waitFor(
        [](const Received& r) { return r.lines.size() == std::size_t{kProducers} * kPerProducer; }));
    // Per-producer counter starting at 0 through the map's default; each line must carry the next
    // index for its producer, which proves per-thread order and no duplicates.
    std::map<int, int> next;
    for (const std::string& line : channel->received.get().lines) {
        const auto echo = nlohmann::json::parse(line).at("echo");
        const int producer = echo[0].get<int>();
        EXPECT_EQ(echo[1].get<int>(), next[producer]) << line;
        next[producer] = echo[1].get<int>() + 1;
    }
    // Each counter reaching 100 shows that every message of every producer arrived.
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(next[p], kPerProducer);
    }

    const std::size_t readsBefore = channel->received.get().reads;
    ASSERT_TRUE(channel->SendMessageAsync(std::make_unique<JsonLine>(nlohmann::json{{"big", 200000}})));
    ASSERT_TRUE(channel->received.waitFor(
        [](const Received& r) { return r.lines.size() == std::size_t{kProducers} * kPerProducer + 1; }));
    const Received afterBig = channel->received.get();
    const std::string big = nlohmann::json::parse(afterBig.lines.back()).at("big").get<std::string>();
    ASSERT_EQ(big.size(), 200000u);
    // The peer's reply repeats the alphabet, so character i must be 'a' plus i modulo 26.
    for (std::size_t i = 0; i < big.size(); ++i) {
        ASSERT_EQ(big[i], static_cast<char>('a' + i % 26)) << i;
    }
    // 200000 bytes at no more than 65535 per read needs at least 4 reads, since 3 reads carry at
    // most 196605.
    EXPECT_GE(afterBig.reads - readsBefore, 4u) << "65,535 bytes at most per read";

    ASSERT_TRUE(channel->SendMessageAsync(std::make_unique<JsonLine>(nlohmann::json{{"bye", true}})));
    EXPECT_EQ(parent.wait(), 0);
    // After the peer exits with status 0, its closed end yields exactly one UV_EOF error.
    ASSERT_TRUE(channel->received.waitFor([](const Received& r) { return !r.errors.empty(); }));
    EXPECT_EQ(channel->received.get().errors, std::vector<std::int32_t>{UV_EOF});
    EXPECT_EQ(channel->getChannelState(), State::Running) << "the owner decides what end of file means";
}

// A stream that can be paused, over one end of a socketpair; the test reads
// the other end itself.
class PausablePipe : public PipeIOChannel, public PausableIOChannel {
  public:
    // Hands the channel one end of the test's socketpair.
    explicit PausablePipe(int fd) : PipeIOChannel(fd, false) {}

    bool start(uv_loop_s* loop) override {
        return PipeIOChannel::start(loop) && PausableIOChannel::start(loop);
    }
    bool stop() override {
        // Same order as LauncherChannel::stop: the pausable part stops first and the pipe part's
        // stop runs whatever that returned.
        const bool pausable = PausableIOChannel::stop();
        return PipeIOChannel::stop() && pausable;
    }
    bool isRunning() override { return PipeIOChannel::isRunning() && PausableIOChannel::isRunning(); }
    State getChannelState() override {
        return PipeIOChannel::getChannelState() | PausableIOChannel::getChannelState();
    }
    void onChannelStateChanged(State, State) override {}
    void OnDataReceived(std::uint8_t*, std::size_t) override {}
    void OnReceiveError(std::int32_t) override {}
};

// Reads what is available now from a non-blocking descriptor.
std::vector<std::uint8_t> ReadAvailable(int fd) {
    // Loops until read returns 0 at end of file or -1, which on a non-blocking descriptor with
    // nothing queued means there is no more for now; a blocking descriptor would wait here
    // instead.
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count <= 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

// Reads until `length` bytes came or the await limit passed.
std::vector<std::uint8_t> ReadAtLeast(int fd, std::size_t length) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
    // May return more than length if a read brings extra, and fewer if the deadline passes first;
    // callers compare sizes to tell.
    while (bytes.size() < length && std::chrono::steady_clock::now() < deadline) {
        auto more = ReadAvailable(fd);
        bytes.insert(bytes.end(), more.begin(), more.end());
        // Yields only when nothing arrived, so a stream of data is read without pausing.
        if (more.empty()) {
            std::this_thread::yield();
        }
    }
    return bytes;
}

class PausableTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_Pair), 0);
        // Only the test's end is non-blocking, which ReadAvailable needs in order to return when
        // the socket is empty.
        fcntl(m_Pair[1], F_SETFL, O_NONBLOCK);
        // The channel is built but not hosted here, so a test can call it before it starts.
        m_Channel = std::make_shared<PausablePipe>(m_Pair[0]);
    }
    void TearDown() override {
        // Engine teardown runs first so the channel is stopped before the test's end of the socket
        // is closed.
        EngineTest::TearDown();
        close(m_Pair[1]);
    }
    int m_Pair[2] = {-1, -1};
    std::shared_ptr<PausablePipe> m_Channel;
};

// The tests read each request as exactly 3 bytes.
const std::vector<std::uint8_t> kPause(PausableIOChannel::kPauseRequest.begin(),
                                       PausableIOChannel::kPauseRequest.end());
const std::vector<std::uint8_t> kResume(PausableIOChannel::kResumeRequest.begin(),
                                        PausableIOChannel::kResumeRequest.end());

TEST_F(PausableTest, RequestsBeforeTheEngineWakesCoalesceIntoTheLastValue) {
    host(m_Channel);
    std::promise<void> release;
    // Shared so the engine callback can hold its own copy of the future.
    auto released = release.get_future().share();
    std::promise<void> blocked;
    // Hold the engine thread while another thread asks twice.
    m_Engine->CallCb(std::weak_ptr<Channel>(m_Channel), [&, released] {
        blocked.set_value();
        released.wait();
    });
    // Waits until the engine thread is inside the callback, otherwise the requests could run
    // before the engine is held.
    blocked.get_future().wait();
    std::thread([&] {
        EXPECT_TRUE(m_Channel->setPaused(true));
        EXPECT_TRUE(m_Channel->setPaused(false));
    }).join();
    release.set_value();
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    // Only the resume request reaches the peer, and a second drain sends nothing more, so the
    // pause request left no bytes behind.
    EXPECT_EQ(ReadAtLeast(m_Pair[1], 3), kResume);
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    EXPECT_TRUE(ReadAvailable(m_Pair[1]).empty());
    EXPECT_FALSE(m_Channel->isPaused());
}

TEST_F(PausableTest, RequestBeforeStartIsRefusedButRemembered) {
    // Refused because the channel has not started, yet the paused state is stored, and starting
    // later sends no request to the peer.
    EXPECT_FALSE(m_Channel->setPaused(true));
    EXPECT_TRUE(m_Channel->isPaused());
    host(m_Channel);
    EXPECT_TRUE(m_Channel->isPaused());
    EXPECT_TRUE(ReadAvailable(m_Pair[1]).empty());
}

// The socket cannot take anything when the owner asks to pause: the request
// still reaches the peer, after the bytes written before it.
TEST_F(PausableTest, RequestIsNotLostWhenTheSocketIsFull) {
    host(m_Channel);
    std::size_t written = 0;
    const std::vector<std::uint8_t> chunk(65536, 0x11);
    // Filling happens on the engine thread; written counts only chunks TrySend accepted in full.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        // Fill the socket; once it refuses, further immediate writes refuse
        // too (a remainder may be queued behind the full socket).
        while (m_Channel->TrySend(chunk.data(), chunk.size())) {
            written += chunk.size();
        }
    }));
    ASSERT_TRUE(m_Channel->setPaused(true));
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    // The peer must get every filled byte and then the 3-byte request, with the request last.
    const auto bytes = ReadAtLeast(m_Pair[1], written + 3);
    ASSERT_EQ(bytes.size(), written + 3);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), kPause);
}

// Pings on a timer; what a ping carries is the derived protocol's.
class Pinger : public PingableChannel {
  public:
    explicit Pinger(std::uint32_t periodMs) : PingableChannel(periodMs) {}
    Awaited<std::vector<std::chrono::steady_clock::time_point>> pings;
    std::chrono::steady_clock::time_point started;

    bool start(uv_loop_s* loop) override {
        // Stamped before the base start arms the timer, so the measured delay can only come out
        // longer.
        started = std::chrono::steady_clock::now();
        return PingableChannel::start(loop);
    }
    void onChannelStateChanged(State, State) override {}

  protected:
    void SendPing() override {
        pings.update([](auto& times) { times.push_back(std::chrono::steady_clock::now()); });
    }
};

TEST_F(EngineTest, PingsRepeatEveryPeriodStartingOnePeriodAfterStart) {
    // A 40 ms period; the check below allows 10 ms of slack for the loop's cached time.
    auto pinger = std::make_shared<Pinger>(40);
    host(pinger);
    ASSERT_TRUE(pinger->pings.waitFor([](const auto& times) { return times.size() >= 3; }));
    const auto times = pinger->pings.get();
    // Not at start but a period later (libuv measures from its cached loop
    // time, which may be a little older than the start).
    EXPECT_GE(times[0] - pinger->started, std::chrono::milliseconds(30));
    // After removal and a drain the channel must be Stopped, and a second drain must add no ping,
    // showing the timer no longer fires.
    m_Engine->Remove(pinger);
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    const std::size_t count = pinger->pings.get().size();
    EXPECT_EQ(pinger->getChannelState(), State::Stopped);
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    EXPECT_EQ(pinger->pings.get().size(), count);
    // Already removed above, so TearDown must not remove it again.
    m_Channels.clear();
}

}  // namespace
