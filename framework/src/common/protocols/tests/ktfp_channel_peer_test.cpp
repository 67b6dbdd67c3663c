// KTFP over TCP and TLS against tests/peers/ktfp_peer.py: the connect
// message, frames of every size class written in any piece size, and a
// broken stream that must close the connection.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "core/base_engine.h"
#include "network/tests/peer_process.h"
#include "protocols/src/ktfp/ktfp_ssl_tcp_io_channel.h"
#include "protocols/src/ktfp/ktfp_tcp_io_channel.h"
#include "testing/engine_fixtures.h"

namespace {

using PeerTest::EventLog;
using PeerTest::PeerProcess;

// The peer's frame list: (type, body length); body byte i of frame k is
// (k + i) & 0xFF.
const std::vector<std::pair<int, std::size_t>> kFrames = {{1, 0},     {2, 1},       {2, 9},    {1, 10},
                                                          {2, 1023},  {2, 1024},    {1, 1025}, {2, 4095},
                                                          {2, 65536}, {1, 1 << 20}, {2, 3}};

// Frame type for the peer tests. Its media header parser reports 0, so the whole body stays as
// data for Describe to check, and it keeps no statistics.
class PlainFrame : public TcpFrame {
  public:
    StatsBase* GetFrameStats() override { return nullptr; }
    std::int64_t parse_frame_header(const std::uint8_t*, std::size_t, bool) override { return 0; }
    bool NeedsHeaderContinuation() const override { return false; }
};

// What both channel kinds record about a frame: "frame <n> <type> <size> ok|bad".
std::string Describe(const TcpFrame& frame) {
    // Every body byte must equal the frame number plus its index, truncated to 8 bits, so frame
    // 3's body starts 3, 4, 5. An empty body counts as ok.
    bool ok = true;
    for (std::size_t i = 0; i < frame.GetDataSize(); ++i) {
        ok = ok && frame.GetData()[i] == static_cast<std::uint8_t>(frame.GetFrameNumber() + i);
    }
    return "frame " + std::to_string(frame.GetFrameNumber()) + " " + std::to_string(frame.GetFrameType()) +
           " " + std::to_string(frame.GetDataSize()) + (ok ? " ok" : " bad");
}

// The line Describe must produce for a frame, taken from kFrames, where a frame's number is its
// index.
std::string Expected(std::size_t number) {
    return "frame " + std::to_string(number) + " " + std::to_string(kFrames[number].first) + " " +
           std::to_string(kFrames[number].second) + " ok";
}

// Uses the same connect id and payload as the first ConnectMessages case in the framing test,
// whose message is seven bytes long, matching the --connect-length the peer is started with.
const ConnectConfig kConfig{0x41430001, 0x70, 60000};
const std::vector<std::uint8_t> kPayload = {0x01, 0x02};

// Plain TCP channel that turns each callback into a line in the shared EventLog, so tests wait on
// and compare text instead of inspecting the channel.
class PlainKtfp : public KtfpTcpIOChannel {
  public:
    PlainKtfp(EventLog& log, std::uint16_t port, std::set<std::int32_t> families = {AF_INET})
        : KtfpTcpIOChannel("Video", "127.0.0.1", port, std::move(families), kConfig, kPayload), m_Log(log) {}

    // Stands in for the resolver's answer when set.
    std::optional<std::vector<sockaddr_storage>> addresses;
    // Lets a test hand the channel fixed addresses in place of name resolution; otherwise the base
    // class resolves.
    int ResolveHost(int socketType, std::vector<sockaddr_storage>& results) override {
        if (!addresses) {
            return KtfpTcpIOChannel::ResolveHost(socketType, results);
        }
        results = *addresses;
        return 0;
    }

    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override { m_Log.Add(Describe(*frame)); }
    void OnPingReceived(std::chrono::steady_clock::time_point) override { m_Log.Add("ping"); }
    void OnReceiveError(std::int32_t status) override {
        m_Log.Add("receive-error " + std::to_string(status));
    }
    void OnConnectFailure(std::int32_t status) override {
        m_Log.Add("connect-failure " + std::to_string(status));
    }
    void onChannelStateChanged(State, State) override {}

  protected:
    void OnKtfpConnectSuccess() override { m_Log.Add("connected"); }
    // Every frame this channel reassembles is a PlainFrame.
    std::unique_ptr<TcpFrame> CreateTcpFrame() override { return std::make_unique<PlainFrame>(); }

  private:
    EventLog& m_Log;
};

// TLS twin of PlainKtfp that also reports session failures, which the oversized-body test expects
// in place of a receive error.
class TlsKtfp : public KtfpSslTcpIOChannel {
  public:
    TlsKtfp(EventLog& log, std::uint16_t port, SslContext& context,
            std::set<std::int32_t> families = {AF_INET})
        : KtfpSslTcpIOChannel("Video", "localhost", port, context, std::move(families), kConfig, kPayload),
          m_Log(log) {}

    // Stands in for the resolver's answer when set.
    std::optional<std::vector<sockaddr_storage>> addresses;
    int ResolveHost(int socketType, std::vector<sockaddr_storage>& results) override {
        if (!addresses) {
            return KtfpSslTcpIOChannel::ResolveHost(socketType, results);
        }
        results = *addresses;
        return 0;
    }

    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override { m_Log.Add(Describe(*frame)); }
    void OnPingReceived(std::chrono::steady_clock::time_point) override { m_Log.Add("ping"); }
    std::unique_ptr<TcpFrame> CreateFrame() override { return std::make_unique<PlainFrame>(); }
    void OnReceiveError(std::int32_t status) override {
        m_Log.Add("receive-error " + std::to_string(status));
    }
    void OnConnectFailure(std::int32_t status) override {
        m_Log.Add("connect-failure " + std::to_string(status));
    }
    // As the media channels do: a failed session closes the channel.
    void OnSslError(std::int32_t code) override {
        stop();
        // Logged once stopped, so a test that sees it may read the state.
        m_Log.Add("ssl-error " + std::to_string(code));
    }
    void onChannelStateChanged(State, State) override {}

  protected:
    void OnKtfpConnectSuccess() override { m_Log.Add("connected"); }

  private:
    EventLog& m_Log;
};

// Each test runs twice: over plain TCP (false) and over TLS (true).
class KtfpPeerTest : public ::testing::TestWithParam<bool> {
  protected:
    // The scratch directory and test CA are made once for the suite; every fixture's SslContext
    // reads ca.pem from it.
    static void SetUpTestSuite() {
        s_Dir = new PeerTest::ScratchDir();
        ASSERT_FALSE(PeerTest::MakeTestCa(*s_Dir).empty());
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }
    // Each test gets its own started engine, so no channel or timer is shared between tests.
    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("ktfp-test");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
    }
    // A channel still held is removed and the engine drained before stopping, so
    // EngineLeftNoHandleOpen sees what the channel opened already closed.
    void TearDown() override {
        if (m_Channel) {
            m_Engine->Remove(m_Channel);
            ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        }
        m_Engine->stop();
        EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*m_Engine));
    }

    bool Tls() const { return GetParam(); }

    // Starts the Python peer, reads the port it announces on a "PORT " line, then builds the
    // matching channel kind and adds it to the engine. The peer is returned so the test can read
    // its later lines.
    std::unique_ptr<PeerProcess> StartPeer(const std::string& scenario, std::size_t chunk) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         PeerTest::PeerScript("ktfp_peer.py"),
                                         scenario,
                                         "--connect-length",
                                         "7",
                                         "--chunk",
                                         std::to_string(chunk)};
        // Only the TLS peer gets the server certificate and key made from the suite's CA.
        if (Tls()) {
            argv.insert(argv.end(),
                        {"--cert", s_Dir->File("server.pem"), "--key", s_Dir->File("server.key")});
        }
        auto peer = std::make_unique<PeerProcess>(argv);
        bool found = false;
        // The leading "0" turns a missing line into port 0 instead of making std::stoi throw on an
        // empty string, while "0" + "40123" still parses as 40123.
        const int port = std::stoi("0" + peer->WaitForLine("PORT ", &found));
        EXPECT_TRUE(found);
        if (Tls()) {
            m_Channel = std::make_shared<TlsKtfp>(m_Log, static_cast<std::uint16_t>(port), *m_Context);
        } else {
            m_Channel = std::make_shared<PlainKtfp>(m_Log, static_cast<std::uint16_t>(port));
        }
        m_Engine->Add(m_Channel);
        return peer;
    }

    static PeerTest::ScratchDir* s_Dir;
    // Built when the fixture is constructed, after SetUpTestSuite has set s_Dir; without it, the
    // CA path would be empty.
    std::unique_ptr<SslContext> m_Context =
        std::make_unique<SslContext>(TLS_client_method(), s_Dir ? s_Dir->File("ca.pem") : std::string{});
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<Channel> m_Channel;
    EventLog m_Log;
};

PeerTest::ScratchDir* KtfpPeerTest::s_Dir = nullptr;

TEST_P(KtfpPeerTest, EverySizeClassArrivesWholeWhateverThePieces) {
    // Each piece size gets a fresh log, peer and channel.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7919}}) {
        SCOPED_TRACE(chunk);
        m_Log.Clear();
        auto peer = StartPeer("sizes", chunk);
        // The expected hex is the seven bytes BuildConnectMessage returns for kConfig's id and
        // kPayload in the framing test.
        bool found = false;
        // The connect message carries the payload after the id and length.
        EXPECT_EQ(peer->WaitForLine("CONNECT ", &found), "41010002000102");
        // Waits until one frame line per kFrames entry has been logged; pings and other events are
        // left out of the count.
        ASSERT_TRUE(m_Log.WaitUntil([](const auto& events) {
            return std::count_if(events.begin(), events.end(), [](const auto& e) {
                       return e.rfind("frame", 0) == 0;
                   }) == static_cast<long>(kFrames.size());
        })) << testing::PrintToString(m_Log.Events());
        std::vector<std::string> frames;
        int pings = 0;
        for (const auto& e : m_Log.Events()) {
            if (e.rfind("frame", 0) == 0) {
                frames.push_back(e);
            }
            pings += e == "ping";
        }
        // Frames must arrive in kFrames order, each intact.
        for (std::size_t i = 0; i < kFrames.size(); ++i) {
            EXPECT_EQ(frames[i], Expected(i));
        }
        // Requires at least one ping fewer than frames: 10 for the 11 entries.
        EXPECT_GE(pings, static_cast<int>(kFrames.size()) - 1);
        EXPECT_TRUE(m_Log.Has("connected"));
        EXPECT_FALSE(m_Log.Has("receive-error " + std::to_string(KtfpTcpIOChannel::kKtfpStreamBroken)));
        // The channel is removed, drained and released inside the loop, so the next piece size
        // starts clean and TearDown finds no channel. The peer then confirms it saw the connection
        // close.
        m_Engine->Remove(m_Channel);
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        m_Channel.reset();
        peer->WaitForLine("CLOSED", &found);
        EXPECT_TRUE(found);
    }
}

TEST_P(KtfpPeerTest, OversizedBodyClosesTheConnection) {
    auto peer = StartPeer("huge", 65536);
    // The transports report the broken stream differently: TLS through OnSslError with the framing
    // code, TCP through OnReceiveError.
    const std::string report = Tls() ? "ssl-error " + std::to_string(SslIOChannel::kSslErrorFraming)
                                     : "receive-error " + std::to_string(KtfpTcpIOChannel::kKtfpStreamBroken);
    ASSERT_TRUE(m_Log.WaitFor(report)) << testing::PrintToString(m_Log.Events());
    bool found = false;
    peer->WaitForLine("CLOSED", &found);
    EXPECT_TRUE(found) << peer->Output();
    // For TLS, the Stopped state comes from TlsKtfp::OnSslError calling stop before it logs.
    EXPECT_EQ(m_Channel->getChannelState(), Channel::State::Stopped);
}

// Every address can fail inside start, before any connect completes: an
// IPv6 link-local address without an interface is refused by the kernel at
// once (nothing is sent). The channel must end stopped with its ping timer
// closed, which TearDown checks.
TEST_P(KtfpPeerTest, AddressesFailingInsideStartLeaveNothingRunning) {
    // The zeroed storage leaves sin6_scope_id at 0, which is what leaves this link-local address
    // without an interface.
    sockaddr_storage record{};
    auto* address = reinterpret_cast<sockaddr_in6*>(&record);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(9);
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &address->sin6_addr), 1);
    // The channel's address families are set to AF_INET6 to match the injected record.
    if (Tls()) {
        auto channel = std::make_shared<TlsKtfp>(m_Log, 9, *m_Context, std::set<std::int32_t>{AF_INET6});
        channel->addresses = std::vector<sockaddr_storage>{record};
        m_Channel = channel;
    } else {
        auto channel = std::make_shared<PlainKtfp>(m_Log, 9, std::set<std::int32_t>{AF_INET6});
        channel->addresses = std::vector<sockaddr_storage>{record};
        m_Channel = channel;
    }
    m_Engine->Add(m_Channel);
    // Any connect-failure line will do; its status is not checked.
    ASSERT_TRUE(m_Log.WaitUntil([](const auto& events) {
        for (const auto& e : events) {
            if (e.rfind("connect-failure", 0) == 0) {
                return true;
            }
        }
        return false;
    })) << testing::PrintToString(m_Log.Events());
    // Draining lets the channel finish stopping before its state is read.
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    EXPECT_EQ(m_Channel->getChannelState(), Channel::State::Stopped);
    EXPECT_FALSE(m_Log.Has("connected"));
}

// Names the instances Tcp and Tls in test output.
INSTANTIATE_TEST_SUITE_P(Transports, KtfpPeerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
