// TLS over TCP against `openssl s_server` with a test CA made at run time.

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/base_engine.h"
#include "network/ssl_tcp_io_channel.h"
#include "network/tests/peer_process.h"
#include "testing/engine_fixtures.h"

namespace {

using PeerTest::EventLog;
using PeerTest::PeerProcess;

// A test channel that turns each callback into a text event in an EventLog that the tests wait on.
// The constructor forwards every other argument unchanged to SslTcpIOChannel.
class TestTlsChannel : public SslTcpIOChannel {
  public:
    template <typename... Args>
    explicit TestTlsChannel(EventLog& log, Args&&... args)
        : SslTcpIOChannel(std::forward<Args>(args)...), m_Log(log) {}

    void OnReceiveError(std::int32_t status) override {
        m_Log.Add("receive-error " + std::to_string(status));
    }
    void OnConnectFailure(std::int32_t status) override {
        m_Log.Add("connect-failure " + std::to_string(status));
    }
    void OnSslError(std::int32_t code) override { m_Log.Add("ssl-error " + std::to_string(code)); }
    void OnSslHandshakeSuccess() override { m_Log.Add("handshake"); }
    // State changes are ignored, so tests follow the connection only through logged events.
    void onChannelStateChanged(State, State) override {}

  protected:
    void OnDecryptedData(const std::uint8_t* data, std::size_t size) override {
        // Decrypted bytes may arrive in pieces, so they are buffered and logged one complete line
        // at a time. For example, "hel" then "lo\nx" logs "data hello" and keeps "x" for the next
        // call.
        m_Received.append(reinterpret_cast<const char*>(data), size);
        for (std::size_t end; (end = m_Received.find('\n')) != std::string::npos;) {
            m_Log.Add("data " + m_Received.substr(0, end));
            m_Received.erase(0, end + 1);
        }
    }

  private:
    EventLog& m_Log;
    std::string m_Received;
};

class SslTcpPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The scratch directory and test CA are made once and shared by every test in the suite.
        // The pin is the self-signed certificate's SHA-256 written as 64 hex digits.
        s_Dir = new PeerTest::ScratchDir();
        s_SelfSignedPin = PeerTest::MakeTestCa(*s_Dir);
        ASSERT_EQ(s_SelfSignedPin.size(), 64u);
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }

    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("tls-test");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
    }
    // Only a channel still attached is removed; Disconnect leaves m_Channel null, so this step is
    // skipped after it. Draining before stop lets the removal finish, and the last check fails the
    // test if the engine kept a handle open.
    void TearDown() override {
        if (m_Channel) {
            m_Engine->Remove(m_Channel);
            ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        }
        m_Engine->stop();
        EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*m_Engine));
    }

    // s_server on 127.0.0.1 with one of the test certificates ("" = PSK only).
    std::unique_ptr<PeerProcess> StartServer(const std::string& stem,
                                             const std::vector<std::string>& extra = {}) {
        // Port 0 lets the system pick a free port, which the server reports on its ACCEPT line.
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0"};
        if (stem.empty()) {
            argv.push_back("-nocert");
        } else {
            argv.insert(argv.end(),
                        {"-cert", s_Dir->File(stem + ".pem"), "-key", s_Dir->File(stem + ".key")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto server = std::make_unique<PeerProcess>(argv);
        bool found = false;
        const std::string address = server->WaitForLine("ACCEPT ", &found);
        EXPECT_TRUE(found) << server->Output();
        // Takes the digits after the last colon, so an address ending in ":40123" gives port
        // 40123.
        m_Port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
        return server;
    }

    template <typename... Args>
    void Connect(Args&&... args) {
        ConnectWith(m_Log, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void ConnectWith(EventLog& log, Args&&... args) {
        // Replaces m_Channel, so a previous channel must go through Disconnect first; otherwise it
        // stays in the engine with no reference kept here.
        m_Channel = std::make_shared<TestTlsChannel>(log, std::forward<Args>(args)...);
        m_Engine->Add(m_Channel);
    }
    // Stops and drops the channel.
    void Disconnect() {
        // Draining lets the engine finish removing the channel before the pointer is dropped.
        m_Engine->Remove(m_Channel);
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        m_Channel.reset();
    }

    static PeerTest::ScratchDir* s_Dir;
    static std::string s_SelfSignedPin;
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<TestTlsChannel> m_Channel;
    EventLog m_Log;
    std::uint16_t m_Port = 0;
};

PeerTest::ScratchDir* SslTcpPeerTest::s_Dir = nullptr;
std::string SslTcpPeerTest::s_SelfSignedPin;

TEST_F(SslTcpPeerTest, PeerVerification) {
    enum class Trust { TestCa, Pin, WrongPin, System };
    struct Case {
        const char* name;
        const char* certificate;
        const char* host;
        Trust trust;
        long verifyResult;  // X509_V_OK: the handshake succeeds
    };
    // Each row names the certificate files the server loads, the host the client checks them
    // against, the trust source, and the verify result the channel must report.
    const Case cases[] = {
        {"trusted CA, right name", "server", "localhost", Trust::TestCa, X509_V_OK},
        {"trusted CA, right IP address", "server", "127.0.0.1", Trust::TestCa, X509_V_OK},
        {"self-signed", "self_signed", "localhost", Trust::TestCa, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"wrong name", "wrong_name", "localhost", Trust::TestCa, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong IP address", "wrong_name", "127.0.0.1", Trust::TestCa, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"expired", "expired", "localhost", Trust::TestCa, X509_V_ERR_CERT_HAS_EXPIRED},
        {"unknown CA with the system store", "server", "localhost", Trust::System,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"pinned self-signed", "self_signed", "127.0.0.1", Trust::Pin, X509_V_OK},
        {"other certificate than the pinned one", "server", "localhost", Trust::WrongPin,
         X509_V_ERR_CERT_REJECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        // Each case gets a fresh server and log, so events from an earlier case cannot satisfy a
        // later wait.
        auto server = StartServer(c.certificate);
        // TestCa trusts only the run-time CA file, and Pin accepts the certificate whose digest
        // matches. WrongPin sets a pin of the right length that matches nothing, and System leaves
        // the defaults, so the test CA is unknown.
        TlsPeerVerification trust;
        if (c.trust == Trust::TestCa) {
            trust.caFile = s_Dir->File("ca.pem");
        } else if (c.trust == Trust::Pin) {
            trust.pinnedSha256 = s_SelfSignedPin;
        } else if (c.trust == Trust::WrongPin) {
            trust.pinnedSha256 = std::string(64, 'a');
        }
        SslContext context(TLS_client_method(), trust);
        ConnectWith(log, "Verification", c.host, m_Port, context, false, std::set<std::int32_t>{AF_INET});
        // A successful handshake is further checked by sending a line from the server through the
        // decrypted-data path.
        if (c.verifyResult == X509_V_OK) {
            EXPECT_TRUE(log.WaitFor("handshake")) << testing::PrintToString(log.Events());
            server->Write("hello\n");
            EXPECT_TRUE(log.WaitFor("data hello"));
        } else {
            // Every refused case logs ssl-error 1, so the specific reason is read back from
            // GetVerifyResult.
            EXPECT_TRUE(log.WaitFor("ssl-error 1")) << testing::PrintToString(log.Events());
            EXPECT_FALSE(log.Has("handshake"));
            EXPECT_EQ(m_Channel->GetVerifyResult(), c.verifyResult);
        }
        Disconnect();
    }
}

TEST_F(SslTcpPeerTest, PreSharedKey) {
    // Both sides get the same hex key and identity, and the server runs with -nocert because PSK
    // needs no certificate.
    const std::string key = "00112233445566778899aabbccddeeff";
    auto server = StartServer("", {"-psk", key, "-psk_identity", "kestro-client"});
    Connect("Psk", "127.0.0.1", m_Port, key, "kestro-client", false, std::set<std::int32_t>{AF_INET});
    ASSERT_TRUE(m_Log.WaitFor("handshake")) << testing::PrintToString(m_Log.Events());
    server->Write("over psk\n");
    EXPECT_TRUE(m_Log.WaitFor("data over psk"));
}

TEST_F(SslTcpPeerTest, WrongPreSharedKeyFails) {
    auto server =
        StartServer("", {"-psk", "00112233445566778899aabbccddeeff", "-psk_identity", "kestro-client"});
    Connect("Psk", "127.0.0.1", m_Port, std::string("ffeeddccbbaa99887766554433221100"), "kestro-client",
            false, std::set<std::int32_t>{AF_INET});
    // Any ssl-error code counts here; rfind at position 0 tests only for the prefix.
    ASSERT_TRUE(m_Log.WaitUntil([](const auto& events) {
        for (const auto& e : events) {
            if (e.rfind("ssl-error", 0) == 0) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_FALSE(m_Log.Has("handshake"));
}

TEST_F(SslTcpPeerTest, PlaintextBothWaysAndCloseNotifyIsReportedAsClosure) {
    // -rev answers every line reversed and ends the session with close_notify
    // when it reads "CLOSE".
    auto server = StartServer("server", {"-rev"});
    // Trust comes from the test CA file, and the host localhost must match the name in the server
    // certificate.
    SslContext context(TLS_client_method(), s_Dir->File("ca.pem"));
    Connect("Close", "localhost", m_Port, context, false, std::set<std::int32_t>{AF_INET});
    ASSERT_TRUE(m_Log.WaitFor("handshake"));
    bool sent = false;
    // TrySend and Send run on the engine's thread through RunOnEngine, and sent carries each
    // result back to this thread.
    ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
        const std::string line = "kestro\n";
        sent = m_Channel->TrySend(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    }));
    ASSERT_TRUE(sent);
    // The server reverses each line, so "kestro" comes back as "ortsek".
    ASSERT_TRUE(m_Log.WaitFor("data ortsek")) << testing::PrintToString(m_Log.Events());
    ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
        const std::string line = "CLOSE\n";
        sent = m_Channel->Send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    }));
    ASSERT_TRUE(sent);
    // The peer's close_notify must appear as ssl-error 2, not as a receive error.
    EXPECT_TRUE(m_Log.WaitFor("ssl-error 2")) << testing::PrintToString(m_Log.Events());
}

TEST_F(SslTcpPeerTest, CaFileThatCannotBeLoadedRefusesEveryPeer) {
    auto server = StartServer("server");
    // The CA path does not exist, and the handshake must still be refused with the same ssl-error
    // 1 as an untrusted peer.
    SslContext context(TLS_client_method(), s_Dir->File("missing.pem"));
    Connect("NoCa", "localhost", m_Port, context, false, std::set<std::int32_t>{AF_INET});
    ASSERT_TRUE(m_Log.WaitFor("ssl-error 1"));
    EXPECT_FALSE(m_Log.Has("handshake"));
}

TEST(SslTcpChannelTest, PlaintextBeforeTheHandshakeIsRefused) {
    EventLog log;
    // The channel is never added to an engine, so it never connects, and both send paths must
    // refuse the bytes.
    auto channel = std::make_shared<TestTlsChannel>(log, "Early", "127.0.0.1", 1, false,
                                                    std::set<std::int32_t>{AF_INET});
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_FALSE(channel->TrySend(bytes, sizeof(bytes)));
    EXPECT_FALSE(channel->Send(bytes, sizeof(bytes)));
    EXPECT_FALSE(channel->IsConnected());
}

}  // namespace
