// A whole control session of the manager against the stand-in streamer:
// version, authentication, encryption, a file-transfer registration and the
// stop, on the real TLS channel and engine. Its log must hold no secret.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/base_engine.h"
#include "ctrlchan_manager/ctrl_chan_v2_manager.h"
#include "events/event_loop_abstract.h"
#include "events/kestro_event.h"
#include "testing/log_capture.h"
#include "network/tests/peer_process.h"

#ifndef KESTRO_PROTOC
// This protoc path is used only when the build does not define KESTRO_PROTOC.
#define KESTRO_PROTOC "/usr/bin/protoc"
#endif

namespace {

// Delivers every event at once on the posting thread; the test waits for
// what it needs.
class RecordingLoop : public EventLoopAbstract {
  public:
    RecordingLoop() {
        // The handler runs on whatever thread posts the event; it appends under the mutex and
        // wakes every waiter.
        RegisterEventHandler([this](const KestroEvent& event) {
            std::lock_guard lock(m_Mutex);
            m_Events.push_back(event);
            m_Changed.notify_all();
        });
    }
    // Tasks run inline on the calling thread instead of being queued.
    bool PostTask(LoopTaskFn task) override {
        RunTask(task);
        return true;
    }
    // SetTimer discards its callback and returns -1, and KillTimer reports 0, so no timer ever
    // fires in this loop.
    int64_t SetTimer(TimerCallbackFn, int64_t, bool) override { return -1; }
    int KillTimer(int64_t) override { return 0; }

    template <typename T>
    std::optional<T> WaitFor(const std::function<bool(const T&)>& match = {}) {
        std::unique_lock lock(m_Mutex);
        std::optional<T> found;
        m_Changed.wait_for(lock, PeerTest::kPeerLimit, [&] {
            for (const auto& event : m_Events) {
                VisitKestroEvent(
                    [&](const auto& e) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, T>) {
                            if (!found && (!match || match(e))) {
                                found = e;
                            }
                        }
                    },
                    event);
            }
            return found.has_value();
        });
        return found;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<KestroEvent> m_Events;
};

std::string Hex(const std::string& text) {
    // Each byte becomes two lowercase digits, high nibble first; for example 'A' (0x41) becomes
    // "41".
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

TEST(CtrlChanV2ManagerPeer, AWholeSessionLogsNoSecret) {
    PeerTest::ScratchDir dir;
    // The peer reads server.pem and server.key from this scratch directory, so the test CA must be
    // created before the peer starts.
    ASSERT_EQ(PeerTest::MakeTestCa(dir).size(), 64u);
    const std::string root = PeerTest::SourceDir() + "/framework/src/common";
    {
        // Generates Python bindings for the control proto into the scratch directory for the peer
        // script. Waiting for a line that never comes holds the block until protoc's output ends
        // or the wait gives up.
        PeerTest::PeerProcess protoc(
            {KESTRO_PROTOC, "-I" + root, "--python_out=" + dir.File(""), "ctrlchanv2/control_proto.proto"});
        protoc.CloseStdin();
        protoc.WaitForLine("never printed");
    }
    // The secrets have known values so the captured log can be searched for each one afterwards.
    const std::string token = "vm-token-SECRET-4f1c9a";
    const std::string password = "sftp-password-SECRET-77";
    const std::vector<std::uint8_t> key(32, 'Q');
    PeerTest::PeerProcess peer({"/usr/bin/python3", PeerTest::PeerScript("streamer_control_peer.py"), dir.File(""),
                                dir.File("server.pem"), dir.File("server.key"), Hex(token)});
    bool found = false;
    const std::string port = peer.WaitForLine("port ", &found);
    ASSERT_TRUE(found) << peer.Output();
    // The password reaches the peer over stdin, so it never appears on a command line; "done
    // password" confirms the peer has taken it.
    peer.Write("password " + password + "\n");
    peer.WaitForLine("done password", &found);

    auto engine = std::make_shared<BaseEngine>("ctrl-peer");
    engine->start();
    auto loop = std::make_shared<RecordingLoop>();
    // The offset is chosen so that kBasePort plus the offset equals the port the peer printed;
    // ca.pem is the trust anchor for the TLS channel.
    CtrlChanV2Config config{"localhost", std::stoi(port) - QOZ::CtrlChanV2Manager::kBasePort, "1.0", "KestroTest",
                            {dir.File("ca.pem"), ""}};
    // An empty weak_ptr means no metric sink is attached; 1 is the client id that appears in the
    // expected log line.
    auto manager = std::make_shared<QOZ::CtrlChanV2Manager>(config, loop, std::weak_ptr<QOZ::CtrlChanV2MetricSink>(),
                                                            engine, 1);

    const std::string log = KestroTest::CaptureLog([&] {
        ASSERT_EQ(manager->Start(), 0);
        // The test waits for notification 1 after Start before calling OnChannelStarted; after
        // Stop it waits for notification 13 before calling OnChannelStopped.
        ASSERT_TRUE(loop->WaitFor<KestroCtrlChanV2NotifyEvent>([](const auto& e) { return e.notification == 1; }));
        manager->OnChannelStarted();

        ASSERT_EQ(manager->GetVersion(), 0);
        const auto version = loop->WaitFor<KestroCtrlChanV2VersionEvent>();
        ASSERT_TRUE(version);
        EXPECT_EQ(version->version, 4020100u);

        ASSERT_EQ(manager->Authenticate(false, 510, QOZ::SecretBytes(std::vector<std::uint8_t>(token.begin(), token.end())),
                                        "session", "connection", "client"),
                  0);
        const auto auth = loop->WaitFor<KestroCtrlChanV2AuthEvent>();
        ASSERT_TRUE(auth);
        EXPECT_TRUE(auth->authenticated);
        // The fields of the auth event are passed straight back, so the manager uses exactly the
        // capabilities the peer granted.
        manager->SetAuthenticationResult(auth->streamingToken, auth->capabilitiesPresent, auth->tlsOnStreaming,
                                         auth->secondCapability, auth->multiscreen, auth->transports);

        ASSERT_EQ(manager->Encrypt({key, 32, 12, 16}), 0);
        ASSERT_TRUE(loop->WaitFor<KestroCtrlChanV2EncryptEvent>());

        ControlSession session;
        session.fileTransfer.present = true;
        session.fileTransfer.protocolType = ProtocolType::SFTP;
        // The granted reply carries the SFTP password the peer got over stdin, which is why it
        // must equal password.
        ASSERT_EQ(manager->RegisterStreaming(session, StreamType::FILETRANSFER, 0, {}), 0);
        const auto registered = loop->WaitFor<KestroCtrlChanV2RegisteredEvent>();
        ASSERT_TRUE(registered);
        EXPECT_TRUE(registered->session.fileTransfer.granted);
        EXPECT_EQ(registered->session.fileTransfer.password.Reveal(), password);

        ASSERT_EQ(manager->Stop(), 0);
        ASSERT_TRUE(loop->WaitFor<KestroCtrlChanV2NotifyEvent>([](const auto& e) { return e.notification == 13; }));
        manager->OnChannelStopped();
    });
    // token_len=22 is the length of "vm-token-SECRET-4f1c9a": 9 + 7 + 6 characters.
    EXPECT_TRUE(peer.WaitForLine("auth ", &found) == "permissions=510 token_len=22 token_ok=1") << peer.Output();
    EXPECT_NE(peer.WaitForLine("encryption ", &found), "");

    EXPECT_TRUE(KestroTest::Contains(log, "Authenticate client 1 with permissions"));
    // Along with the three inputs, the log must not contain the streaming token the peer hands out
    // or a run of 32 'K' bytes.
    for (const std::string& secret :
         {token, password, std::string(key.begin(), key.end()), std::string("streaming-token-from-peer"),
          std::string(32, 'K')}) {
        EXPECT_FALSE(KestroTest::Contains(log, secret)) << secret;
    }
    manager.reset();
    engine->stop();
}

}  // namespace
