#include "network/http_channel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/base_engine.h"
#include "http_peer_fixture.h"
#include "testing/await_limit.h"

namespace {

using Kestro::HttpMethod;
using Kestro::NetworkError;
using KestroTest::Outcomes;

// A transport that records what it is asked to perform. It can be told to
// refuse, or to hold the engine thread until released.
class RecordingTransport : public Kestro::HttpChannel {
  public:
    using HttpChannel::HttpChannel;

    std::int32_t perform(const Kestro::HttpMessage& message) override {
        std::unique_lock lock(mutex);
        performed.push_back(message);
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        if (refuse) return -1;
        if (message.callback) message.callback(200, NetworkError::None, "done");
        return 0;
    }
    void performSSEConnection(const std::string&, const Kestro::HttpHeaders&,
                              const Kestro::HttpQueryParameters&, Kestro::SSECallback, std::int32_t,
                              std::int32_t) override {}
    void performSSEDisconnection(const std::string&) override {}
    void onChannelStateChanged(State, State next) override { states.record(next); }

    bool waitPerformed(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, KestroTest::kAwaitLimit, [&] { return performed.size() >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Kestro::HttpMessage> performed;
    bool hold = false;
    bool refuse = false;
    KestroTest::StateLog states;
};

class HttpChannelTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingTransport> startChannel(const std::string& baseUrl) {
        auto channel = std::make_shared<RecordingTransport>(baseUrl, "KestroTest/1");
        engine->Add(channel);
        EXPECT_TRUE(channel->states.waitFor(Channel::State::Running));
        return channel;
    }
    void SetUp() override { engine->start(); }
    void TearDown() override { engine->stop(); }

    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("HttpTest");
};

TEST_F(HttpChannelTest, PathsJoinTheBaseUrlWithOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"http://h/", "/a", "http://h/a"},
        {"http://h", "a", "http://h/a"},
        {"http://h/", "", "http://h"},
        {"http://h//", "", "http://h/"},
    };
    for (const auto& c : cases) {
        auto channel = startChannel(c.base);
        Outcomes outcomes;
        channel->request(HttpMethod::Get, c.path, {{"X-A", "1"}}, {}, outcomes.callback());
        ASSERT_TRUE(outcomes.waitFor(1));
        ASSERT_EQ(channel->performed.size(), 1u);
        EXPECT_EQ(channel->performed[0].url, c.url) << c.base << " + " << c.path;
        const Kestro::HttpHeaders expected = {{"User-Agent", "KestroTest/1"}, {"X-A", "1"}};
        EXPECT_EQ(channel->performed[0].headers, expected);
        engine->Remove(channel);
    }
}

TEST_F(HttpChannelTest, RequestsBeforeStartOrAfterStopFailOnce) {
    auto idle = std::make_shared<RecordingTransport>("http://h", "ua");
    Outcomes outcomes;
    idle->request(HttpMethod::Get, "/x", {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].status, 0);
    EXPECT_EQ(outcomes.all()[0].error, NetworkError::RequestFailed);
    EXPECT_TRUE(idle->performed.empty());

    auto channel = startChannel("http://h");
    engine->Remove(channel);
    ASSERT_TRUE(channel->states.waitFor(Channel::State::Stopped));
    channel->request(HttpMethod::Get, "/x", {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.all()[1].error, NetworkError::RequestFailed);
    EXPECT_TRUE(channel->performed.empty());
}

TEST_F(HttpChannelTest, QueuedRequestsAreEachPerformedOnceInOrder) {
    auto channel = startChannel("http://h");
    Outcomes outcomes;
    for (int i = 0; i < 10; ++i)
        channel->request(HttpMethod::Post, "/r" + std::to_string(i), {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(10));
    ASSERT_EQ(channel->performed.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(channel->performed[i].url, "http://h/r" + std::to_string(i));
}

TEST_F(HttpChannelTest, RefusedRequestGetsOneRequestFailedCallback) {
    auto channel = startChannel("http://h");
    channel->refuse = true;
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/x", {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(1));
    // Anything after this request has been handled too.
    channel->refuse = false;
    channel->request(HttpMethod::Get, "/y", {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(2));
    const auto all = outcomes.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].status, 0);
    EXPECT_EQ(all[0].error, NetworkError::RequestFailed);
    EXPECT_EQ(all[1].status, 200);
}

TEST_F(HttpChannelTest, TeardownFailsWhatIsStillQueuedAndRefusesNewRequests) {
    auto channel = startChannel("http://h");
    channel->hold = true;
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/stuck", {}, {}, outcomes.callback());
    ASSERT_TRUE(channel->waitPerformed(1));
    for (int i = 0; i < 3; ++i) channel->request(HttpMethod::Get, "/queued", {}, {}, outcomes.callback());

    const std::int64_t left = channel->teardown(50'000);
    EXPECT_LE(left, 1000);
    ASSERT_TRUE(outcomes.waitFor(3));
    for (const auto& o : outcomes.all()) EXPECT_EQ(o.error, NetworkError::RequestFailed);

    channel->request(HttpMethod::Get, "/late", {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(4));
    channel->release();
    ASSERT_TRUE(outcomes.waitFor(5));
    EXPECT_EQ(outcomes.all().size(), 5u);
    EXPECT_EQ(channel->performed.size(), 1u);
}

TEST_F(HttpChannelTest, TeardownOnAnEmptyQueueReturnsAtOnce) {
    auto channel = startChannel("http://h");
    EXPECT_GE(channel->teardown(1'000'000), 900'000);
}

}  // namespace
