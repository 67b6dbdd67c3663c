/*
 * Runs CurlHttpChannel server-sent-event streams against a local HTTP test peer that logs every
 * request it receives. Each test starts an engine, adds the channel and waits for Running, then
 * opens a stream with connectSSE. Callbacks are collected in a Deliveries object, whose condition
 * variable lets the test thread wait for a delivery type. The peer's request log supplies headers
 * and arrival times, used to check headers, reconnect counts and back-off gaps. Cases cover
 * ordered delivery, retries after a refused stream, cancelling a pending reopen, closing an open
 * stream, an oversized line and a stopped channel.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base_engine.h"
#include "http_peer_fixture.h"
#include "network/curl_http_channel.h"
#include "testing/await_limit.h"

namespace {

using namespace std::chrono_literals;
using KestroTest::HttpPeer;
using Type = Kestro::HttpMessage::SSEType;

class StreamChannel : public Kestro::CurlHttpChannel {
  public:
    using CurlHttpChannel::CurlHttpChannel;
    // Records only the new state, so the fixture can wait for Running and Stopped.
    void onChannelStateChanged(State, State next) override { states.record(next); }
    KestroTest::StateLog states;
};

struct Delivery {
    int32_t status;
    Type type;
    std::string data;
    bool operator==(const Delivery&) const = default;
};

class Deliveries {
  public:
    // The callback runs off the test thread, so every access goes through m_Mutex. Opened
    // notifications are only counted, which keeps them out of the ordered list the tests compare.
    Kestro::SSECallback callback() {
        return [this](int32_t status, Type type, const std::string& data) {
            std::lock_guard lock(m_Mutex);
            if (type == Type::Opened) {
                ++m_Opened;
                return;
            }
            m_All.push_back({status, type, data});
            m_Cv.notify_all();
        };
    }
    bool waitFor(Type type, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(m_Mutex);
        // Returns true once any delivery of the given type exists, or false when the limit passes;
        // notify_all in the callback wakes this wait.
        return m_Cv.wait_for(lock, limit, [&] {
            return std::any_of(m_All.begin(), m_All.end(), [&](auto& d) { return d.type == type; });
        });
    }
    // Response heads with status 200 seen so far.
    int opened() {
        std::lock_guard lock(m_Mutex);
        return m_Opened;
    }
    std::vector<Delivery> all() {
        std::lock_guard lock(m_Mutex);
        return m_All;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<Delivery> m_All;
    int m_Opened = 0;
};

class SseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine->start();
        engine->Add(channel);
        // The channel must be running before connectSSE; on a stopped channel the stream is
        // reported as an error at once, as the last test shows.
        ASSERT_TRUE(channel->states.waitFor(Channel::State::Running));
    }
    void TearDown() override {
        engine->Remove(channel);
        channel->states.waitFor(Channel::State::Stopped);
        engine->stop();
    }

    std::vector<double> connectionTimes(const std::string& path = "/sse") {
        std::vector<double> times;
        // Each logged request carries an arrival time "t", and the back-off checks treat the
        // differences as seconds.
        for (auto& r : peer.requestsTo(path)) times.push_back(r["t"].get<double>());
        return times;
    }

    KestroTest::TempDir dir;
    HttpPeer peer{dir.path() / "requests.jsonl"};
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("SseTest");
    std::shared_ptr<StreamChannel> channel = std::make_shared<StreamChannel>(peer.url(""), "KestroTest/1");
};

TEST_F(SseTest, EventsAreDeliveredInOrderThenTheStreamIsGivenUp) {
    // The chunks split events across reads, including one cut inside a value that ends with CRLF
    // CRLF. The event with only an id and a name produces no delivery.
    const nlohmann::json chunks = {
        "data: a\n", "data: b\n\n", ": keep-alive\n\n", "event: ping\ndata: x\n\n", "id: 1\nevent: other\n\n",
        "data: par", "tial\r\n\r\n"};
    Deliveries deliveries;
    channel->connectSSE(peer.url("/sse"), {{"Authorization", "Bearer t"}, {"Accept", "text/html"}},
                        {{"chunks", chunks.dump()}}, deliveries.callback(), 0);
    // With 0 retries, the end of the peer's response ends the stream, reported once as Error with
    // status 0.
    ASSERT_TRUE(deliveries.waitFor(Type::Error));
    const std::vector<Delivery> expected = {
        {200, Type::Data, "a\nb"}, {200, Type::KeepAlive, ""},   {200, Type::KeepAlive, ""},
        {200, Type::Data, "x"},    {200, Type::Data, "partial"}, {0, Type::Error, ""},
    };
    EXPECT_EQ(deliveries.all(), expected);
    EXPECT_EQ(deliveries.opened(), 1);

    const auto seen = peer.requestsTo("/sse");
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> accept;
    std::string agent, authorization;
    for (const auto& h : seen[0]["headers"]) {
        // The caller's Accept header is replaced and only text/event-stream reaches the peer,
        // while the other caller headers are kept.
        if (h[0] == "Accept") accept.push_back(h[1]);
        if (h[0] == "User-Agent") agent = h[1];
        if (h[0] == "Authorization") authorization = h[1];
    }
    EXPECT_EQ(accept, std::vector<std::string>{"text/event-stream"});
    EXPECT_EQ(agent, "KestroTest/1");
    EXPECT_EQ(authorization, "Bearer t");
}

TEST_F(SseTest, RefusedStreamIsReopenedWithBackOffUntilTheRetriesRunOut) {
    Deliveries deliveries;
    // Two retries give three requests in total. The 401 body is never delivered; there is only one
    // final Error.
    channel->connectSSE(peer.url("/sse"), {}, {{"status", "401"}, {"chunks", "[\"denied\"]"}},
                        deliveries.callback(), 2);
    ASSERT_TRUE(deliveries.waitFor(Type::Error));
    EXPECT_EQ(deliveries.all(), (std::vector<Delivery>{{0, Type::Error, ""}}));
    const auto times = connectionTimes();
    ASSERT_EQ(times.size(), 3u);
    // Gaps of at least 0.5 s and then 1 s show the wait doubling between reopens, and the 2.5 s
    // ceiling keeps it from growing faster.
    EXPECT_GE(times[1] - times[0], 0.49);
    EXPECT_GE(times[2] - times[1], 0.99);
    EXPECT_LT(times[2] - times[1], 2.5);
}

TEST_F(SseTest, DisconnectCancelsAPendingReopen) {
    Deliveries deliveries;
    channel->connectSSE(peer.url("/sse"), {}, {{"status", "503"}}, deliveries.callback(), 5);
    // The peer closes at once; the channel then waits 500 ms before reopening.
    const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
    while (peer.requestsTo("/sse").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(200ms);  // let the close be seen: the reopen is now pending
    channel->disconnectSSE(peer.url("/sse"));
    // Nothing can signal that a reopen did not happen: wait past its time.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(peer.requestsTo("/sse").size(), 1u);
    EXPECT_TRUE(deliveries.all().empty());
}

TEST_F(SseTest, DisconnectClosesAnOpenStreamWithoutDelivery) {
    Deliveries deliveries;
    const nlohmann::json chunks = {"data: first\n\n"};
    channel->connectSSE(peer.url("/sse"), {}, {{"chunks", chunks.dump()}, {"hold", "1"}},
                        deliveries.callback(), 5);
    ASSERT_TRUE(deliveries.waitFor(Type::Data));
    channel->disconnectSSE(peer.url("/sse"));
    EXPECT_GE(channel->teardown(1'000'000), 500'000);  // no stream left to wait for
    // Closing an open stream delivers no Error and triggers no reopen, although 5 retries were
    // allowed.
    EXPECT_EQ(deliveries.all(), (std::vector<Delivery>{{200, Type::Data, "first"}}));
    EXPECT_EQ(peer.requestsTo("/sse").size(), 1u);
}

TEST_F(SseTest, HugeLineIsDroppedAndTheStreamGoesOn) {
    Deliveries deliveries;
    channel->connectSSE(peer.url("/sse-huge"), {}, {{"bytes", std::to_string(10 * 1024 * 1024)}},
                        deliveries.callback(), 0);
    // The longer limit covers the 10 MiB line the peer sends before the small "after" event.
    ASSERT_TRUE(deliveries.waitFor(Type::Error, 60s));
    EXPECT_EQ(deliveries.all(), (std::vector<Delivery>{{200, Type::Data, "after"}, {0, Type::Error, ""}}));
}

TEST_F(SseTest, StreamOnAStoppedChannelReportsAnError) {
    engine->Remove(channel);
    ASSERT_TRUE(channel->states.waitFor(Channel::State::Stopped));
    Deliveries deliveries;
    channel->connectSSE(peer.url("/sse"), {}, {}, deliveries.callback(), 3);
    // No wait is used, so on a stopped channel the Error must already be delivered when connectSSE
    // returns, and the 3 retries go unused.
    EXPECT_EQ(deliveries.all(), (std::vector<Delivery>{{0, Type::Error, ""}}));
}

}  // namespace
