// The control channel against the stand-in streamer (tests/peers/
// streamer_control_peer.py): Python's ssl and protobuf on the far side, with
// classes compiled from our schema at test time.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/base_engine.h"
#include "testing/engine_fixtures.h"
#include "ctrlchanv2/control_requests.h"
#include "ctrlchanv2/ssl_ctrl_chan_v2.h"
#include "network/tests/peer_process.h"

#ifndef KESTRO_PROTOC
// The build can point the tests at another protoc by defining KESTRO_PROTOC; this path is used
// only when it does not.
#define KESTRO_PROTOC "/usr/bin/protoc"
#endif

using PeerTest::EventLog;
using PeerTest::PeerProcess;

namespace {

// Each test owns one engine, at most one channel and one peer process; the scratch directory with
// the test CA, the certificates and the generated Python classes is shared by the whole suite.
class CtrlChanPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Later tests read ca.pem and each certificate stem's .pem and .key from this directory,
        // and the peer is given the same directory so it can import the generated classes.
        s_Dir = new PeerTest::ScratchDir();
        s_SelfSignedPin = PeerTest::MakeTestCa(*s_Dir);
        // 64 characters is the length of a SHA-256 digest written in hex, which is what the pin
        // check later compares against.
        ASSERT_EQ(s_SelfSignedPin.size(), 64u);
        const std::string root = PeerTest::SourceDir() + "/framework/src/common";
        // Generates the Python classes for the control schema into the scratch directory before
        // any test starts a peer that imports them.
        PeerProcess protoc({KESTRO_PROTOC, "-I" + root, "--python_out=" + s_Dir->File(""),
                            "ctrlchanv2/control_proto.proto"});
        protoc.CloseStdin();
        // No such line is expected from protoc, so this call serves only to wait until the process
        // has finished producing its output.
        protoc.WaitForLine("never printed");
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }

    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("ctrl-test");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
    }
    // The channel is removed and the engine drained before the pointer is dropped, so no callback
    // of this fixture still runs on the engine thread; the engine must then report no handle left
    // open.
    void TearDown() override {
        if (m_Channel) {
            m_Engine->Remove(m_Channel);
            ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
            m_Channel.reset();
        }
        m_Engine->stop();
        EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*m_Engine));
    }

    // The peer gets the scratch directory, the certificate and key for `stem`, and optionally the
    // token it must expect in hex; it announces its listening port on a line starting with "port
    // ".
    void StartPeer(const std::string& stem, const std::string& tokenHex = "") {
        std::vector<std::string> argv = {"/usr/bin/python3", PeerTest::PeerScript("streamer_control_peer.py"),
                                         s_Dir->File(""), s_Dir->File(stem + ".pem"), s_Dir->File(stem + ".key")};
        if (!tokenHex.empty()) {
            argv.push_back(tokenHex);
        }
        m_Peer = std::make_unique<PeerProcess>(argv);
        bool found = false;
        const std::string port = m_Peer->WaitForLine("port ", &found);
        ASSERT_TRUE(found) << m_Peer->Output();
        // The text after "port " is parsed as the port number the channel will connect to.
        m_Port = static_cast<std::uint16_t>(std::stoi(port));
    }

    // A peer command, awaited.
    void Command(const std::string& command) {
        // The peer answers each command with "done <command>" once it has acted on it, so later
        // steps see the command's effect.
        m_Peer->Write(command + "\n");
        bool found = false;
        m_Peer->WaitForLine("done " + command, &found);
        ASSERT_TRUE(found) << m_Peer->Output();
    }

    // Each callback turns a channel event into one text line in the log, and the tests match those
    // exact strings.
    CtrlChanV2Callbacks Callbacks() {
        CtrlChanV2Callbacks callbacks;
        callbacks.onNotify = [this](ControlNotification n) {
            m_Log.Add("notify " + std::to_string(static_cast<int>(n)));
        };
        callbacks.onNotifyFileTransfer = [this](const std::vector<std::string>& paths) {
            // Logs the path count and the length of the first path, or 0 when there is none; for
            // example one path of 300 characters gives "filetransfer 1 300".
            m_Log.Add("filetransfer " + std::to_string(paths.size()) + " " +
                      std::to_string(paths.empty() ? 0 : paths[0].size()));
        };
        callbacks.onNotifyChannelDown = [this](const std::vector<std::tuple<StreamType, unsigned>>& list) {
            for (const auto& [type, id] : list) {
                // One log line per entry, so a list of two entries gives two "down" lines.
                m_Log.Add("down " + StreamTypeToString(type) + " " + std::to_string(id));
            }
        };
        callbacks.onNotifyVideoCommand = [this](unsigned output, unsigned bitrate, float rate) {
            // The rate is truncated to an integer, so 60.0 logs as "60".
            m_Log.Add("rates " + std::to_string(output) + " " + std::to_string(bitrate) + " " +
                      std::to_string(static_cast<int>(rate)));
        };
        return callbacks;
    }

    void Connect(std::shared_ptr<SslContext> context, std::string host = "localhost") {
        CtrlChanV2::Options options;
        // The channel reads time only from m_Now, which tests move forward by hand; with a check
        // every 20 ms, a deadline that has passed on this clock fires soon after.
        options.clock = [this] { return m_Now.load(); };
        options.deadlineCheckPeriodMs = 20;
        // "KestroTest" and "1.2.3" are the name and version the first test expects in the frame's
        // sender field.
        m_Channel = std::make_shared<SslCtrlChanV2>(host, m_Port, std::move(context), "1.2.3", "KestroTest",
                                                    Callbacks(), options);
        m_Engine->Add(m_Channel);
    }
    // Verifies the server against the suite's CA with no pin, then waits until both the channel
    // logged notification 8 and the peer printed "connected".
    void ConnectTrusted() {
        auto context = std::make_shared<SslContext>(TLS_client_method(),
                                                    TlsPeerVerification{s_Dir->File("ca.pem"), ""});
        Connect(context);
        ASSERT_TRUE(m_Log.WaitFor("notify 8"));
        // The peer serves the connection (and takes commands for it) from here.
        bool found = false;
        m_Peer->WaitForLine("connected", &found);
        ASSERT_TRUE(found) << m_Peer->Output();
    }

    // Sends a version request; the handler and the failure land in the log.
    // The channel takes requests once the engine started it.
    void SendVersion() {
        // The engine starts the channel asynchronously after Add, so this polls once a
        // millisecond, for about two seconds at most, until the state leaves Stopped.
        for (int i = 0; i < 2000 && m_Channel->getChannelState() == Channel::State::Stopped; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto message = m_Channel->CreateMessage();
        FillVersionQuery(*message->mutable_request());
        auto task = std::make_unique<VersionControlTask>(
            std::move(message),
            [this](const StreamerVersion& v) { m_Log.Add("version " + std::to_string(FoldedStreamerVersion(v))); },
            [this](std::int32_t code) { m_Log.Add("failed " + std::to_string(code)); });
        ASSERT_TRUE(m_Channel->SendTask(std::move(task)));
    }

    // The table belongs to the engine thread: read it there.
    std::size_t PendingOnEngine() {
        // The promise sits in a shared pointer so the engine callback can still set it after this
        // function has given up waiting.
        auto count = std::make_shared<std::promise<std::size_t>>();
        std::future<std::size_t> result = count->get_future();
        m_Engine->CallCb(m_Channel, [this, count] { count->set_value(m_Channel->Dispatcher().PendingCount()); });
        if (result.wait_for(PeerTest::kPeerLimit) != std::future_status::ready) {
            // Any value other than 0 makes the callers' checks fail, so a timeout shows up as a
            // failure rather than as an empty table.
            return 999;
        }
        return result.get();
    }

    // Counts exact matches only, which lets the tests check that an event was raised exactly once.
    std::size_t Count(const std::string& event) {
        std::size_t n = 0;
        for (const auto& e : m_Log.Events()) {
            n += e == event ? 1 : 0;
        }
        return n;
    }

    static PeerTest::ScratchDir* s_Dir;
    static std::string s_SelfSignedPin;
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<SslCtrlChanV2> m_Channel;
    std::unique_ptr<PeerProcess> m_Peer;
    EventLog m_Log;
    // Atomic because the engine thread reads it through the clock callback while the test thread
    // advances it.
    std::atomic<std::int64_t> m_Now{1000};
    std::uint16_t m_Port = 0;
};

PeerTest::ScratchDir* CtrlChanPeerTest::s_Dir = nullptr;
std::string CtrlChanPeerTest::s_SelfSignedPin;

TEST_F(CtrlChanPeerTest, FirstFrameCarriesHeaderSenderRecipientAndId) {
    StartPeer("server");
    ConnectTrusted();
    // Connected (1) is raised before the handshake notification (8).
    const auto events = m_Log.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "notify 1");
    EXPECT_EQ(events[1], "notify 8");

    // The id is read before SendVersion, so it is the id the version task takes and the one the
    // peer must see in the frame.
    const std::uint64_t id = ControlTask::PeekNextId();
    SendVersion();
    bool found = false;
    const std::string frame = m_Peer->WaitForLine("frame ", &found);
    ASSERT_TRUE(found) << m_Peer->Output();
    EXPECT_NE(frame.find("magic=0001"), std::string::npos) << frame;
    EXPECT_NE(frame.find("id=" + std::to_string(id) + " "), std::string::npos) << frame;
    EXPECT_NE(frame.find("kind=state.version"), std::string::npos) << frame;
    EXPECT_NE(frame.find("sender=2/KestroTest/1.2.3"), std::string::npos) << frame;
    EXPECT_NE(frame.find("recipient=1/Quendor"), std::string::npos) << frame;
    EXPECT_TRUE(m_Log.WaitFor("version 4020100"));
}

TEST_F(CtrlChanPeerTest, LongTokenArrivesWhole) {
    const std::string token(2000, 'T');
    std::string hex;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // Each 'T' is written as its hex pair, so the peer receives 4000 hex digits and compares
        // them byte by byte with the token the channel sends.
        hex += "54";  // 'T'
    }
    StartPeer("server", hex);
    ConnectTrusted();
    AuthenticationRequest values;
    values.permissions = 510;
    values.token.assign(token.begin(), token.end());
    auto message = m_Channel->CreateMessage();
    FillAuthentication(*message->mutable_request(), values);
    auto task = std::make_unique<AuthControlTask>(
        std::move(message), [this](const AuthenticationResult& r) { m_Log.Add(r.authenticated ? "auth ok" : "auth no"); },
        [this](std::int32_t code) { m_Log.Add("failed " + std::to_string(code)); });
    ASSERT_TRUE(m_Channel->SendTask(std::move(task)));
    bool found = false;
    const std::string auth = m_Peer->WaitForLine("auth ", &found);
    ASSERT_TRUE(found) << m_Peer->Output();
    // The peer echoes the permissions and the token length, and token_ok=1 says the received token
    // equals the one it was given.
    EXPECT_EQ(auth, "permissions=510 token_len=2000 token_ok=1");
    EXPECT_TRUE(m_Log.WaitFor("auth ok"));
}

TEST_F(CtrlChanPeerTest, SplitAndCoalescedFramesAroundAVersionReply) {
    // Each write mode gets its own peer and channel; the channel is removed and reset at the end
    // of each pass, so TearDown finds none left.
    for (const char* writes : {"bytes", "coalesce"}) {
        SCOPED_TRACE(writes);
        m_Log.Clear();
        StartPeer("server");
        // Both commands are issued before the channel connects, so they apply to the peer's writes
        // for this whole connection.
        Command(std::string("writes ") + writes);
        Command("burst on");
        ConnectTrusted();
        SendVersion();
        ASSERT_TRUE(m_Log.WaitFor("version 4020100"));
        // A ping answer keeps flowing afterwards: the stream is still in step.
        SendVersion();
        ASSERT_TRUE(m_Log.WaitUntil([](const std::vector<std::string>& events) {
            int n = 0;
            for (const auto& e : events) {
                n += e == "version 4020100" ? 1 : 0;
            }
            return n == 2;
        }));
        EXPECT_FALSE(m_Log.Has("notify 9"));
        EXPECT_FALSE(m_Log.Has("notify 7"));
        m_Engine->Remove(m_Channel);
        ASSERT_TRUE(m_Log.WaitFor("notify 13"));
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        // The pass expects exactly one body the dispatcher refused, and the stream to stay usable
        // without notification 9 or 7.
        EXPECT_EQ(m_Channel->Dispatcher().BadBodyCount(), 1u);
        m_Channel.reset();
    }
}

TEST_F(CtrlChanPeerTest, ErrorReplyAndSilenceFailTheRequester) {
    struct Case {
        const char* mode;
        std::int32_t code;
    };
    // An error reply must fail the request with kControlTaskRejected; a missing reply must fail it
    // with kControlTaskChannelGone once the reply deadline passes.
    for (const Case& c : {Case{"error", kControlTaskRejected}, Case{"silent", kControlTaskChannelGone}}) {
        SCOPED_TRACE(c.mode);
        m_Log.Clear();
        StartPeer("server");
        Command(std::string("reply ") + c.mode);
        ConnectTrusted();
        SendVersion();
        bool found = false;
        m_Peer->WaitForLine("frame ", &found);
        ASSERT_TRUE(found);
        // With no reply, the request must still be waiting until the channel's clock is moved
        // forward by the full reply deadline.
        if (std::string(c.mode) == "silent") {
            EXPECT_FALSE(m_Log.Has("failed " + std::to_string(c.code)));
            m_Now += CtrlChanV2::kReplyDeadlineMs;
        }
        ASSERT_TRUE(m_Log.WaitFor("failed " + std::to_string(c.code)));
        // After the failure the request must be gone from the dispatcher's table and must have
        // been failed only once.
        EXPECT_EQ(PendingOnEngine(), 0u);
        EXPECT_EQ(Count("failed " + std::to_string(c.code)), 1u);
        m_Engine->Remove(m_Channel);
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        m_Channel.reset();
    }
}

// The peer never replies, so removing the channel is the only thing that can end the waiting
// request, and that must happen exactly once.
TEST_F(CtrlChanPeerTest, StopFailsEveryWaitingRequestOnce) {
    StartPeer("server");
    Command("reply silent");
    ConnectTrusted();
    SendVersion();
    bool found = false;
    m_Peer->WaitForLine("frame ", &found);
    ASSERT_TRUE(found);
    m_Engine->Remove(m_Channel);
    ASSERT_TRUE(m_Log.WaitFor("notify 13"));
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    EXPECT_EQ(Count("failed " + std::to_string(kControlTaskChannelGone)), 1u);
}

TEST_F(CtrlChanPeerTest, BrokenStreamsAreReportedOnce) {
    // Both ways of breaking the stream must raise notification 9 exactly once and never
    // notification 7, even after the channel is removed.
    for (const char* command : {"close midframe", "send badmagic"}) {
        SCOPED_TRACE(command);
        m_Log.Clear();
        StartPeer("server");
        ConnectTrusted();
        Command(command);
        ASSERT_TRUE(m_Log.WaitFor("notify 9"));
        m_Engine->Remove(m_Channel);
        ASSERT_TRUE(m_Log.WaitFor("notify 13"));
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        EXPECT_EQ(Count("notify 9"), 1u);
        EXPECT_EQ(Count("notify 7"), 0u);
        m_Channel.reset();
    }
}

TEST_F(CtrlChanPeerTest, NotificationsAndTheLargestFrameArrive) {
    StartPeer("server");
    ConnectTrusted();
    // The garbage frame comes first, so the notifications that follow show that the channel
    // carried on past it.
    Command("send garbage");
    Command("send largest");
    bool largest = false;
    // The peer prints the length of the path it put in its largest frame, and the filetransfer log
    // line must report the same length.
    const std::string pathLength = m_Peer->WaitForLine("largest path_len=", &largest);
    ASSERT_TRUE(largest);
    Command("send notify CHANNEL_DOWN");
    Command("send videocommand 1 8000000 60");
    Command("send notify POWEROFF");
    EXPECT_TRUE(m_Log.WaitFor("filetransfer 1 " + pathLength));
    EXPECT_TRUE(m_Log.WaitFor("down VIDEO 42"));
    EXPECT_TRUE(m_Log.WaitFor("rates 1 8000000 60"));
    EXPECT_TRUE(m_Log.WaitFor("notify 5"));
    // After POWEROFF the connection's end is expected, not an error.
    Command("close midframe");
    bool found = false;
    m_Peer->WaitForLine("closed ", &found);
    m_Engine->Remove(m_Channel);
    ASSERT_TRUE(m_Log.WaitFor("notify 13"));
    EXPECT_FALSE(m_Log.Has("notify 9"));
}

TEST_F(CtrlChanPeerTest, LargeRequestArrivesWholeAndTooLargeIsRefusedAtOnce) {
    StartPeer("server");
    ConnectTrusted();
    // 60000 bytes of EDID must travel whole, while 70000 bytes must be refused by SendTask itself.
    for (std::size_t edid : {std::size_t{60000}, std::size_t{70000}}) {
        auto message = m_Channel->CreateMessage();
        Settings::ScreenConfiguration configuration;
        configuration.width = 1920;
        configuration.height = 1080;
        configuration.rate = 60.0f;
        ASSERT_TRUE(FillDisplayConfig(*message->mutable_request(), 0, std::vector<std::uint8_t>(edid, 0xAB),
                                      configuration));
        bool failed = false;
        auto task = std::make_unique<DisplayConfigControlTask>(
            std::move(message), [this](const DisplayConfigResult&) { m_Log.Add("display"); },
            [&failed](std::int32_t) { failed = true; });
        const bool sent = m_Channel->SendTask(std::move(task));
        if (edid == 60000) {
            EXPECT_TRUE(sent);
            bool found = false;
            EXPECT_EQ(m_Peer->WaitForLine("display ", &found), "edid_len=60000");
            EXPECT_TRUE(m_Log.WaitFor("display"));
        } else {
            // Refused before queueing; no handler runs, the caller reports it.
            EXPECT_FALSE(sent);
            EXPECT_FALSE(failed);
        }
    }
}

TEST_F(CtrlChanPeerTest, StreamerTrust) {
    enum class Trust { Ca, Pin, WrongPin };
    struct Case {
        const char* cert;
        Trust trust;
        bool accepted;
    };
    // Only the CA-signed server certificate checked against the CA, and the self-signed one
    // checked against its own pin, may be accepted.
    const Case cases[] = {
        {"server", Trust::Ca, true},         {"self_signed", Trust::Pin, true},
        {"wrong_name", Trust::Ca, false},    {"self_signed", Trust::Ca, false},
        {"expired", Trust::Ca, false},       {"server", Trust::WrongPin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        m_Log.Clear();
        StartPeer(c.cert);
        TlsPeerVerification verification;
        if (c.trust == Trust::Ca) {
            verification.caFile = s_Dir->File("ca.pem");
        } else if (c.trust == Trust::Pin) {
            // The pin MakeTestCa returned for the self-signed certificate.
            verification.pinnedSha256 = s_SelfSignedPin;
        } else {
            verification.pinnedSha256 = std::string(64, '0');
        }
        Connect(std::make_shared<SslContext>(TLS_client_method(), verification));
        // A request is queued at once: it must never reach a refused peer.
        SendVersion();
        if (c.accepted) {
            EXPECT_TRUE(m_Log.WaitFor("notify 8"));
            EXPECT_TRUE(m_Log.WaitFor("version 4020100"));
        } else {
            EXPECT_TRUE(m_Log.WaitFor("notify 7"));
            bool found = false;
            // The peer's close report must show that no bytes were received, so the version
            // request queued before the handshake was never written to it.
            EXPECT_EQ(m_Peer->WaitForLine("closed ", &found), "bytes=0") << m_Peer->Output();
            EXPECT_FALSE(m_Log.Has("notify 8"));
        }
        m_Engine->Remove(m_Channel);
        ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
        m_Channel.reset();
        // Ending the peer here lets the next case start a fresh one with its own certificate.
        m_Peer.reset();
    }
}

}  // namespace
