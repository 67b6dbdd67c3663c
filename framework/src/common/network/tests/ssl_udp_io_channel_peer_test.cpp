// DTLS over UDP against `openssl s_server -dtls`, directly and through a relay
// that loses a handshake datagram.

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "core/base_engine.h"
#include "network/ssl_udp_io_channel.h"
#include "network/tests/peer_process.h"
#include "testing/engine_fixtures.h"

namespace {

using PeerTest::EventLog;
using PeerTest::PeerProcess;

// Every test uses this channel. It turns the transport's callbacks into text entries of a shared
// EventLog, which the test thread waits on with WaitFor and checks with Has. State changes are not
// recorded.
class TestDtlsChannel : public SslUdpIOChannel {
  public:
    template <typename... Args>
    explicit TestDtlsChannel(EventLog& log, Args&&... args)
        : SslUdpIOChannel(std::forward<Args>(args)...), m_Log(log) {}

    void OnReceiveError(std::int32_t status) override {
        m_Log.Add("receive-error " + std::to_string(status));
    }
    // The entry is "ssl-error " followed by the code; UntrustedServerFails waits for code 1.
    void OnSslError(std::int32_t code) override { m_Log.Add("ssl-error " + std::to_string(code)); }
    void OnSslHandshakeSuccess() override { m_Log.Add("handshake"); }
    void onChannelStateChanged(State, State) override {}

  protected:
    // Only trailing newlines are stripped, so "from server\n" typed into s_server is logged as
    // "data from server".
    void OnDecryptedData(const std::uint8_t* data, std::size_t size) override {
        std::string text(reinterpret_cast<const char*>(data), size);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        m_Log.Add("data " + text);
    }

  private:
    // A reference only, so the log must outlive the channel. This is why
    // LostHandshakeDatagramIsSentAgain removes and drains its channel before its local log ends.
    EventLog& m_Log;
};

class SslUdpPeerTest : public ::testing::Test {
  protected:
    // The CA and certificates are made once for the whole suite in one scratch directory. Every
    // test reads ca.pem and the "server" or "self_signed" key pair from there. An empty result
    // from MakeTestCa fails the suite.
    static void SetUpTestSuite() {
        s_Dir = new PeerTest::ScratchDir();
        ASSERT_FALSE(PeerTest::MakeTestCa(*s_Dir).empty());
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }

    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("dtls-test");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
    }
    // Removing and draining before stop lets the channel close its handles on the engine thread.
    // m_Channel is null when no channel was made or a test reset it itself.
    void TearDown() override {
        if (m_Channel) {
            m_Engine->Remove(m_Channel);
            ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        }
        m_Engine->stop();
        EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*m_Engine));
    }

    static std::uint16_t PortFrom(PeerProcess& peer, const std::string& prefix) {
        bool found = false;
        const std::string text = peer.WaitForLine(prefix, &found);
        EXPECT_TRUE(found) << peer.Output();
        return found ? static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1))) : 0;
    }

    // Port 0 lets the system pick a free port, which is then read back from s_server's ACCEPT line
    // into m_ServerPort.
    std::unique_ptr<PeerProcess> StartServer(const std::string& stem) {
        auto server = std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-dtls", "-accept", "127.0.0.1:0", "-cert",
            s_Dir->File(stem + ".pem"), "-key", s_Dir->File(stem + ".key")});
        m_ServerPort = PortFrom(*server, "ACCEPT ");
        return server;
    }

    void Connect(std::uint16_t port, SslContext& context) {
        m_Channel = std::make_shared<TestDtlsChannel>(m_Log, "Dtls", "127.0.0.1", port, context, false,
                                                      std::set<std::int32_t>{AF_INET});
        m_Engine->Add(m_Channel);
    }

    // Send must run on the engine thread. Its result is returned, while a failed engine call is
    // reported by the EXPECT.
    bool SendFromClient(const std::string& text) {
        bool sent = false;
        EXPECT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
            sent = m_Channel->Send(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<std::uint32_t>(text.size()));
        }));
        return sent;
    }

    static PeerTest::ScratchDir* s_Dir;
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<TestDtlsChannel> m_Channel;
    EventLog m_Log;
    std::uint16_t m_ServerPort = 0;
};

PeerTest::ScratchDir* SslUdpPeerTest::s_Dir = nullptr;

TEST_F(SslUdpPeerTest, HandshakeAndDatagramsBothWays) {
    auto server = StartServer("server");
    SslContext context(DTLS_client_method(), s_Dir->File("ca.pem"));
    Connect(m_ServerPort, context);
    ASSERT_TRUE(m_Log.WaitFor("handshake")) << testing::PrintToString(m_Log.Events());
    EXPECT_TRUE(m_Channel->IsConnected());
    server->Write("from server\n");
    EXPECT_TRUE(m_Log.WaitFor("data from server"));
    ASSERT_TRUE(SendFromClient("from client\n"));
    bool found = false;
    server->WaitForLine("from client", &found);
    EXPECT_TRUE(found) << server->Output();
}

TEST_F(SslUdpPeerTest, UntrustedServerFails) {
    auto server = StartServer("self_signed");
    SslContext context(DTLS_client_method(), s_Dir->File("ca.pem"));
    Connect(m_ServerPort, context);
    ASSERT_TRUE(m_Log.WaitFor("ssl-error 1")) << testing::PrintToString(m_Log.Events());
    // The self-signed certificate is not from the trusted CA, so verification ends with this
    // OpenSSL code and no handshake is logged.
    EXPECT_EQ(m_Channel->GetVerifyResult(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_FALSE(m_Log.Has("handshake"));
}

// Each case puts a relay between the channel and s_server that drops a datagram of the direction
// named by its option. The handshake can then complete only if that datagram is sent again.
TEST_F(SslUdpPeerTest, LostHandshakeDatagramIsSentAgain) {
    struct Case {
        const char* name;
        const char* dropOption;
        const char* droppedLine;
    };
    const Case cases[] = {
        {"client hello lost", "--drop-client", "DROPPED client"},
        {"server flight lost", "--drop-server", "DROPPED server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per case keeps entries of the first case from satisfying the waits of the
        // second.
        EventLog log;
        auto server = StartServer("server");
        PeerProcess relay({"/usr/bin/python3", PeerTest::PeerScript("udp_relay.py"),
                           std::to_string(m_ServerPort), c.dropOption, "1"});
        bool found = false;
        const auto relayPort = static_cast<std::uint16_t>(std::stoi(relay.WaitForLine("PORT ", &found)));
        ASSERT_TRUE(found);
        SslContext context(DTLS_client_method(), s_Dir->File("ca.pem"));
        m_Channel = std::make_shared<TestDtlsChannel>(log, "Dtls", "127.0.0.1", relayPort, context, false,
                                                      std::set<std::int32_t>{AF_INET});
        m_Engine->Add(m_Channel);
        EXPECT_TRUE(log.WaitFor("handshake")) << testing::PrintToString(log.Events());
        // Shows the relay really dropped a datagram, so the handshake above needed a resend.
        relay.WaitForLine(c.droppedLine, &found);
        EXPECT_TRUE(found) << relay.Output();
        // Remove, drain and reset before the iteration ends, because the channel refers to the
        // local log. This also frees m_Channel for the next case and for TearDown.
        m_Engine->Remove(m_Channel);
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        m_Channel.reset();
    }
}

}  // namespace
