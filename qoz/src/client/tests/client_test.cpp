/*
 * Drives a streaming client through its whole life on fakes from ClientFixture: connecting the
 * control channel, the version check, authentication, optional encryption and VR set-up, display
 * configuration, per-stream session registration, transport start-up and readiness. Each test
 * builds a fresh client with Make, optionally from a Config. It then plays the streamer's side by
 * hand through helpers such as Connect, Version, Auth, AnswerDisplayConfigs, Reply and GrantAll.
 * It checks the requests counted on the fake channel, the events posted to the fixture, and the
 * client's state and stop reason. Time moves only when a test advances the fake loop, so restart,
 * connect and statistics timers are checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "client/tests/client_fixture.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ClientTest {
namespace {

using QOZ::ClientState;
using QOZ::RendererState;

// Gives every test below the fixture's fakes, event log and helpers, and adds nothing of its own.
class ClientRoadTest : public ClientFixture {};

TEST(ClientStateNames, KnownAndUnknown) {
    EXPECT_STREQ(QOZ::ClientStateName(ClientState::ClientReady), "ClientReady");
    EXPECT_STREQ(QOZ::ClientStateName(ClientState::WaitingVmShutdownOrReboot), "WaitingVmShutdownOrReboot");
    EXPECT_STREQ(QOZ::ClientStateName(static_cast<ClientState>(13)), "???");
}

// Speed puts video on UDP. Reliability moves video, audio out and input to TCP, while microphone
// audio stays on UDP. Manual uses the same video and input transports as Speed. In Speed, file
// transfer is the only optional stream.
TEST(StreamingConfigTest, Profiles) {
    const auto speed = QOZ::GetStreamingConfigFromProfile(QOZ::StreamingProfile::Speed);
    const auto reliable = QOZ::GetStreamingConfigFromProfile(QOZ::StreamingProfile::Reliability);
    const auto manual = QOZ::GetStreamingConfigFromProfile(QOZ::StreamingProfile::Manual);
    EXPECT_EQ(speed.video, ChannelType::UDP);
    EXPECT_EQ(speed.cursor, ChannelType::TCP);
    EXPECT_EQ(reliable.video, ChannelType::TCP);
    EXPECT_EQ(reliable.audioOut, ChannelType::TCP);
    EXPECT_EQ(reliable.input, ChannelType::TCP);
    EXPECT_EQ(reliable.audioIn, ChannelType::UDP);
    EXPECT_EQ(manual.video, speed.video);
    EXPECT_EQ(manual.input, speed.input);
    EXPECT_EQ(speed.optionalStreams, std::set<StreamType>{StreamType::FILETRANSFER});
}

// The whole road on fakes: version, authentication, registrations, the
// mandatory transports one at a time, then ready, exactly once.
TEST_F(ClientRoadTest, ComesUpWithoutVmProxy) {
    // A result of 0 from Make leaves the client waiting on its control channel, which is opened on
    // exactly one port.
    ASSERT_EQ(Make(), 0);
    EXPECT_EQ(client->GetClientState(), ClientState::CtrlChanStarting);
    ASSERT_EQ(ports, (std::vector<std::uint16_t>{7011}));
    Connect();
    EXPECT_EQ(channel->Count(Kind::kState), 1u);  // the version request
    // Version 2.0.0 is accepted, so the client sends authentication next.
    Version(2, 0, 0);
    ASSERT_EQ(channel->Count(Kind::kAuthentication), 1u);
    const auto& auth = channel->Last(Kind::kAuthentication).request().authentication();
    EXPECT_EQ(auth.permissions(), 0x1FEu);
    EXPECT_TRUE(auth.token().empty());  // no VM proxy session, no token
    // Authentication is granted without encryption, so there is no encryption request and no
    // crypto factory. Display configuration is asked for before any stream is registered.
    Auth(true, false);
    EXPECT_EQ(channel->Count(Kind::kEncryption), 0u);
    EXPECT_EQ(client->GetCryptoFactory(), nullptr);
    EXPECT_EQ(channel->Count(Kind::kDisplayConfig), 1u);
    EXPECT_EQ(Registrations(), 0u);
    AnswerDisplayConfigs();
    // Video, cursor, input, audio out, gamepad, clipboard, file transfer:
    // the microphone is not enabled.
    EXPECT_EQ(Registrations(), 7u);

    // Video and input are kept from reporting started on their own, so the test sets the order:
    // input starts only once video reports started, and cursor waits until input has.
    factory->manualStart = {StreamType::VIDEO, StreamType::INPUT};
    GrantAll();
    ASSERT_EQ(factory->made.size(), 7u);
    // Only video is starting; input waits for it.
    EXPECT_EQ(M(StreamType::VIDEO, 0)->starts, 1);
    EXPECT_EQ(M(StreamType::INPUT, 0)->starts, 0);
    M(StreamType::VIDEO, 0)->ReportStarted();
    EXPECT_EQ(M(StreamType::INPUT, 0)->starts, 1);
    EXPECT_EQ(M(StreamType::CURSOR, 0)->starts, 0);
    // No started event is posted while a mandatory stream is still starting.
    EXPECT_TRUE(Posted<KestroClientStartedEvent>().empty());
    M(StreamType::INPUT, 0)->ReportStarted();
    // The started event goes through the loop, so pending tasks must run before it can be seen.
    // File transfer starts only after the client is ready.
    loop->RunPending();
    EXPECT_EQ(client->GetClientState(), ClientState::ClientReady);
    EXPECT_EQ(Posted<KestroClientStartedEvent>().size(), 1u);
    EXPECT_EQ(M(StreamType::FILETRANSFER, 0)->starts, 1);
    // Renderer states of the road, in order.
    const auto states = RendererStates();
    const std::vector<RendererState> expected{
        RendererState::ConnectingCtrlChan, RendererState::CtrlChanConnected, RendererState::CheckingVersion,
        RendererState::VersionChecked,     RendererState::Authenticating,    RendererState::Authenticated,
        RendererState::EncryptionSetup,    RendererState::RegisteringStreamingSessions,
        RendererState::StreamingSessionsRegistered, RendererState::ConnectingVideoChannel,
        RendererState::ConnectingInputChannel, RendererState::ConnectingCursorChannel,
        RendererState::ConnectingAudioOutChannel, RendererState::ConnectingGamepadChannel,
        RendererState::ConnectingClipboardChannel};
    EXPECT_EQ(states, expected);
    // A late start report changes nothing.
    client->OnStreamingChannelStarted(StreamType::FILETRANSFER);
    EXPECT_EQ(Posted<KestroClientStartedEvent>().size(), 1u);
}

// Versions are compared major first, then minor, then patch. So 1.100.0 is still refused even
// though its minor part is larger than that of 2.0.0. 2.1.0 is the first case that also turns on
// display management.
TEST_F(ClientRoadTest, VersionsAreComparedPartByPart) {
    struct Case {
        std::uint32_t major, minor, patch;
        bool accepted;
        bool displayManagement;
    };
    const Case cases[] = {{1, 99, 99, false, false}, {1, 100, 0, false, false}, {2, 0, 0, true, false},
                          {2, 1, 0, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.patch);
        // The event log is cleared for each case, so events posted by earlier clients are not
        // counted.
        events.clear();
        ASSERT_EQ(Make(), 0);
        Connect();
        Version(c.major, c.minor, c.patch);
        EXPECT_EQ(channel->Count(Kind::kAuthentication), c.accepted ? 1u : 0u);
        EXPECT_EQ(client->GetClientState() == ClientState::Stopping, !c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(client->GetStopReason(), CTRLCHAN_VERSION_TOO_OLD);
        }
        EXPECT_EQ(client->IsDisplayManagementSupported(), c.displayManagement);
    }
}

// A refused authentication stops the client with its own reason before any registration is sent.
TEST_F(ClientRoadTest, RefusedAuthenticationStops) {
    ASSERT_EQ(Make(), 0);
    Connect();
    Version(3, 0, 0);
    Auth(false, false);
    EXPECT_EQ(client->GetClientState(), ClientState::Stopping);
    EXPECT_EQ(client->GetStopReason(), CTRLCHAN_AUTH_FAILED);
    EXPECT_EQ(Registrations(), 0u);
}

// Each run makes a new client, and the 32-byte key it sends must differ between runs. Registration
// waits first for the streamer's encryption reply and then for the display configuration.
TEST_F(ClientRoadTest, EncryptionKeyDiffersBetweenRuns) {
    std::vector<std::string> keys;
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(Make(), 0);
        Connect();
        Version(2, 0, 0);
        Auth(true, true);
        ASSERT_EQ(channel->Count(Kind::kEncryption), 1u);
        keys.push_back(channel->Last(Kind::kEncryption).request().encryption().key());
        EXPECT_EQ(keys.back().size(), 32u);
        EXPECT_EQ(Registrations(), 0u);  // waits for the streamer's key
        EncryptReply();
        EXPECT_EQ(Registrations(), 0u);  // the display configuration first
        EXPECT_EQ(channel->Count(Kind::kDisplayConfig), 1u);
        AnswerDisplayConfigs();
        EXPECT_EQ(Registrations(), 7u);
        ASSERT_TRUE(client->GetCryptoFactory());
        // After the exchange, the crypto factory yields a cipher for a named stream.
        EXPECT_TRUE(client->GetCryptoFactory()->NewCipher("video") != nullptr);
    }
    EXPECT_NE(keys[0], keys[1]);
}

// With the fake channel refusing to send, the encryption request never leaves, and the client goes
// to restart rather than to stop.
TEST_F(ClientRoadTest, EncryptNotSentRestarts) {
    ASSERT_EQ(Make(), 0);
    Connect();
    Version(2, 0, 0);
    channel->refuse = true;
    Auth(true, true);
    EXPECT_EQ(client->GetClientState(), ClientState::RestartStreaming);
}

// Failing every pending dispatcher request stands for the channel going away under the version
// request.
TEST_F(ClientRoadTest, RequestFailedEventRestarts) {
    ASSERT_EQ(Make(), 0);
    Connect();
    ASSERT_EQ(channel->Count(Kind::kState), 1u);
    // The version request ends without a reply.
    channel->dispatcher.FailAll(kControlTaskChannelGone);
    loop->RunPending();
    // One restart event is posted, and the state moves to RestartStreaming only after the loop
    // runs.
    EXPECT_EQ(Posted<KestroClientRequireRestartEvent>().size(), 1u);
    EXPECT_EQ(client->GetClientState(), ClientState::RestartStreaming);
}

// Client id 7 is the id the client is built with. A failed request restarts the session only for
// kinds used during set-up; failures of statistics and HID requests leave the state alone.
TEST_F(ClientRoadTest, OnlySetUpRequestFailuresRestart) {
    const std::pair<ControlRequestKind, bool> cases[] = {
        {ControlRequestKind::Version, true},       {ControlRequestKind::Authentication, true},
        {ControlRequestKind::Encryption, true},    {ControlRequestKind::InitVR, true},
        {ControlRequestKind::DisplayConfig, true}, {ControlRequestKind::RegisterSession, true},
        {ControlRequestKind::Statistics, false},   {ControlRequestKind::Hid, false},
    };
    for (auto [kind, restarts] : cases) {
        SCOPED_TRACE(static_cast<int>(kind));
        ASSERT_EQ(Make(), 0);
        client->OnCtrlChanV2RequestFailed({7, kind, -1});
        loop->RunPending();
        EXPECT_EQ(client->GetClientState() == ClientState::RestartStreaming, restarts);
    }
}

// With no timer running, GetVmStats(0) reports the task already inactive. GetVmStats(5) sends one
// state request at once and three more within 15000 ms, giving before + 4. GetVmStats(0) then
// stops the timer, and the next 15000 ms send nothing.
TEST_F(ClientRoadTest, VmStatsTimer) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    EXPECT_EQ(client->GetVmStats(0), TASK_ALREADY_INACTIVE);
    const auto before = channel->Count(Kind::kState);
    ASSERT_EQ(client->GetVmStats(5), 0);
    EXPECT_EQ(channel->Count(Kind::kState), before + 1);  // once at once
    loop->AdvanceBy(15000);
    EXPECT_EQ(channel->Count(Kind::kState), before + 4);
    EXPECT_EQ(client->GetVmStats(0), 0);
    loop->AdvanceBy(15000);
    EXPECT_EQ(channel->Count(Kind::kState), before + 4);
}

// QUIC: a failure before the connection stops the client; after it, the
// client drops the QUIC client, restarts, and the next encryption reply
// makes a new one.
TEST_F(ClientRoadTest, QuicErrorsBeforeAndAfterConnection) {
    // Counts the QUIC clients built across both passes: one in the pass that fails before
    // connecting and two in the pass that restarts, three in all.
    int made = 0;
    for (bool afterConnect : {false, true}) {
        SCOPED_TRACE(afterConnect);
        ASSERT_EQ(Make(), 0);
        // Re-create with a QUIC factory: the streamer lists QUIC for input.
        QOZ::Client::Dependencies deps;
        deps.eventLoop = loop;
        deps.display = display;
        deps.ctrlEngine = engine;
        deps.ctrlChannelFactory = [this](const CtrlChanV2Config&, std::uint16_t, CtrlChanV2Callbacks cb) {
            channel = std::make_shared<FakeChannel>(std::move(cb));
            // Each new control channel resets the count of answered display configurations.
            displayAnswered = 0;
            return channel;
        };
        deps.managers = factory;
        // The environment lookup returns nothing for every name, so no trust or dump settings
        // apply.
        deps.environment = [](const char*) -> const char* { return nullptr; };
        std::vector<std::uint16_t> quicPorts;
        deps.quicFactory = [&](const std::string&, std::uint16_t port, const std::shared_ptr<QOZ::ChannelsObserver>&,
                               const TlsPeerVerification&) {
            quicPorts.push_back(port);
            ++made;
            return std::shared_ptr<Kestro::ChannelManager::Client>();
        };
        QOZ::Client::Config config;
        config.host = "h";
        config.portOffset = 3;
        client = std::make_shared<QOZ::Client>(config, deps, 7);
        factory->client = client;
        client->Init();
        ASSERT_EQ(client->Start(), 0);
        Connect();
        Version(2, 0, 0);
        KestroCtrlChanV2AuthEvent auth;
        auth.clientId = 7;
        auth.authenticated = true;
        // Listing QUIC for input makes the client build a QUIC client on authentication and hold
        // back registrations until that client connects.
        auth.transports = {{StreamType::INPUT, {ChannelType::QUIC}}};
        client->OnCtrlChanV2Auth(auth);
        ASSERT_EQ(quicPorts, (std::vector<std::uint16_t>{7053}));
        EXPECT_EQ(Registrations(), 0u);  // waits for the QUIC connection
        if (!afterConnect) {
            // A failure before connection stops the client with the channel manager's reason, and
            // this pass ends there.
            client->OnChannelManagerFailedToConnect();
            EXPECT_EQ(client->GetStopReason(), CLIENT_CHANNEL_MANAGER_CONNECTION_FAILED);
            continue;
        }
        client->OnChannelManagerConnected();
        AnswerDisplayConfigs();
        EXPECT_EQ(Registrations(), 7u);
        // A failure after connection drops the QUIC client and restarts. Once the control channel
        // stops and the 1000 ms restart delay passes, the next authentication builds a second QUIC
        // client.
        client->OnChannelManagerFailedToConnect();
        EXPECT_EQ(client->GetClientState(), ClientState::RestartStreaming);
        EXPECT_FALSE(client->HasQuicClient());
        Notify(ControlNotification::Stopped);
        loop->AdvanceBy(1000);
        Connect();
        Version(2, 0, 0);
        client->OnCtrlChanV2Auth(auth);
        EXPECT_EQ(quicPorts.size(), 2u);
    }
    EXPECT_EQ(made, 3);
}

// Each listed VR status stops the client before registration with one particular reason; statuses
// 11 and -3 share a reason. Status 0 lets set-up go on to display configuration and the usual
// seven registrations.
TEST_F(ClientRoadTest, VrStatusTable) {
    const std::pair<int, int> cases[] = {{1, -1948}, {5, -1944}, {10, -1939}, {11, -1949}, {-3, -1949}};
    for (auto [status, code] : cases) {
        SCOPED_TRACE(status);
        QOZ::Client::Config config;
        // A non-zero VR mode adds one InitVR request to the control set-up, and registration waits
        // for its status.
        config.vrMode = 1;
        ASSERT_EQ(Make(config), 0);
        SetUpControl();
        EXPECT_EQ(channel->Count(Kind::kInitVR), 1u);
        EXPECT_EQ(Registrations(), 0u);
        client->OnCtrlChanV2InitVRStatus({7, status, 0});
        EXPECT_EQ(client->GetStopReason(), code);
    }
    QOZ::Client::Config config;
    config.vrMode = 1;
    ASSERT_EQ(Make(config), 0);
    SetUpControl();
    client->OnCtrlChanV2InitVRStatus({7, 0, 0});
    AnswerDisplayConfigs();
    EXPECT_EQ(Registrations(), 7u);
}

// ---------------------------------------------------------------- restarts

TEST_F(ClientRoadTest, ControlErrorsBackOffThenGiveUp) {
    // Each round fails the control channel and lets it stop. It then steps the loop in 500 ms
    // slices, capped at 60000 ms, until a new channel is made. The measured waits double from 1000
    // ms: 1000, 2000, 4000, 8000, 16000.
    ASSERT_EQ(Make(), 0);
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 5; ++i) {
        Notify(ControlNotification::ReceiveError);  // restart requested and run
        ASSERT_EQ(client->GetClientState(), ClientState::RestartStreaming);
        // The control channel stops; then the restart is timed.
        Notify(ControlNotification::Stopped);
        const auto made = channelsMade;
        const auto start = loop->Now();
        while (channelsMade == made && loop->Now() - start < 60000) {
            loop->AdvanceBy(500);
        }
        ASSERT_EQ(channelsMade, made + 1);
        delays.push_back(loop->Now() - start);
        EXPECT_EQ(client->GetClientState(), ClientState::CtrlChanStarting);
    }
    EXPECT_EQ(delays, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000}));
    // The sixth failure in a row without a session: the start-up monitor's code.
    Notify(ControlNotification::ReceiveError);
    Notify(ControlNotification::Stopped);
    EXPECT_EQ(client->GetStopReason(), RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN);
    EXPECT_EQ(Posted<KestroClientStoppedEvent>().size(), 1u);
}

// The control channel connect timer fires at exactly 30000 ms. At 29999 nothing happens; at 30000
// a restart event is posted and a connect-failed step is recorded.
TEST_F(ClientRoadTest, SilentStreamerHitsTheConnectTimer) {
    ASSERT_EQ(Make(), 0);
    loop->AdvanceBy(29999);
    EXPECT_TRUE(Posted<KestroClientRequireRestartEvent>().empty());
    loop->AdvanceBy(1);
    EXPECT_EQ(Posted<KestroClientRequireRestartEvent>().size(), 1u);
    EXPECT_EQ(client->GetClientState(), ClientState::RestartStreaming);
    EXPECT_NE(std::find(steps.begin(), steps.end(), "ctrlchan_connect_failed"), steps.end());
}

// Once the channel is connected, even 60000 ms pass without a restart event.
TEST_F(ClientRoadTest, ConnectedCancelsTheConnectTimer) {
    ASSERT_EQ(Make(), 0);
    Connect();
    loop->AdvanceBy(60000);
    EXPECT_TRUE(Posted<KestroClientRequireRestartEvent>().empty());
}

// While the client is paused, 5000 ms pass with no new control channel; after Play, the restart
// follows within 2000 ms.
TEST_F(ClientRoadTest, PausePostponesRestart) {
    ASSERT_EQ(Make(), 0);
    client->Pause();
    Notify(ControlNotification::ReceiveError);
    Notify(ControlNotification::Stopped);
    const auto made = channelsMade;
    loop->AdvanceBy(5000);
    EXPECT_EQ(channelsMade, made);
    client->Play();
    loop->AdvanceBy(2000);
    EXPECT_EQ(channelsMade, made + 1);
}

// One failed control channel raises the restart count to 1 after the 1000 ms delay. Reaching
// ClientReady sets the count back to 0.
TEST_F(ClientRoadTest, ReadyResetsTheRestartBudget) {
    ASSERT_EQ(Make(), 0);
    Notify(ControlNotification::ReceiveError);
    Notify(ControlNotification::Stopped);
    loop->AdvanceBy(1000);
    EXPECT_EQ(client->GetCtrlChanRestartCount(), 1u);
    SetUpControl();
    GrantAll();
    EXPECT_EQ(client->GetClientState(), ClientState::ClientReady);
    EXPECT_EQ(client->GetCtrlChanRestartCount(), 0u);
}

// ---------------------------------------------------------------- VM proxy

TEST_F(ClientRoadTest, VmProxyFirstThenItsTokenAuthenticates) {
    // With a VM proxy token, the proxy starts first and no control channel is made until the proxy
    // reports up and running. Authentication then carries the token and client id of the proxy
    // session, not the configured token.
    QOZ::Client::Config config;
    config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
    ASSERT_EQ(Make(config), 0);
    EXPECT_EQ(vmProxy->starts, 1);
    EXPECT_EQ(channelsMade, 0);
    // Marks the fake proxy as running before it is reported up.
    vmProxy->stopped = false;
    client->OnVmProxyUpAndRunning(true);
    Connect();
    Version(2, 0, 0);
    const auto& auth = channel->Last(Kind::kAuthentication).request().authentication();
    EXPECT_EQ(auth.token(), "vm-token-secret");
    EXPECT_EQ(auth.client_id(), "vmp-client-1");
}

// A role without the VM proxy permission skips the proxy even when a token is set, and the control
// channel is made at once.
TEST_F(ClientRoadTest, WithoutVmpPermissionTheVmProxyIsNotStarted) {
    QOZ::Client::Config config;
    config.role = QOZ::ClientRole(true, static_cast<std::uint16_t>(1));
    config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
    ASSERT_EQ(Make(config), 0);
    EXPECT_EQ(vmProxy->starts, 0);
    EXPECT_EQ(channelsMade, 1);
}

// Each of three proxy network errors restarts the proxy: the control channel stops first, then the
// proxy stops, and the proxy starts again 1000 ms later. A fourth error raises instead and posts
// no fourth restart event.
TEST_F(ClientRoadTest, FourVmProxyErrorsRestartThreeTimes) {
    QOZ::Client::Config config;
    config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
    ASSERT_EQ(Make(config), 0);
    vmProxy->stopped = false;
    client->OnVmProxyUpAndRunning(true);
    // The fake proxy's stop reports the channel stopped in a later loop task rather than inside
    // the stop call.
    vmProxy->onStop = [this] { loop->PostTask([this] { client->OnChannelStopped(); }); };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client->OnVmProxyNetworkError(Kestro::NetworkErrorType::Connect, Kestro::NetworkError::None), 0);
        EXPECT_EQ(client->GetClientState(), ClientState::RestartingVmproxy);
        Notify(ControlNotification::Stopped);  // the control channel goes first, then the VM proxy
        EXPECT_EQ(vmProxy->stops, i + 1);
        loop->AdvanceBy(1000);
        EXPECT_EQ(vmProxy->starts, i + 2);
        client->OnVmProxyUpAndRunning(true);
    }
    EXPECT_EQ(Posted<KestroVmProxyNetworkErrorNeedsRestartEvent>().size(), 3u);
    client->OnVmProxyNetworkError(Kestro::NetworkErrorType::Connect, Kestro::NetworkError::None);
    EXPECT_EQ(vmProxy->raised, 1);
    EXPECT_EQ(Posted<KestroVmProxyNetworkErrorNeedsRestartEvent>().size(), 3u);
}

// Stopping while a proxy restart is timed cancels it: the proxy does not start again within 5000
// ms, and exactly one stopped event is posted.
TEST_F(ClientRoadTest, StopCancelsAPendingVmProxyRestart) {
    QOZ::Client::Config config;
    config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
    ASSERT_EQ(Make(config), 0);
    vmProxy->stopped = false;
    client->OnVmProxyUpAndRunning(true);
    client->OnVmProxyNetworkError(Kestro::NetworkErrorType::Connect, Kestro::NetworkError::None);
    Notify(ControlNotification::Stopped);  // then the VM proxy stops and its restart is timed
    ASSERT_EQ(vmProxy->stops, 1);
    const auto starts = vmProxy->starts;
    EXPECT_EQ(client->Stop(-5), 0);
    loop->AdvanceBy(5000);
    EXPECT_EQ(vmProxy->starts, starts);
    EXPECT_EQ(Posted<KestroClientStoppedEvent>().size(), 1u);
}

// A token with no VM proxy dependency makes Make fail with CHANNEL_INVALID.
TEST_F(ClientRoadTest, MissingVmProxySession) {
    QOZ::Client::Config config;
    config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
    vmProxy.reset();
    EXPECT_EQ(Make(config), CHANNEL_INVALID);
}

// ---------------------------------------------------------------- stop

TEST_F(ClientRoadTest, StopFromEachStage) {
    // Stop works both while the control channel is starting and once the client is ready. A second
    // Stop is refused, and the media managers stop once the loop runs. The stopped event carries
    // the first reason, -5, and waits until the control channel reports stopped.
    struct Case {
        const char* name;
        int stage;  // 0 control starting, 1 registered and ready
    };
    for (const Case c : {Case{"starting", 0}, Case{"ready", 1}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        ASSERT_EQ(Make(), 0);
        if (c.stage == 1) {
            SetUpControl();
            GrantAll();
            ASSERT_EQ(client->GetClientState(), ClientState::ClientReady);
        }
        EXPECT_EQ(client->Stop(-5), 0);
        EXPECT_EQ(client->Stop(-6), CLIENT_ALREADY_STOPPING);
        loop->RunPending();  // media managers stop
        if (c.stage == 1) {
            for (const auto& [key, m] : factory->made) {
                EXPECT_TRUE(m->IsState(NetworkState::Stopped, false, ""));
            }
        }
        EXPECT_TRUE(Posted<KestroClientStoppedEvent>().empty());
        Notify(ControlNotification::Stopped);
        const auto stopped = Posted<KestroClientStoppedEvent>();
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(stopped[0].reason, -5);
        // Clears the managers so the next case sees only its own.
        factory->made.clear();
    }
}

// A client built with only an event loop and never started posts its stopped event straight from
// Stop.
TEST_F(ClientRoadTest, StopBeforeStartEndsAtOnce) {
    QOZ::Client::Dependencies deps;
    deps.eventLoop = loop;
    client = std::make_shared<QOZ::Client>(QOZ::Client::Config{}, deps, 7);
    client->Init();
    EXPECT_EQ(client->Stop(-1), 0);
    EXPECT_EQ(Posted<KestroClientStoppedEvent>().size(), 1u);
}

// A registration reply that arrives after Stop is refused with its own code.
TEST_F(ClientRoadTest, RegistrationReplyWhileStopping) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    client->Stop(-5);
    KestroCtrlChanV2RegisteredEvent e;
    e.clientId = 7;
    e.streamType = StreamType::VIDEO;
    e.session.video.present = true;
    e.session.video.granted = true;
    EXPECT_EQ(client->OnCtrlChanV2SessionRegistered(e), CLIENT_REGISTER_SESSION_ON_STOPPING);
}

// A guest shutdown notice stops the streams, with video stopped once. The client then waits for
// shutdown or reboot rather than stopping.
TEST_F(ClientRoadTest, PowerOffStopsOnlyStreaming) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    GrantAll();
    Notify(ControlNotification::WindowsShuttingDown);
    EXPECT_EQ(client->GetClientState(), ClientState::WaitingVmShutdownOrReboot);
    EXPECT_EQ(M(StreamType::VIDEO, 0)->stops, 1);
}

// When the streamer's capture shuts down, the session ends with a stream-stopped reason.
TEST_F(ClientRoadTest, StreamerStopEndsTheSession) {
    ASSERT_EQ(Make(), 0);
    Notify(ControlNotification::CaptureShuttingDown);
    EXPECT_EQ(client->GetStopReason(), CTRLCHANV2_STREAM_STOPPED);
}

// ---------------------------------------------------------------- registration

TEST_F(ClientRoadTest, DisplayConfigurationComesFirstForADisplayRole) {
    // A main-screen role asks for display configuration after authentication and registers only
    // once it is answered. A secondary role without video registers at once and asks for no
    // display configuration.
    struct Case {
        const char* name;
        QOZ::ClientRole role;
        std::size_t displayConfigs;
    };
    const Case cases[] = {{"main screen", QOZ::ClientRole(false, static_cast<std::uint16_t>(0x1FF)), 1},
                          {"secondary without video", QOZ::ClientRole(true, static_cast<std::uint16_t>(4)), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QOZ::Client::Config config;
        config.role = c.role;
        ASSERT_EQ(Make(config), 0);
        Connect();
        Version(2, 0, 0);
        Auth(true, false);
        EXPECT_EQ(channel->Count(Kind::kDisplayConfig), c.displayConfigs);
        // Registrations start before the answer exactly when no display configuration was asked
        // for.
        EXPECT_EQ(Registrations() > 0, c.displayConfigs == 0);
        AnswerDisplayConfigs();
        EXPECT_GT(Registrations(), 0u);
    }
}

// Every stream is granted except cursor. The refused mandatory stream stops the client, and no
// started event is posted.
TEST_F(ClientRoadTest, RefusedMandatoryStops) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    for (auto t : {StreamType::VIDEO, StreamType::INPUT, StreamType::AUDIO, StreamType::CONTROLLER,
                   StreamType::CLIPBOARD, StreamType::FILETRANSFER}) {
        Reply(t, true);
    }
    Reply(StreamType::CURSOR, false);
    EXPECT_EQ(client->GetStopReason(), CLIENT_REGISTER_SESSIONS_FAILED);
    EXPECT_TRUE(Posted<KestroClientStartedEvent>().empty());
}

// File transfer is optional. The client is not ready while file transfer is unanswered, and its
// refusal still leaves the client ready.
TEST_F(ClientRoadTest, RefusedFileTransferStillReady) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    for (auto t : {StreamType::VIDEO, StreamType::CURSOR, StreamType::INPUT, StreamType::AUDIO,
                   StreamType::CONTROLLER, StreamType::CLIPBOARD}) {
        Reply(t, true);
    }
    EXPECT_TRUE(Posted<KestroClientStartedEvent>().empty());
    Reply(StreamType::FILETRANSFER, false);
    EXPECT_EQ(client->GetClientState(), ClientState::ClientReady);
}

// Refusing the main video stops the client with its own reason, distinct from the general
// registration failure.
TEST_F(ClientRoadTest, MainVideoRefusedStops) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    Reply(StreamType::VIDEO, false);
    EXPECT_EQ(client->GetStopReason(), CTRLCHANV2_VIDEO_NOT_GRANTED);
}

// Permission masks and the microphone setting decide how many registrations are sent. The full
// mask gives seven, or eight with the microphone; clearing one bit gives six; the video-only mask
// gives one.
TEST_F(ClientRoadTest, RoleDecidesWhatIsAsked) {
    struct Case {
        const char* name;
        std::uint16_t permissions;
        bool audioIn;
        std::size_t requests;
    };
    const Case cases[] = {
        {"everything without microphone", 0x1FF, false, 7},
        {"everything with microphone", 0x1FF, true, 8},
        {"no clipboard", 0x1FF & ~16, false, 6},
        {"video only", 0x81, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QOZ::Client::Config config;
        config.role = QOZ::ClientRole(false, c.permissions);
        config.audioInEnabled = c.audioIn;
        ASSERT_EQ(Make(config), 0);
        SetUpControl();
        EXPECT_EQ(Registrations(), c.requests);
    }
}

// Offers are taken at most three times per kind, never without the
// encryption the stream asks for, never on a transport the stream refuses.
TEST_F(ClientRoadTest, FallbackOffersAreCheckedAndBounded) {
    // Each refusal of input carries an offer with encryption off. The client does not take it but
    // asks again, up to three times; the fourth offer adds no request.
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    const auto before = Registrations();
    for (int i = 0; i < 3; ++i) {
        Reply(StreamType::INPUT, false, true, 0, [](ControlSession& s) { s.input.encrypted = false; });
        ASSERT_EQ(Registrations(), before + i + 1);
        // Asked again with encryption kept.
        EXPECT_TRUE(channel->Last(Kind::kRegisterSession).request().registersession().has_input());
    }
    Reply(StreamType::INPUT, false, true);
    EXPECT_EQ(Registrations(), before + 3);  // the fourth offer is refused
}

// An offer that moves cursor onto the file transport is refused outright, and no new registration
// is sent.
TEST_F(ClientRoadTest, FallbackOnUnacceptedTransportIsRefused) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    const auto before = Registrations();
    Reply(StreamType::CURSOR, false, true, 0, [](ControlSession& s) { s.cursor.channelType = ChannelType::FILE; });
    EXPECT_EQ(Registrations(), before);
}

// A granted codec other than the one asked for still gets an audio manager if it can be decoded. A
// codec value outside those leaves no audio manager.
TEST_F(ClientRoadTest, AudioCodecs) {
    struct Case {
        const char* name;
        AudioCodecEnum granted;
        bool manager;
    };
    const Case cases[] = {{"same", AudioCodecEnum::Opus, true},
                          {"another we decode", AudioCodecEnum::Flac, true},
                          {"one we do not decode", static_cast<AudioCodecEnum>(9), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory->made.clear();
        ASSERT_EQ(Make(), 0);
        SetUpControl();
        Reply(StreamType::AUDIO, true, false, 0, [&](ControlSession& s) { s.audio.codec = c.granted; });
        EXPECT_EQ(factory->made.count(std::make_pair(StreamType::AUDIO, std::uint8_t{0})), c.manager ? 1u : 0u);
    }
}

// A refusal that offers Flac replaces the configured Pcm output codec.
TEST_F(ClientRoadTest, AudioFallbackAdoptsOfferedCodec) {
    QOZ::Client::Config config;
    config.audioOutCodec = AudioCodecEnum::Pcm;
    ASSERT_EQ(Make(config), 0);
    SetUpControl();
    Reply(StreamType::AUDIO, false, true, 0, [](ControlSession& s) { s.audio.codec = AudioCodecEnum::Flac; });
    EXPECT_EQ(client->GetAudioOutCodec(), AudioCodecEnum::Flac);
}

// A second output adds an eighth registration and holds back readiness. Its video is asked for
// again after each of three refusals. The fourth refusal gives the output up with an
// output-stopped event and leaves the client ready without it.
TEST_F(ClientRoadTest, FurtherOutputStartsAfterMainAndRetriesVideo) {
    ASSERT_EQ(Make(), 0);
    client->AddNewVideoStream(2);
    SetUpControl();
    GrantAll();
    EXPECT_NE(client->GetClientState(), ClientState::ClientReady);  // output 2 first
    const auto before = Registrations();
    EXPECT_EQ(before, 8u);
    for (int i = 0; i < 3; ++i) {
        Reply(StreamType::VIDEO, false, false, 2);
        EXPECT_EQ(Registrations(), before + i + 1);
    }
    Reply(StreamType::VIDEO, false, false, 2);  // the fourth refusal gives the output up
    EXPECT_EQ(Registrations(), before + 3);
    EXPECT_EQ(Posted<KestroClientOutputIdStoppedEvent>().size(), 1u);
    // Nothing else pending: the session is ready without that output.
    EXPECT_EQ(client->GetClientState(), ClientState::ClientReady);
}

// With outputs 3 and 2 added, granting output 2 builds its video manager, but readiness waits
// until output 3 is granted too. One started event follows.
TEST_F(ClientRoadTest, FurtherOutputGrantedThenReady) {
    ASSERT_EQ(Make(), 0);
    client->AddNewVideoStream(3);
    client->AddNewVideoStream(2);
    SetUpControl();
    GrantAll();
    Reply(StreamType::VIDEO, true, false, 2);
    EXPECT_EQ(factory->made.count(std::make_pair(StreamType::VIDEO, std::uint8_t{2})), 1u);
    EXPECT_NE(client->GetClientState(), ClientState::ClientReady);
    Reply(StreamType::VIDEO, true, false, 3);
    EXPECT_EQ(client->GetClientState(), ClientState::ClientReady);
    EXPECT_EQ(Posted<KestroClientStartedEvent>().size(), 1u);
}

// ---------------------------------------------------------------- trust

TEST_F(ClientRoadTest, UnusableTrustFailsStart) {
    // Trust settings are read from the environment before any control channel is made. A SHA-256
    // pin must give 64 hex digits once colons are dropped; two digits, a colon and 62 more pass. A
    // CA path must name an existing file, not a folder. An unusable value fails Make with
    // CLIENT_INIT_FAILED and makes no channel.
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int result;
    };
    const Case cases[] = {
        {"unset", {}, 0},
        {"pin with colons", {{"KESTRO_STREAMER_CERT_SHA256", std::string(31, 'a').insert(0, "AB:") + std::string(31, 'b')}}, 0},
        {"short pin", {{"KESTRO_STREAMER_CERT_SHA256", "abcd"}}, CLIENT_INIT_FAILED},
        {"bad digit", {{"KESTRO_STREAMER_CERT_SHA256", std::string(63, 'a') + "z"}}, CLIENT_INIT_FAILED},
        {"missing CA", {{"KESTRO_STREAMER_CA_FILE", "/nonexistent/ca.pem"}}, CLIENT_INIT_FAILED},
        {"CA folder", {{"KESTRO_STREAMER_CA_FILE", "/tmp"}}, CLIENT_INIT_FAILED},
        {"missing VM proxy CA", {{"KESTRO_VMPROXY_CA_FILE", "/nonexistent/ca.pem"}}, CLIENT_INIT_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env = c.env;
        const auto made = channelsMade;
        EXPECT_EQ(Make(), c.result);
        EXPECT_EQ(channelsMade, made + (c.result == 0 ? 1 : 0));
    }
    // The accepted pin is stored lowercase and without colons: "AA:" plus 62 'B' becomes "aa" plus
    // 62 'b'.
    env = {{"KESTRO_STREAMER_CERT_SHA256", "AA:" + std::string(62, 'B')}};
    ASSERT_EQ(Make(), 0);
    EXPECT_EQ(trusts.back().pinnedSha256, "aa" + std::string(62, 'b'));
}

// Sender type 3 gives no sender, type 1 sends through the VM proxy, and type 2 posts a send-metric
// event. The loop ends on type 2, whose sender still returns 0 after the client is released.
TEST_F(ClientRoadTest, MetricSenders) {
    for (std::uint32_t type : {3u, 1u, 2u}) {
        SCOPED_TRACE(type);
        events.clear();
        QOZ::Client::Config config;
        config.metricSenderType = type;
        config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
        ASSERT_EQ(Make(config), 0);
        auto send = client->GetSendMetricsFunction();
        if (type == 3) {
            EXPECT_FALSE(send);
            continue;
        }
        ASSERT_TRUE(send);
        EXPECT_EQ(send(nlohmann::json{{"name", "m"}}), 0);
        EXPECT_EQ(vmProxy->metrics.size(), type == 1 ? 1u : 0u);
        EXPECT_EQ(Posted<KestroClientSendMetricEvent>().size(), type == 2 ? 1u : 0u);
        vmProxy->metrics.clear();
    }
    // The launcher sender outlives the client.
    auto send = client->GetSendMetricsFunction();
    client.reset();
    EXPECT_EQ(send(nlohmann::json::object()), 0);
}

TEST_F(ClientRoadTest, DumpsOnlyVideoAndAudioIntoAPrivateFolder) {
    // Dumps are turned on through the environment. Only the video and audio managers get the
    // folder, the folder is created with mode 0700, and the dump warning is logged once rather
    // than once per stream.
    KestroTest::TempDir dir;
    const std::string folder = dir.File("dumps");
    env = {{"KESTRO_DUMP_START", "1"}, {"KESTRO_DUMP_PATH", folder}};
    std::string log;
    {
        KestroTest::ConsoleLog capture;
        ASSERT_EQ(Make(), 0);
        SetUpControl();
        GrantAll();
        log = capture.take();
    }
    for (const auto& [key, manager] : factory->made) {
        const bool dumped = key.first == StreamType::VIDEO || key.first == StreamType::AUDIO;
        EXPECT_EQ(manager->dumpPath, dumped ? folder : "") << StreamTypeToString(key.first);
    }
    // Only the permission bits are compared, so file-type bits in st_mode do not matter.
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::size_t warnings = 0;
    // Each search resumes one character past the last hit, so every occurrence of the warning is
    // counted.
    for (auto at = log.find("Dumping stream in " + folder); at != std::string::npos;
         at = log.find("Dumping stream in " + folder, at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

// Three outputs with global ratio 0.5: 0.5, 0.25, 0.25 of the total.
TEST_F(ClientRoadTest, BitrateSharedByRatios) {
    // Outputs 0, 1 and 2 share the total. Ratio 0.5 gives output 0 half of 10000000, that is
    // 5000000, and the other two split the rest, 2500000 each.
    ASSERT_EQ(Make(), 0);
    client->AddNewVideoStream(1);
    client->AddNewVideoStream(2);
    SetUpControl();
    GrantAll();
    Reply(StreamType::VIDEO, true, false, 1);
    Reply(StreamType::VIDEO, true, false, 2);
    ASSERT_EQ(client->GetClientState(), ClientState::ClientReady);
    const auto before = channel->Count(Kind::kUpdateSession);
    // Pending requests fail when the channel goes, after this frame: the
    // completion keeps what it writes to alive.
    auto completed = std::make_shared<std::vector<std::uint8_t>>();
    // The completion holds the vector through a shared pointer, so requests that fail after the
    // test body still write to live memory.
    auto done = [completed](std::uint32_t, std::uint8_t out, std::int32_t) { completed->push_back(out); };
    ASSERT_EQ(client->ApplyGlobalBitrateRatio(0.5f, done), 0);
    ASSERT_EQ(client->ApplyBitrate(10000000, done), 0);
    EXPECT_EQ(client->GetOutputBitrate(0), 5000000u);
    EXPECT_EQ(client->GetOutputBitrate(1), 2500000u);
    EXPECT_EQ(client->GetOutputBitrate(2), 2500000u);
    const auto sent = channel->Count(Kind::kUpdateSession);
    EXPECT_GT(sent, before);
    // The same total again: nothing is sent.
    ASSERT_EQ(client->ApplyBitrate(10000000, done), 0);
    EXPECT_EQ(channel->Count(Kind::kUpdateSession), sent);
    // Ratios: NaN refused, out of range clamped.
    EXPECT_EQ(client->ApplyGlobalBitrateRatio(std::nanf(""), done), CALL_REJECTED);
    EXPECT_EQ(client->GetGlobalBitrateRatio(), 0.5f);
    // 7.0 is clamped to 1, so output 0 takes all 10000000 and the others get 0. -1.0 is clamped to
    // 0, so output 0 gets nothing and outputs 1 and 2 get 5000000 each.
    ASSERT_EQ(client->ApplyGlobalBitrateRatio(7.0f, done), 0);
    EXPECT_EQ(client->GetOutputBitrate(0), 10000000u);
    EXPECT_EQ(client->GetOutputBitrate(1), 0u);
    ASSERT_EQ(client->ApplyGlobalBitrateRatio(-1.0f, done), 0);
    EXPECT_EQ(client->GetOutputBitrate(0), 0u);
    EXPECT_EQ(client->GetOutputBitrate(2), 5000000u);
}

// With a single output the ratio is ignored, and all 8000000 go to output 0.
TEST_F(ClientRoadTest, OneOutputTakesTheWholeTotal) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    GrantAll();
    ASSERT_EQ(client->ApplyGlobalBitrateRatio(0.3f, {}), 0);
    ASSERT_EQ(client->ApplyBitrate(8000000, {}), 0);
    EXPECT_EQ(client->GetOutputBitrate(0), 8000000u);
}

// The offset is chosen so that 7011 plus it is 65536, one past the largest port. Make fails and no
// channel is made.
TEST_F(ClientRoadTest, PortOffsetOutOfRangeRefused) {
    QOZ::Client::Config config;
    config.portOffset = 65535 - 7011 + 1;
    EXPECT_EQ(Make(config), CLIENT_INIT_FAILED);
    EXPECT_EQ(channelsMade, 0);
}

}  // namespace
}  // namespace ClientTest
