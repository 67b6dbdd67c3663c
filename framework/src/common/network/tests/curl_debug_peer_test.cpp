// With KESTRO_CURL_DEBUG set, libcurl's traffic reaches the log: the
// credentials it carries must not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base_engine.h"
#include "http_peer_fixture.h"
#include "logger/logger.h"
#include "network/curl_http_channel.h"
#include "testing/await_limit.h"

namespace {

using Type = Kestro::HttpMessage::SSEType;

class DebugChannel : public Kestro::CurlHttpChannel {
  public:
    using CurlHttpChannel::CurlHttpChannel;
    void onChannelStateChanged(State, State next) override { states.record(next); }
    KestroTest::StateLog states;
};

const std::string kSecret = "opaque-secret-credential-0123456789abcdef";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ2bS10b2tlbi1zdWJqZWN0In0.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";

TEST(CurlDebug, TrafficIsLoggedWithoutCredentials) {
    // Read once per process: this executable sets it before any transfer.
    ASSERT_EQ(setenv("KESTRO_CURL_DEBUG", "1", 1), 0);
    KestroTest::TempDir dir;
    const auto logFile = dir.path() / "debug.log";
    ASSERT_TRUE(
        Kestro::SpdlogLogger::Instance().Init(logFile.string(), false, Kestro::LogLevel::Verbose, {}, {}));

    {
        KestroTest::HttpPeer peer(dir.path() / "requests.jsonl");
        auto engine = std::make_shared<BaseEngine>("CurlDebug");
        engine->start();
        auto channel = std::make_shared<DebugChannel>(peer.url(""), "KestroTest/1");
        engine->Add(channel);
        ASSERT_TRUE(channel->states.waitFor(Channel::State::Running));

        KestroTest::Outcomes outcomes;
        channel->request(Kestro::HttpMethod::Post, "/echo",
                         {{"Authorization", "Bearer " + kSecret}, {"X-Vm-Token", kSecret}},
                         {{"token", kSecret}}, outcomes.callback(), "{\"token\":\"" + kJwt + "\"}");
        ASSERT_TRUE(outcomes.waitFor(1));
        EXPECT_EQ(outcomes.all()[0].status, 200);

        std::mutex mutex;
        std::condition_variable cv;
        bool closed = false;
        const nlohmann::json chunks = {"data: {\"vmToken\":\"" + kJwt + "\"}\n\n"};
        channel->connectSSE(
            peer.url("/sse"), {{"Authorization", "Bearer " + kSecret}}, {{"chunks", chunks.dump()}},
            [&](int32_t, Type type, const std::string&) {
                std::lock_guard lock(mutex);
                if (type == Type::Error) closed = true;
                cv.notify_all();
            },
            0);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, KestroTest::kAwaitLimit, [&] { return closed; }));
        }
        engine->Remove(channel);
        ASSERT_TRUE(channel->states.waitFor(Channel::State::Stopped));
        engine->stop();
    }
    Kestro::SpdlogLogger::Instance().Shutdown();

    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("curl >>"), std::string::npos) << "no debug output at all";
    EXPECT_NE(log.find("SSE message on"), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret.substr(8, 16)), std::string::npos);
    EXPECT_EQ(log.find(kJwt), std::string::npos);
    EXPECT_EQ(log.find(kJwt.substr(20, 16)), std::string::npos);
}

}  // namespace
