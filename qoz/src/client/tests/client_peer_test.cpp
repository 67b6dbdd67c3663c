// The client against the stand-in streamer over TLS, trusted through the
// environment: version, authentication with the VM token, encryption,
// every registration, fake transports, ready, stop. And a streamer whose
// certificate does not match the pin: nothing is sent, restarts, give-up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/tests/client_fixture.h"
#include "core/base_engine.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

#ifndef KESTRO_PROTOC
// Protobuf compiler that StartPeer uses when the build does not define KESTRO_PROTOC. It writes
// Python output for control_proto.proto into the temporary directory, and the peer script is then
// given that directory.
#define KESTRO_PROTOC "/usr/bin/protoc"
#endif

namespace ClientTest {
namespace {

// Encodes each byte as two lowercase hex digits, high nibble first, so the result is twice as long
// as the input. For example, the byte 0x3C becomes "3c", and the 15-byte VM token becomes 30
// characters.
std::string Hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Reading the bytes as unsigned char keeps those at or above 0x80 in 0..255, so the shift
    // gives an index from 0 to 15 rather than a negative one.
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

class ClientPeerTest : public ClientFixture {
  protected:
    void StartPeer() {
        fingerprint = KestroTest::MakeTestCa(dir);
        ASSERT_EQ(fingerprint.size(), 64u);
        const std::string root = KestroTest::SourceDir() + "/framework/src/common";
        {
            // The block ends protoc's lifetime before the peer starts. Waiting for a line protoc
            // never prints keeps WaitForLine running until it stops waiting.
            KestroTest::PeerProcess protoc(
                {KESTRO_PROTOC, "-I" + root, "--python_out=" + dir.File(""), "ctrlchanv2/control_proto.proto"});
            protoc.CloseStdin();
            protoc.WaitForLine("never printed");
        }
        peer = std::make_unique<KestroTest::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", KestroTest::PeerScript("streamer_control_peer.py"), dir.File(""),
            dir.File("server.pem"), dir.File("server.key"), Hex("vm-token-secret")});
        bool found = false;
        // WaitForLine returns the rest of the line after the prefix, so a line "port N" yields N.
        // The found flag tells whether such a line came.
        port = std::stoi(peer->WaitForLine("port ", &found));
        ASSERT_TRUE(found) << peer->Output();
        // The SFTP password reaches the peer on its stdin, and the wait for "done password" puts
        // it before the client connects. The first test later checks that this password never
        // reaches the log.
        peer->Write("password sftp-SECRET-pw\n");
        peer->WaitForLine("done password", &found);
    }

    // The real TLS channel on a real engine; the rest as in the unit tests.
    int MakeReal(QOZ::Client::Config config) {
        // Builds the client against the peer in a fixed order: engine started, Init, Start, then
        // the VM-proxy-up report. Start's result is returned.
        realEngine = std::make_shared<BaseEngine>("ctrl-peer");
        realEngine->start();
        config.host = "localhost";
        // The client takes its port as an offset from kBasePort, so a peer listening on kBasePort
        // + 5 gives portOffset 5.
        config.portOffset = static_cast<std::uint16_t>(port - QOZ::CtrlChanV2Manager::kBasePort);
        config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
        QOZ::Client::Dependencies deps;
        deps.eventLoop = loop;
        deps.display = display;
        deps.ctrlEngine = realEngine;
        deps.managers = factory;
        deps.vmProxyFactory = [this](const QOZ::Client::Config&, const QOZ::SessionTrust&) { return vmProxy; };
        // An absent name gives nullptr, and the returned pointers point into env's strings.
        deps.environment = [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        client = std::make_shared<QOZ::Client>(config, deps, 7);
        factory->loop = loop;
        factory->client = client;
        client->Init();
        const int result = client->Start();
        vmProxy->stopped = false;
        client->OnVmProxyUpAndRunning(true);
        return result;
    }

    // Runs the loop (the main thread's part) until `done` or the await limit.
    template <typename F>
    bool PumpUntil(F done) {
        // Each round runs pending loop work, checks done, then sleeps 2 ms; work posted to the
        // loop runs only inside these RunPending calls. Returns false once the await limit passes.
        const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            loop->RunPending();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void TearDown() override {
        // The client is released before the engine stops; realEngine stays null if a test ends
        // before MakeReal.
        client.reset();
        if (realEngine) {
            realEngine->stop();
        }
    }

    KestroTest::TempDir dir;
    std::string fingerprint;
    std::unique_ptr<KestroTest::PeerProcess> peer;
    int port = 0;
    std::shared_ptr<BaseEngine> realEngine;
};

TEST_F(ClientPeerTest, ComesUpOverTlsAndLogsNoSecret) {
    StartPeer();
    env = {{"KESTRO_STREAMER_CA_FILE", dir.File("ca.pem")}};
    std::string log;
    {
        KestroTest::ConsoleLog capture;
        ASSERT_EQ(MakeReal({}), 0);
        if (!PumpUntil([&] { return client->GetClientState() == QOZ::ClientState::ClientReady; })) {
            log = capture.take();
            FAIL() << QOZ::ClientStateName(client->GetClientState()) << "\n" << peer->Output() << "\n" << log;
        }
        EXPECT_EQ(Posted<KestroClientStartedEvent>().size(), 1u);
        EXPECT_EQ(factory->made.size(), 7u);
        ASSERT_EQ(client->Stop(0), 0);
        ASSERT_TRUE(PumpUntil([&] { return !Posted<KestroClientStoppedEvent>().empty(); })) << peer->Output();
        log = capture.take();
    }
    bool found = false;
    EXPECT_EQ(peer->WaitForLine("auth ", &found), "permissions=510 token_len=15 token_ok=1") << peer->Output();
    EXPECT_EQ(peer->WaitForLine("encryption ", &found), "key_len=32 nonce=12 tag=16") << peer->Output();
    // The media managers got the streaming token and a cipher factory.
    ASSERT_FALSE(factory->requests.empty());
    EXPECT_FALSE(factory->requests[0].streamingToken.empty());
    EXPECT_TRUE(factory->requests[0].cipherFactory);
    EXPECT_EQ(factory->requests[0].trust.caFile, dir.File("ca.pem"));
    // Each of four secrets, among them a 32-byte run of 'K', must be absent from everything logged
    // between MakeReal and the stop.
    for (const std::string& secret : {std::string("vm-token-secret"), std::string("streaming-token-from-peer"),
                                      std::string("sftp-SECRET-pw"), std::string(32, 'K')}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(ClientPeerTest, WrongPinSendsNothingRestartsThenGivesUp) {
    StartPeer();
    env = {{"KESTRO_STREAMER_CERT_SHA256", std::string(64, '0')}};
    ASSERT_EQ(MakeReal({}), 0);
    // Each round waits for restart count i, then advances the loop's clock by the longest restart
    // delay so the next restart timer is due. After kMaxCtrlChanRestarts rounds the client gives
    // up.
    for (std::uint32_t i = 1; i <= QOZ::Client::kMaxCtrlChanRestarts; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(PumpUntil([&] { return client->GetCtrlChanRestartCount() == i; }))
            << QOZ::ClientStateName(client->GetClientState()) << "\n" << peer->Output();
        loop->AdvanceBy(QOZ::Client::kMaxRestartDelayMs);
    }
    ASSERT_TRUE(PumpUntil([&] { return !Posted<KestroClientStoppedEvent>().empty(); })) << peer->Output();
    EXPECT_EQ(Posted<KestroClientStoppedEvent>()[0].reason, RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN);
    EXPECT_EQ(peer->Output().find("frame "), std::string::npos) << peer->Output();
    // The first "closed bytes=0" must sit where the first "closed bytes=" does. This holds when
    // the first reported close carried no bytes, and also when no close line appears, since both
    // finds then give npos.
    EXPECT_EQ(peer->Output().find("closed bytes=0"), peer->Output().find("closed bytes="));
}

}  // namespace
}  // namespace ClientTest
