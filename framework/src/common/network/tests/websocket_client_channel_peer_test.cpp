// The client side of the WebSocket channel, plain and inside TLS, against the
// python websockets server and against servers that answer the upgrade
// wrongly.

#include "network/websocket_client_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base_engine.h"
#include "network/ssl_websocket_client_channel.h"
#include "network/tests/transport_test_support.h"

namespace {

using PeerTest::PeerProcess;
using TransportTest::Awaited;

// Filled by the callbacks on the engine thread and read on the test thread through Awaited<Seen>.
struct Seen {
    int opened = 0;
    int closed = 0;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    std::vector<std::int32_t> sslErrors;
    std::vector<std::int32_t> failures;
};

template <typename Base>
class Recorder : public Base {
  public:
    using Base::Base;
    Awaited<Seen> seen;

    void OnWebsocketOpen() override {
        seen.update([](Seen& s) { ++s.opened; });
    }
    void OnWebsocketClose() override {
        seen.update([](Seen& s) { ++s.closed; });
    }
    void OnWebsocketTextReceived(const std::string& text) override {
        seen.update([&](Seen& s) { s.texts.push_back(text); });
    }
    void OnWebsocketBinaryReceived(const std::uint8_t* data, std::size_t length) override {
        seen.update([&](Seen& s) { s.binaries.emplace_back(reinterpret_cast<const char*>(data), length); });
    }
    void OnReceiveError(std::int32_t code) override {
        seen.update([&](Seen& s) { s.failures.push_back(code); });
    }
    void onChannelStateChanged(Channel::State, Channel::State) override {}

  protected:
    // Recorded in failures together with receive errors, so a test sees either kind of failure in
    // one list.
    void OnConnectFailure(std::int32_t code) override {
        seen.update([&](Seen& s) { s.failures.push_back(code); });
    }
};

class PlainClient : public Recorder<WebsocketClientChannel> {
  public:
    // Allows IPv4 only; it can be constructed without an engine, as the URL test does.
    explicit PlainClient(const std::string& url)
        : Recorder<WebsocketClientChannel>("Test", url, 65574, std::set<std::int32_t>{AF_INET}) {}

  protected:
    // Every read reuses the one 16 KiB member array, whatever size libuv suggests.
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t) override {
        *buffer = uv_buf_init(reinterpret_cast<char*>(m_Buffer.data()), static_cast<unsigned>(m_Buffer.size()));
    }

  private:
    std::array<std::uint8_t, 16384> m_Buffer{};
};

class TlsClient : public Recorder<SslWebsocketClientChannel> {
  public:
    TlsClient(const std::string& url, SslContext& context)
        : Recorder<SslWebsocketClientChannel>("Test", url, 65574, context, false, std::set<std::int32_t>{AF_INET}) {}
    // TLS failures go to sslErrors, kept apart from the other failures.
    void OnSslError(std::int32_t code) override {
        seen.update([&](Seen& s) { s.sslErrors.push_back(code); });
    }
};

class WebsocketClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("WsClient");
        m_Engine->start();
    }
    // Draining after the removals lets the channels finish closing before the engine stops.
    void TearDown() override {
        for (auto& channel : m_Channels) {
            m_Engine->Remove(channel);
        }
        KestroTest::DrainEngine(*m_Engine);
        m_Engine->stop();
    }
    // Starts websocket_peer.py in server mode with the extra arguments. Returns the text after the
    // peer's "port " line, and fails the test when no such line appears.
    std::string StartServer(std::vector<std::string> extra) {
        std::vector<std::string> args = {"/usr/bin/python3", PeerTest::PeerScript("websocket_peer.py"), "server"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_Peer = std::make_unique<PeerProcess>(args);
        bool found = false;
        const std::string port = m_Peer->WaitForLine("port ", &found);
        EXPECT_TRUE(found);
        return port;
    }
    template <typename C>
    void Run(const std::shared_ptr<C>& channel) {
        m_Channels.push_back(channel);
        m_Engine->Add(channel);
    }
    template <typename C>
    void RoundTrip(const std::shared_ptr<C>& client) {
        // Requires exactly one open before sending; the checks below expect the peer to echo both
        // messages back.
        ASSERT_TRUE(client->seen.waitFor([](const Seen& s) { return s.opened == 1; }));
        const std::vector<std::uint8_t> blob(1000, 0x42);
        ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
            EXPECT_TRUE(client->SendText("hello"));
            EXPECT_TRUE(client->SendBinary(blob.data(), blob.size()));
        }));
        EXPECT_TRUE(client->seen.waitFor([](const Seen& s) { return !s.texts.empty() && !s.binaries.empty(); }));
        EXPECT_EQ(client->seen.get().texts, std::vector<std::string>{"hello"});
        EXPECT_EQ(client->seen.get().binaries.at(0), std::string(1000, 'B'));
        ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
            const std::string reason = "bye";
            // Closes with status 1000 and reason "bye". The peer prints "closed " with the status
            // it received, which must be 1000.
            EXPECT_TRUE(client->Close(1000, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
        }));
        EXPECT_TRUE(client->seen.waitFor([](const Seen& s) { return s.closed == 1; }));
        bool found = false;
        EXPECT_EQ(m_Peer->WaitForLine("closed ", &found), "1000");
    }

    std::shared_ptr<BaseEngine> m_Engine;
    std::unique_ptr<PeerProcess> m_Peer;
    std::vector<std::shared_ptr<Channel>> m_Channels;
};

TEST_F(WebsocketClientTest, PlainRoundTripAndClose) {
    const std::string port = StartServer({});
    auto client = std::make_shared<PlainClient>("ws://127.0.0.1:" + port + "/path");
    Run(client);
    RoundTrip(client);
}

TEST_F(WebsocketClientTest, TlsRoundTripWithTheTestCa) {
    PeerTest::ScratchDir dir;
    ASSERT_FALSE(PeerTest::MakeTestCa(dir).empty());
    const std::string port = StartServer({"--cert", dir.File("server.pem"), "--key", dir.File("server.key")});
    SslContext context(TLS_client_method(), dir.File("ca.pem"));
    auto client = std::make_shared<TlsClient>("wss://localhost:" + port + "/", context);
    Run(client);
    RoundTrip(client);
}

// The server presents a certificate for another name, so the TLS layer reports an error and the
// WebSocket never opens.
TEST_F(WebsocketClientTest, TlsPeerWithAnotherNameIsRefused) {
    PeerTest::ScratchDir dir;
    ASSERT_FALSE(PeerTest::MakeTestCa(dir).empty());
    const std::string port =
        StartServer({"--cert", dir.File("wrong_name.pem"), "--key", dir.File("wrong_name.key")});
    SslContext context(TLS_client_method(), dir.File("ca.pem"));
    auto client = std::make_shared<TlsClient>("wss://localhost:" + port + "/", context);
    Run(client);
    EXPECT_TRUE(client->seen.waitFor([](const Seen& s) { return !s.sslErrors.empty(); }));
    EXPECT_EQ(client->seen.get().opened, 0);
}

TEST_F(WebsocketClientTest, WrongAnswersNeverOpen) {
    PeerTest::ScratchDir dir;
    ASSERT_FALSE(PeerTest::MakeTestCa(dir).empty());
    // Each bad answer gets its own server. The peer prints "answered" after replying, and the
    // client must then close without ever having opened.
    for (const char* answer : {"403", "garbage", "wrong-accept"}) {
        SCOPED_TRACE(answer);
        const std::string port = StartServer(
            {"--answer", answer, "--cert", dir.File("server.pem"), "--key", dir.File("server.key")});
        SslContext context(TLS_client_method(), dir.File("ca.pem"));
        auto client = std::make_shared<TlsClient>("wss://localhost:" + port + "/", context);
        Run(client);
        bool found = false;
        m_Peer->WaitForLine("answered", &found);
        EXPECT_TRUE(found);
        EXPECT_TRUE(client->seen.waitFor([](const Seen& s) { return s.closed == 1; }));
        EXPECT_EQ(client->seen.get().opened, 0);
        // Removed and drained inside the loop so that the next case starts with no live client.
        m_Engine->Remove(client);
        KestroTest::DrainEngine(*m_Engine);
    }
}

TEST(WebsocketClientUrlTest, PortDefaultsToTheScheme) {
    struct Case {
        const char* url;
        std::uint16_t port;
    };
    // Without a port, wss gives 443 and ws gives 80; an explicit port in the URL wins.
    const Case cases[] = {{"wss://example.org/x", 443}, {"ws://example.org/x", 80}, {"wss://example.org:8443/", 8443}};
    for (const Case& c : cases) {
        PlainClient client(c.url);
        EXPECT_EQ(client.GetPort(), c.port) << c.url;
        EXPECT_EQ(client.GetHost(), "example.org");
    }
}

}  // namespace
