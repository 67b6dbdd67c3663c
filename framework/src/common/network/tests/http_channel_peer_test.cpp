#include <gtest/gtest.h>

#include <atomic>

#include "core/base_engine.h"
#include "http_peer_fixture.h"
#include "network/curl_http_channel.h"
#include "testing/await_limit.h"

namespace {

using namespace std::chrono_literals;
using Kestro::HttpMethod;
using Kestro::NetworkError;
using KestroTest::HttpPeer;
using KestroTest::Outcomes;

class TestCurlChannel : public Kestro::CurlHttpChannel {
  public:
    using CurlHttpChannel::CurlHttpChannel;
    void onChannelStateChanged(State, State next) override { states.record(next); }
    CURLMcode driveTransfers(CURLM* multi, int* running) override {
        if (breakTransfers) return CURLM_INTERNAL_ERROR;
        return CurlHttpChannel::driveTransfers(multi, running);
    }
    std::atomic<bool> breakTransfers{false};
    KestroTest::StateLog states;
};

class CurlHttpChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { engine->start(); }
    void TearDown() override {
        for (auto& c : channels) engine->Remove(c);
        for (auto& c : channels) c->states.waitFor(Channel::State::Stopped);
        engine->stop();
    }

    std::shared_ptr<TestCurlChannel> startChannel(const std::string& baseUrl,
                                                  const std::string& caBundle = {}) {
        auto channel = std::make_shared<TestCurlChannel>(baseUrl, "KestroTest/1");
        if (!caBundle.empty()) channel->setCaBundle(caBundle);
        engine->Add(channel);
        EXPECT_TRUE(channel->states.waitFor(Channel::State::Running));
        channels.push_back(channel);
        return channel;
    }

    // Waits until the peer has seen `count` requests to `path`.
    bool waitForRequests(const HttpPeer& peer, const std::string& path, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
        while (peer.requestsTo(path).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);  // polling a file written by another process
        }
        return true;
    }

    KestroTest::TempDir dir;
    HttpPeer peer{dir.path() / "requests.jsonl"};
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("CurlTest");
    std::vector<std::shared_ptr<TestCurlChannel>> channels;
};

TEST_F(CurlHttpChannelTest, MethodsHeadersAndBodiesAsTheServerSeesThem) {
    struct Case {
        HttpMethod method;
        std::string body;
        const char* seenMethod;
        const char* seenBody;
        const char* seenLength;  // Content-Length header, "" when absent
    };
    const Case cases[] = {
        {HttpMethod::Get, "ignored", "GET", "", ""},
        {HttpMethod::Post, "a=1&b=2", "POST", "a=1&b=2", "7"},
        {HttpMethod::Post, "", "POST", "", "0"},
        {HttpMethod::Put, "{\"k\":\"v\"}", "PUT", "{\"k\":\"v\"}", "9"},
        {HttpMethod::Put, "", "PUT", "", "0"},
        {HttpMethod::Delete, "ignored", "DELETE", "", ""},
    };
    auto channel = startChannel(peer.url("/"));
    for (const auto& c : cases) {
        Outcomes outcomes;
        channel->request(c.method, "echo", {{"X-Test", "v1"}}, {{"q", "a b&c"}}, outcomes.callback(), c.body);
        ASSERT_TRUE(outcomes.waitFor(1));
        const auto outcome = outcomes.all()[0];
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.error, NetworkError::None);
        EXPECT_EQ(outcome.body, std::string("ok:") + c.seenMethod);

        const auto seen = peer.requestsTo("/echo").back();
        EXPECT_EQ(seen["method"], c.seenMethod);
        EXPECT_EQ(seen["body"], c.seenBody) << c.seenMethod;
        std::map<std::string, std::string> headers;
        for (const auto& h : seen["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
        EXPECT_EQ(headers["User-Agent"], "KestroTest/1");
        EXPECT_EQ(headers["X-Test"], "v1");
        EXPECT_EQ(headers.count("Content-Length") ? headers["Content-Length"] : "", c.seenLength)
            << c.seenMethod;
        const std::string query = seen["query"];
        EXPECT_TRUE(query == "q=a%20b%26c" || query == "q=a+b%26c") << query;
    }
}

TEST_F(CurlHttpChannelTest, HttpErrorStatusIsDeliveredWithoutRetry) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/status", {},
                     {{"code", "503"}, {"retry_after", "0"}, {"body", "busy"}}, outcomes.callback(), {}, 3);
    ASSERT_TRUE(outcomes.waitFor(1));
    const auto outcome = outcomes.all()[0];
    EXPECT_EQ(outcome.status, 503);
    EXPECT_EQ(outcome.error, NetworkError::None);
    EXPECT_EQ(outcome.body, "busy");
    EXPECT_EQ(peer.requestsTo("/status").size(), 1u);
}

TEST_F(CurlHttpChannelTest, TransportFailuresAreRetriedAfterTheDelayTheServerAsks) {
    struct Case {
        const char* key;
        const char* header;
        const char* value;
        std::chrono::milliseconds minGap;
    };
    const Case cases[] = {
        {"xri", "x_retry_in", "150ms", 150ms},
        {"ra", "retry_after", "0.2", 200ms},
    };
    auto channel = startChannel(peer.url(""));
    for (const auto& c : cases) {
        Outcomes outcomes;
        channel->request(HttpMethod::Get, "/flaky", {},
                         {{"key", c.key}, {"fail", "2"}, {"mode", "partial"}, {c.header, c.value}},
                         outcomes.callback(), {}, 3);
        ASSERT_TRUE(outcomes.waitFor(1));
        EXPECT_EQ(outcomes.all()[0].status, 200);
        EXPECT_EQ(outcomes.all()[0].error, NetworkError::None);
        EXPECT_EQ(outcomes.all()[0].body, "ok");
        std::vector<double> times;
        for (auto& r : peer.requestsTo("/flaky")) {
            if (r["query"].get<std::string>().find(std::string("key=") + c.key) != std::string::npos) {
                times.push_back(r["t"].get<double>());
            }
        }
        ASSERT_EQ(times.size(), 3u) << c.key;
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE((times[i] - times[i - 1]) * 1000.0, static_cast<double>(c.minGap.count()) - 5) << c.key;
            EXPECT_LT((times[i] - times[i - 1]) * 1000.0, static_cast<double>(c.minGap.count()) + 900)
                << c.key;
        }
    }
}

TEST_F(CurlHttpChannelTest, DroppedConnectionIsRetriedAfterOneSecond) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/flaky", {}, {{"key", "drop"}, {"fail", "1"}, {"mode", "drop"}},
                     outcomes.callback(), {}, 1);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].body, "ok");
    const auto seen = peer.requestsTo("/flaky");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1]["t"].get<double>() - seen[0]["t"].get<double>(), 0.95);
}

TEST_F(CurlHttpChannelTest, ExhaustedRetriesGiveOneCallbackWithTheTransportError) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/flaky", {},
                     {{"key", "never"}, {"fail", "100"}, {"mode", "partial"}, {"x_retry_in", "20ms"}},
                     outcomes.callback(), {}, 2);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].error, NetworkError::Other);
    EXPECT_EQ(outcomes.all()[0].status, 200);
    EXPECT_EQ(peer.requestsTo("/flaky").size(), 3u);
    EXPECT_EQ(outcomes.all().size(), 1u);
}

TEST_F(CurlHttpChannelTest, PostIsNotSentTwiceOnceItReachedTheServer) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Post, "/flaky", {}, {{"key", "post"}, {"fail", "1"}, {"mode", "drop"}},
                     outcomes.callback(), "side-effect", 3);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].status, 0);
    EXPECT_EQ(outcomes.all()[0].error, NetworkError::Other);
    EXPECT_EQ(peer.requestsTo("/flaky").size(), 1u);
}

TEST_F(CurlHttpChannelTest, PostIsRetriedWhenItNeverLeft) {
    auto channel = startChannel("http://127.0.0.1:" + std::to_string(KestroTest::ClosedPort()));
    Outcomes outcomes;
    const auto start = std::chrono::steady_clock::now();
    channel->request(HttpMethod::Post, "/x", {}, {}, outcomes.callback(), "body", 1);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].status, 0);
    EXPECT_EQ(outcomes.all()[0].error, NetworkError::Timeout);
    EXPECT_GE(outcomes.all()[0].at - start, 950ms);  // one retry, one second later
}

TEST_F(CurlHttpChannelTest, UnresolvableHostIsHostUnreachable) {
    auto channel = startChannel("http://kestro-test-host.invalid");
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/x", {}, {}, outcomes.callback(), {}, 0, 10);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].status, 0);
    EXPECT_EQ(outcomes.all()[0].error, NetworkError::HostUnreachable);
}

TEST_F(CurlHttpChannelTest, StopGivesEveryPendingRequestOneCallback) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    for (int i = 0; i < 3; ++i) channel->request(HttpMethod::Get, "/hang", {}, {}, outcomes.callback());
    // One more waits for a retry far in the future.
    channel->request(HttpMethod::Get, "/flaky", {},
                     {{"key", "later"}, {"fail", "1"}, {"mode", "partial"}, {"x_retry_in", "60000"}},
                     outcomes.callback(), {}, 1);
    ASSERT_TRUE(waitForRequests(peer, "/hang", 3));
    ASSERT_TRUE(waitForRequests(peer, "/flaky", 1));
    engine->Remove(channel);
    ASSERT_TRUE(channel->states.waitFor(Channel::State::Stopped));
    ASSERT_TRUE(outcomes.waitFor(4));
    const auto all = outcomes.all();
    ASSERT_EQ(all.size(), 4u);
    for (const auto& o : all) {
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.error, NetworkError::ConnectionAborted);
    }
}

TEST_F(CurlHttpChannelTest, TeardownDropsWhatIsInFlightWithOneCallbackEach) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/hang", {}, {}, outcomes.callback());
    ASSERT_TRUE(waitForRequests(peer, "/hang", 1));
    EXPECT_LE(channel->teardown(100'000), 0);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].error, NetworkError::ConnectionAborted);
    channel->request(HttpMethod::Get, "/echo", {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.all()[1].error, NetworkError::RequestFailed);
    EXPECT_TRUE(peer.requestsTo("/echo").empty());
}

TEST_F(CurlHttpChannelTest, ResponseBodiesAreCapped) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/big", {}, {{"bytes", "1000"}}, outcomes.callback());
    channel->request(HttpMethod::Get, "/big", {},
                     {{"bytes", std::to_string(Kestro::kMaxHttpResponseBodyBytes + 1)}}, outcomes.callback(),
                     {}, 2);
    ASSERT_TRUE(outcomes.waitFor(2));
    auto all = outcomes.all();
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.body.size() > b.body.size(); });
    EXPECT_EQ(all[0].body.size(), 1000u);
    EXPECT_EQ(all[0].error, NetworkError::None);
    EXPECT_TRUE(all[1].body.empty());
    EXPECT_EQ(all[1].error, NetworkError::Other);
    EXPECT_EQ(peer.requestsTo("/big").size(), 2u);  // an oversized answer is not asked for again
}

TEST_F(CurlHttpChannelTest, WorkerFailureFailsPendingRequestsAndStopsTheChannel) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/hang", {}, {}, outcomes.callback());
    ASSERT_TRUE(waitForRequests(peer, "/hang", 1));
    channel->breakTransfers = true;
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].error, NetworkError::ConnectionAborted);
    ASSERT_TRUE(channel->states.waitFor(Channel::State::Stopped));
    EXPECT_FALSE(channel->isRunning());
    channel->request(HttpMethod::Get, "/echo", {}, {}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.all()[1].error, NetworkError::RequestFailed);
}

TEST_F(CurlHttpChannelTest, RedirectsFollowButNeverDowngradeToClearText) {
    auto channel = startChannel(peer.url(""));
    Outcomes outcomes;
    channel->request(HttpMethod::Get, "/redirect", {}, {{"to", "/echo"}}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.all()[0].status, 200);
    EXPECT_EQ(outcomes.all()[0].body, "ok:GET");

    const auto ca = KestroTest::MakeTestCa(dir.path());
    HttpPeer tlsPeer(dir.path() / "tls.jsonl", ca.serverCert, ca.serverKey);
    auto tlsChannel = startChannel(tlsPeer.url(""), ca.caCert.string());
    tlsChannel->request(HttpMethod::Get, "/redirect", {}, {{"to", peer.url("/echo")}}, outcomes.callback());
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.all()[1].status, 302);
    EXPECT_EQ(outcomes.all()[1].error, NetworkError::Other);
    EXPECT_EQ(peer.requestsTo("/echo").size(), 1u);
}

TEST_F(CurlHttpChannelTest, HttpsVerifiesTheServer) {
    const auto ca = KestroTest::MakeTestCa(dir.path());
    struct Case {
        const char* name;
        std::filesystem::path cert;
        std::filesystem::path key;
        std::string bundle;
        bool succeeds;
    };
    const Case cases[] = {
        {"signed by the configured CA", ca.serverCert, ca.serverKey, ca.caCert.string(), true},
        {"self-signed", ca.selfSignedCert, ca.selfSignedKey, ca.caCert.string(), false},
        {"unknown to the system store", ca.serverCert, ca.serverKey, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        HttpPeer tlsPeer(dir.path() / ("tls" + std::to_string(n++) + ".jsonl"), c.cert, c.key);
        auto channel = startChannel(tlsPeer.url(""), c.bundle);
        Outcomes outcomes;
        channel->request(HttpMethod::Get, "/echo", {}, {}, outcomes.callback());
        ASSERT_TRUE(outcomes.waitFor(1));
        const auto outcome = outcomes.all()[0];
        if (c.succeeds) {
            EXPECT_EQ(outcome.status, 200) << c.name;
            EXPECT_EQ(outcome.error, NetworkError::None) << c.name;
        } else {
            EXPECT_EQ(outcome.status, 0) << c.name;
            EXPECT_EQ(outcome.error, NetworkError::TlsVerification) << c.name;
            EXPECT_TRUE(tlsPeer.requestsTo("/echo").empty()) << c.name;
        }
    }
}

TEST_F(CurlHttpChannelTest, AConfiguredBundleReplacesTheSystemStore) {
    // "public" stands for a CA every system store holds; the channel is
    // configured to trust only "private".
    std::filesystem::create_directories(dir.path() / "public");
    std::filesystem::create_directories(dir.path() / "private");
    const auto publicCa = KestroTest::MakeTestCa(dir.path() / "public");
    const auto privateCa = KestroTest::MakeTestCa(dir.path() / "private");
    const auto store = dir.path() / "store";
    std::filesystem::create_directories(store);
    // Both forms of the system store: the bundle file and the hashed folder.
    std::filesystem::copy_file(publicCa.caCert, store / "ca-certificates.crt");
    HttpPeer tlsPeer(dir.path() / "tls.jsonl", publicCa.serverCert, publicCa.serverKey);

    // Each request runs in a child that sees `store` as the system store.
    auto statusWith = [&](const std::string& bundle) {
        return KestroTest::RunWithSystemCaFolder(store, [&] {
            auto childEngine = std::make_shared<BaseEngine>("CurlTrust");
            childEngine->start();
            auto channel = std::make_shared<TestCurlChannel>(tlsPeer.url(""), "KestroTest/1");
            if (!bundle.empty()) channel->setCaBundle(bundle);
            childEngine->Add(channel);
            Outcomes outcomes;
            if (channel->states.waitFor(Channel::State::Running)) {
                channel->request(HttpMethod::Get, "/echo", {}, {}, outcomes.callback());
            }
            const bool done = outcomes.waitFor(1);
            const int status = done ? outcomes.all()[0].status : -1;
            childEngine->Remove(channel);
            channel->states.waitFor(Channel::State::Stopped);
            childEngine->stop();
            return status == 200 ? 0 : 1;
        });
    };
    const int withStore = statusWith("");
    if (withStore == KestroTest::kNoPrivateStore) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(withStore, 0) << "the system store should vouch for the server";
    EXPECT_EQ(statusWith(privateCa.caCert.string()), 1) << "the configured bundle must be the only trust";
    EXPECT_EQ(statusWith(publicCa.caCert.string()), 0);
}

}  // namespace
