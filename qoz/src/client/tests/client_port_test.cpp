// The session client as the application sees it: through ClientPort.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "client/client_port_factory.h"
#include "client/tests/client_fixture.h"
#include "testing/temp_dir.h"

namespace ClientTest {
namespace {

using QOZ::ClientState;

// A fake manager that also serves the application's requests of its kind
// and records them.
class ControlledManager : public FakeManager,
                          public QOZ::VideoStreamControl,
                          public QOZ::InputControl,
                          public QOZ::ClipboardControl,
                          public QOZ::CursorControl,
                          public QOZ::FileTransferControl {
  public:
    using FakeManager::FakeManager;

    // Every forwarding method records a short description and returns Record's 3, so an answer of
    // 3 shows the manager's own result came back unchanged.
    std::int32_t RequestIFrame() override { return Record("iframe"); }
    // Copies the metrics field, which the periodic-metrics test sets before advancing the clock.
    std::int32_t GetNetworkMetrics(::VideoNetworkMetrics& out) override {
        out = metrics;
        return 0;
    }
    ::VideoNetworkMetrics metrics;
    std::int32_t SendScanCode(std::uint16_t code, bool, std::uint64_t) override {
        return Record("scan " + std::to_string(code));
    }
    std::int32_t SendUnicode(std::uint32_t c, bool, std::uint64_t) override {
        return Record("unicode " + std::to_string(c));
    }
    std::int32_t SendMouseButton(std::uint8_t, std::uint8_t button, std::int32_t, std::int32_t, bool, bool,
                                 std::uint64_t) override {
        return Record("button " + std::to_string(button));
    }
    std::int32_t SendMouseWheel(std::uint64_t, std::int32_t delta, bool vertical) override {
        return Record(std::string(vertical ? "vwheel " : "hwheel ") + std::to_string(delta));
    }
    std::int32_t SendTouch(const KestroTouchEvent&) override { return Record("touch"); }
    std::int32_t SendPen(const KestroPenEvent&) override { return Record("pen"); }
    std::int32_t SendMouseRelative(std::int32_t dx, std::int32_t dy, std::uint64_t) override {
        return Record("rel " + std::to_string(dx) + "," + std::to_string(dy));
    }
    std::int32_t SendMouseAbsolute(std::uint8_t output, std::int32_t x, std::int32_t y, std::uint64_t) override {
        return Record("abs " + std::to_string(output) + ":" + std::to_string(x) + "," + std::to_string(y));
    }
    std::int32_t Request(std::uint16_t format) override { return Record("request " + std::to_string(format)); }
    std::int32_t Flush() override { return Record("flush"); }
    std::int32_t Update(std::uint16_t format) override { return Record("update " + std::to_string(format)); }
    std::int32_t SendText(const std::string& text) override { return Record("text " + text); }
    void AskForNewCursor() override { Record("cursor"); }
    // Upload and Download keep only the latest batch and always report success.
    bool Upload(const std::vector<QOZ::FileCopy>& copies) override {
        uploads = copies;
        return true;
    }
    bool Download(const std::vector<QOZ::FileCopy>& copies) override {
        downloads = copies;
        return true;
    }
    // Fails only for id 0, after recording it; that is how CancelTransfer({5, 0}) gets -1 below.
    bool Cancel(std::uint64_t id) override {
        Record("cancel " + std::to_string(id));
        return id != 0;
    }

    // Appends the description in call order, which the tests compare as a whole list.
    std::int32_t Record(std::string call) {
        calls.push_back(std::move(call));
        return 3;  // passed through unchanged
    }
    std::vector<std::string> calls;
    std::vector<QOZ::FileCopy> uploads;
    std::vector<QOZ::FileCopy> downloads;
};

class ClientPortTest : public ClientFixture {
  protected:
    void UseControlledManagers() {
        // Each manager request makes a ControlledManager stored under its type and output, so
        // video managers of outputs 0 and 1 stay apart. A second request for the same pair
        // replaces the stored one.
        factory->maker = [this](const QOZ::ManagerRequest& r) -> std::shared_ptr<FakeManager> {
            auto m = std::make_shared<ControlledManager>(r.type, loop, client, true);
            controlled[{r.type, r.outputId}] = m;
            return m;
        };
    }
    // Uses the map's operator[], so an absent pair is inserted and a null pointer comes back.
    std::shared_ptr<ControlledManager> C(StreamType type, std::uint8_t output = 0) {
        return controlled[{type, output}];
    }
    // Brings the control channel up, grants every registration and runs queued loop work; the
    // client must then be ready.
    void Ready() {
        SetUpControl();
        GrantAll();
        loop->RunPending();
        ASSERT_EQ(client->GetClientState(), ClientState::ClientReady);
    }
    // Calls go through the client's ClientPort interface, as the application makes them.
    QOZ::ClientPort& Port() { return *client; }

    std::map<std::pair<StreamType, std::uint8_t>, std::shared_ptr<ControlledManager>> controlled;
};

TEST_F(ClientPortTest, ReportsItselfThroughThePort) {
    appConfig.ip = "10.0.0.9";
    appConfig.outputId = 0;
    ASSERT_EQ(Make(), 0);
    // Output 0 from the config plus output 2 added here give the set {0, 2}.
    client->AddNewVideoStream(2);
    EXPECT_EQ(Port().GetId(), 7);
    EXPECT_EQ(Port().GetConfig().ip, "10.0.0.9");
    EXPECT_EQ(Port().GetOutputIds(), (std::set<std::uint8_t>{0, 2}));
    EXPECT_EQ(Port().GetState(), 7);  // CtrlChanStarting
    EXPECT_FALSE(Port().IsVideoReady());
    Port().SetUserVideoCodec(VideoCodecEnum::H265);
    EXPECT_EQ(Port().GetUserVideoCodec(), VideoCodecEnum::H265);
    Port().SetNetworkState(static_cast<VideoNetworkNotifications::State>(2));
    EXPECT_EQ(Port().GetNetworkState(), 2);
    // A mouse mode of 1 reads back as true.
    Port().SetMouseMode(1);
    EXPECT_TRUE(Port().GetMouseMode());
}

// Without a manager of the kind every forwarded request answers -1937 and
// nothing is lost: a manager that arrives later serves the next one.
TEST_F(ClientPortTest, ForwardingWithoutManagerIsRefused) {
    ASSERT_EQ(Make(), 0);
    QOZ::GamepadStateRecord pad;
    const std::vector<std::pair<const char*, std::function<std::int32_t()>>> calls{
        {"scan", [&] { return Port().OnScanCodeEvent(30, true, 1); }},
        {"unicode", [&] { return Port().OnUnicodeEvent('a', true, 1); }},
        {"button", [&] { return Port().OnMouseButtonEvent(0, 1, 5, 5, true, true, 1); }},
        {"wheel", [&] { return Port().OnMouseWheelEvent(1, 0, 3); }},
        {"clipboard", [&] { return Port().ClipboardSendText("x"); }},
        {"flush", [&] { return Port().ClipboardFlush(); }},
        {"iframe", [&] { return Port().RequestIFrame(0); }},
        {"files", [&] { return Port().SendFiles({"/etc/hostname"}); }},
        {"cancel", [&] { return Port().CancelTransfer({1}); }},
        {"plug", [&] { return Port().PlugGamepad(0, 1); }},
        {"pad button", [&] { return Port().SendGamepadButton(0, 1, 2, true, false); }},
        {"pad reply", [&] { return Port().GamepadReply(1, 4, pad); }},
        {"touch", [&] { return Port().Forward(KestroTouchEvent{}); }},
        {"relative", [&] { return client->OnMouseRelativeMoveEvent(1, 1, 1); }},
        {"absolute", [&] { return client->OnMouseAbsoluteMoveEvent(0, 1, 1, 1); }},
        {"vm version", [&] { return Port().Forward(KestroVmProxyVersionEvent{}); }},
        {"shutdown", [&] { return Port().ShutdownVm(); }},
    };
    // No registration is granted in this test, so no manager exists and each call must be refused.
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), CHANNEL_INVALID) << name;
    }
    // A reply of another kind than unplug is not looked at.
    EXPECT_EQ(Port().GamepadReply(1, 2, pad), NOT_IMPLEMENTED);
}

TEST_F(ClientPortTest, RequestsReachTheManagerOfTheirKind) {
    UseControlledManagers();
    ASSERT_EQ(Make(), 0);
    client->AddNewVideoStream(1);
    SetUpControl();
    GrantAll();
    // Grants the video of output 1 as well, so output 1 gets its own video manager.
    Reply(StreamType::VIDEO, true, false, 1);
    ASSERT_EQ(client->GetClientState(), ClientState::ClientReady);

    EXPECT_EQ(Port().OnScanCodeEvent(30, true, 1), 3);
    EXPECT_EQ(Port().OnUnicodeEvent(97, false, 1), 3);
    EXPECT_EQ(Port().OnMouseButtonEvent(0, 2, 1, 1, true, true, 1), 3);
    EXPECT_EQ(Port().OnMouseButtonEvent(0, 5, 1, 1, true, true, 1), CALL_REJECTED);  // no sixth button
    // One wheel event with both axes set becomes two manager calls, horizontal first: -2 gives
    // "hwheel -2" and 4 gives "vwheel 4".
    EXPECT_EQ(Port().OnMouseWheelEvent(1, -2, 4), 3);
    EXPECT_EQ(Port().OnMouseWheelEvent(1, 0, 0), 0);  // nothing to send
    // The application's pointer motion reaches the same manager.
    QOZ::ClientPointerPort& pointer = *client;
    EXPECT_EQ(pointer.OnMouseRelativeMoveEvent(-3, 4, 1), 3);
    EXPECT_EQ(pointer.OnMouseAbsoluteMoveEvent(1, 100, 200, 1), 3);
    EXPECT_TRUE(pointer.OwnsOutput(0));
    EXPECT_TRUE(pointer.OwnsOutput(1));
    EXPECT_FALSE(pointer.OwnsOutput(2));
    // A single INPUT manager receives keys, buttons, wheel and both pointer moves in the order
    // they were made. The refused sixth button and the empty wheel event add nothing.
    EXPECT_EQ(C(StreamType::INPUT)->calls,
              (std::vector<std::string>{"scan 30", "unicode 97", "button 2", "hwheel -2", "vwheel 4", "rel -3,4",
                                        "abs 1:100,200"}));

    EXPECT_EQ(Port().ClipboardRequest(13), 3);
    EXPECT_EQ(Port().ClipboardUpdate(1), 3);
    EXPECT_EQ(Port().ClipboardSendText("hello"), 3);
    EXPECT_EQ(C(StreamType::CLIPBOARD)->calls, (std::vector<std::string>{"request 13", "update 1", "text hello"}));

    Port().AskForNewCursor();
    EXPECT_EQ(C(StreamType::CURSOR)->calls, std::vector<std::string>{"cursor"});

    // Key frames go to the output's own video manager.
    EXPECT_EQ(Port().RequestIFrame(1), 3);
    EXPECT_TRUE(C(StreamType::VIDEO, 0)->calls.empty());
    EXPECT_EQ(C(StreamType::VIDEO, 1)->calls, std::vector<std::string>{"iframe"});
    // Output 4 has no video manager, so the request is refused.
    EXPECT_EQ(Port().RequestIFrame(4), CHANNEL_INVALID);

    EXPECT_EQ(Port().CancelTransfer({5, 0}), -1);  // one of them failed
    EXPECT_EQ(C(StreamType::FILETRANSFER)->calls, (std::vector<std::string>{"cancel 5", "cancel 0"}));
}

// Files the streamer asks the client to download get safe names inside
// Downloads and replace nothing there.
TEST_F(ClientPortTest, StreamerFileRequestsLandSafelyInDownloads) {
    KestroTest::TempDir dir;
    // The client's home comes from the fixture, so Downloads is made inside the temporary
    // directory, where a.txt already holds "mine".
    home = dir.path().string();
    std::filesystem::create_directories(dir.File("Downloads"));
    std::ofstream(dir.File("Downloads/a.txt")) << "mine";
    UseControlledManagers();
    ASSERT_EQ(Make(), 0);
    Ready();
    // Traced: "C:/Users/u/a.txt" keeps its last component, and since a.txt exists it becomes "a
    // (1).txt". "../../.bashrc" keeps ".bashrc". "x/..", "y/" and the name with a newline give no
    // file, as the expected list shows.
    KestroCtrlChanV2RequestFileTransferEvent request{7, {"C:/Users/u/a.txt", "x/..", "y/", "../../.bashrc", "a\nb"}};
    ASSERT_EQ(Port().Forward(request), 0);
    const auto& copies = C(StreamType::FILETRANSFER)->downloads;
    // Canonical form, since each destination's parent is compared with it as a string.
    const auto downloads = std::filesystem::canonical(dir.File("Downloads")).string();
    std::vector<std::string> names;
    for (const auto& copy : copies) {
        EXPECT_EQ(std::filesystem::path(copy.destination).parent_path().string(), downloads);
        names.push_back(std::filesystem::path(copy.destination).filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a (1).txt", ".bashrc"}));
    // Nothing to take: refused, not an empty transfer.
    EXPECT_EQ(Port().Forward(KestroCtrlChanV2RequestFileTransferEvent{7, {"..", "/"}}), -1);
}

TEST_F(ClientPortTest, UploadsGoThroughTheFileTransferManager) {
    KestroTest::TempDir dir;
    std::ofstream(dir.File("report.pdf")) << "x";
    UseControlledManagers();
    ASSERT_EQ(Make(), 0);
    Ready();
    ASSERT_EQ(Port().SendFiles({dir.File("report.pdf")}), 0);
    ASSERT_EQ(C(StreamType::FILETRANSFER)->uploads.size(), 1u);
    // An upload's destination is the bare file name, without the local directory.
    EXPECT_EQ(C(StreamType::FILETRANSFER)->uploads[0].destination, "report.pdf");
    // An empty list is refused with -1.
    EXPECT_EQ(Port().SendFiles({}), -1);
}

// Operations that need an authenticated control channel refuse before it.
TEST_F(ClientPortTest, ControlChannelChecks) {
    QOZ::Client::Config config;
    config.portOffset = 65535;  // the start fails: no control channel is made
    ASSERT_EQ(Make(config), CLIENT_INIT_FAILED);
    const std::vector<std::pair<const char*, std::function<std::int32_t()>>> calls{
        {"profile", [&] { return Port().SetStreamingProfile(QOZ::StreamingProfile::Reliability); }},
        {"audio codec", [&] { return Port().SetAudioOutCodec(AudioCodecEnum::Pcm); }},
        {"video codec", [&] { return Port().SetVideoCodec(VideoCodecEnum::H265); }},
        {"dynamic bitrate", [&] { return Port().SetDynamicBitrate(); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), CTRLCHAN_SESSION_NOT_STARTED) << name;
    }
    // RestartStreaming checks only the channel, so here it answers CHANNEL_INVALID instead.
    EXPECT_EQ(Port().RestartStreaming(1), CHANNEL_INVALID);
}

TEST_F(ClientPortTest, BeforeAuthenticationRefused) {
    ASSERT_EQ(Make(), 0);
    // The channel is connected, but neither version nor authentication follows.
    Connect();
    EXPECT_EQ(Port().SetStreamingProfile(QOZ::StreamingProfile::Reliability), NETWORK_STATE_INVALID);
    EXPECT_EQ(Port().SetHIDStatus(1, 0, 0), NETWORK_STATE_INVALID);
    std::int32_t codecResult = 0;
    // The completion runs before SetCodec returns, since its result is checked right after.
    Port().SetCodec(VideoCodecEnum::H265, [&](VideoCodecEnum, std::int32_t r) { codecResult = r; });
    EXPECT_EQ(codecResult, NETWORK_STATE_INVALID);
    // The restart request needs only the channel.
    EXPECT_EQ(Port().RestartStreaming(1), 0);
}

TEST_F(ClientPortTest, StreamingProfileChange) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    EXPECT_EQ(Port().SetStreamingProfile(QOZ::StreamingProfile::Undefined), CALL_REJECTED);
    EXPECT_TRUE(Posted<KestroClientStreamingProfileChangedEvent>().empty());
    ASSERT_EQ(Port().SetStreamingProfile(QOZ::StreamingProfile::Reliability), 0);
    EXPECT_EQ(Port().GetStreamingProfile(), QOZ::StreamingProfile::Reliability);
    // Reliability moves the video to TCP, which is why dynamic bitrate is refused at the end.
    EXPECT_EQ(client->GetStreamingConfig().video, ChannelType::TCP);
    EXPECT_EQ(Port().GetVideoChannelType(), static_cast<std::int32_t>(ChannelType::TCP));
    ASSERT_EQ(Posted<KestroClientStreamingProfileChangedEvent>().size(), 1u);
    // Dynamic bitrate needs the UDP video.
    EXPECT_EQ(Port().SetDynamicBitrate(), CALL_REJECTED);
}

// A codec change registers the video again: the streaming restarts and the
// next video registration asks for the new codec.
TEST_F(ClientPortTest, CodecChangeRestartsWithTheNewCodec) {
    ASSERT_EQ(Make(), 0);
    Ready();
    std::vector<std::int32_t> results;
    // The completion runs synchronously here too, with 0 and the new codec.
    Port().SetCodec(VideoCodecEnum::H265, [&](VideoCodecEnum codec, std::int32_t r) {
        EXPECT_EQ(codec, VideoCodecEnum::H265);
        results.push_back(r);
    });
    EXPECT_EQ(results, std::vector<std::int32_t>{0});
    EXPECT_EQ(Port().GetVideoCodec(), VideoCodecEnum::H265);
    // The video is registered again through a streaming restart, announced by exactly one
    // video-mode-changing event.
    EXPECT_EQ(client->GetClientState(), ClientState::RestartStreaming);
    ASSERT_EQ(Posted<KestroDisplayChangingVideoModeEvent>().size(), 1u);
}

TEST_F(ClientPortTest, BitrateFailuresReachTheCompletion) {
    ASSERT_EQ(Make(), 0);
    Ready();
    std::vector<std::int32_t> results;
    // A NaN ratio is refused through the completion, and the ratio stays at 1.0.
    Port().SetGlobalBitrateRatio(std::nanf(""), [&](std::uint32_t, std::uint8_t, std::int32_t r) {
        results.push_back(r);
    });
    EXPECT_EQ(results, std::vector<std::int32_t>{CALL_REJECTED});
    EXPECT_EQ(client->GetGlobalBitrateRatio(), 1.0f);
    // An empty completion is accepted, and the bitrate still applies.
    Port().SetBitrate(4000000, {});
    EXPECT_EQ(Port().GetTotalBitrate(), 4000000u);
}

TEST_F(ClientPortTest, UnregisteredSessionsDescribed) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    Reply(StreamType::VIDEO, true);
    Reply(StreamType::AUDIO, false);
    const auto text = Port().DescribeUnregisteredSessions(0);
    // rfind at position 0 is a prefix test, so the description must begin with this list. VIDEO
    // was granted and is absent, AUDIO was refused, and INPUT and CURSOR got no reply.
    EXPECT_EQ(text.rfind("AUDIO:not_granted, INPUT:not_found, CURSOR:not_found", 0), 0u) << text;
    EXPECT_EQ(text.find("VIDEO"), std::string::npos);
    // For output 3 only its video is described.
    EXPECT_EQ(Port().DescribeUnregisteredSessions(3), "VIDEO:not_found");
}

// Channel notifications drive readiness as the managers' own reports do.
TEST_F(ClientPortTest, ChannelNotificationsStartTheSequence) {
    ASSERT_EQ(Make(), 0);
    factory->manualStart = {StreamType::VIDEO, StreamType::INPUT};
    SetUpControl();
    GrantAll();
    Port().OnVideoChannelNotification(1, 0);
    // A video notification with value 1 for output 0 posts the started event and starts the input
    // manager once.
    EXPECT_EQ(Posted<KestroVideoChannelStartedEvent>().size(), 1u);
    EXPECT_EQ(M(StreamType::INPUT, 0)->starts, 1);
    Port().OnInputChannelNotification(5);  // connected: not yet started
    EXPECT_NE(client->GetClientState(), ClientState::ClientReady);
    Port().OnInputChannelNotification(1);
    loop->RunPending();
    EXPECT_EQ(Port().GetState(), 9);
    // Video counts as ready only once rendering has started on output 0.
    Port().OnVideoRenderingStarted(0);
    EXPECT_TRUE(Port().IsVideoReady());
}

TEST_F(ClientPortTest, HidStatusOnlyForTheMainScreen) {
    QOZ::Client::Config config;
    // With this role SetHIDStatus is refused before any channel exists.
    config.role = QOZ::ClientRole(true, 0x1FF);
    ASSERT_EQ(Make(config), 0);
    EXPECT_EQ(Port().SetHIDStatus(1, 0, 0), CALL_REJECTED);
}

TEST_F(ClientPortTest, VmStatisticsStartAndStop) {
    ASSERT_EQ(Make(), 0);
    // A stop before any start reports TASK_ALREADY_INACTIVE; after a start, the stop succeeds.
    EXPECT_EQ(Port().GetVmStats(false), TASK_ALREADY_INACTIVE);
    EXPECT_EQ(Port().GetVmStats(true), 0);
    EXPECT_EQ(Port().GetVmStats(false), 0);
}

// The managers get the client's channels observer; what it reports reaches
// the client through the loop, and it holds nothing of the client.
TEST_F(ClientPortTest, ChannelsObserverPostsThroughTheLoop) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    GrantAll();
    ASSERT_FALSE(factory->requests.empty());
    auto observer = client->GetChannelsObserver();
    // The request holds the observer weakly, and lock gives the same object the client returns.
    EXPECT_EQ(factory->requests[0].observer.lock(), observer);
    observer->onConnectionError("no route");
    // The error is queued, so the stop reason appears only after RunPending.
    loop->RunPending();
    EXPECT_EQ(client->GetStopReason(), CLIENT_CHANNEL_MANAGER_CONNECTION_FAILED);
    std::weak_ptr<QOZ::Client> weak = client;
    // Clearing made drops the factory's references to the managers, so releasing client must free
    // it, as weak.expired confirms.
    factory->made.clear();
    client.reset();
    EXPECT_TRUE(weak.expired());
    // The observer outlives the client; its report is posted to the loop and must not reach the
    // destroyed client.
    observer->onConnectionReady();  // the client is gone: posted, not delivered
}

// Two display requests in a row: one restart, the second configuration is
// the one the next display configuration asks for.
TEST_F(ClientPortTest, DisplayRequestsFoldIntoOne) {
    ASSERT_EQ(Make(), 0);
    EXPECT_TRUE(Port().IsDisplayManagementDisabled());  // no streamer version yet
    Connect();
    // Streamer version 2.1.0 turns display management on, as the check after readiness shows.
    Version(2, 1, 0);
    Auth(true, false);
    AnswerDisplayConfigs();
    GrantAll();
    ASSERT_EQ(client->GetClientState(), ClientState::ClientReady);
    EXPECT_FALSE(Port().IsDisplayManagementDisabled());
    Settings::ScreenConfiguration first;
    first.width = 1280;
    first.height = 720;
    first.rate = 60.0f;
    auto second = first;
    second.width = 2560;
    second.height = 1440;
    ASSERT_EQ(Port().SetResolution(0, first), 0);
    EXPECT_EQ(client->GetClientState(), ClientState::RestartStreaming);
    // The second request comes while the first one's restart is pending. It adds no second
    // reconfiguring state and only replaces the stored configuration, now 2560 wide.
    ASSERT_EQ(Port().SetResolution(0, second), 0);
    const auto states = RendererStates();
    EXPECT_EQ(std::count(states.begin(), states.end(), QOZ::RendererState::ReconfiguringDisplayManagement), 1);
    EXPECT_EQ(Port().GetOutputScreenConfiguration(0).width, 2560u);
    // The restart comes up again and asks for the new size.
    loop->RunPending();
    // The old session reports stopped, and advancing by kRestartDelayMs fires the restart that
    // makes the second channel.
    Notify(ControlNotification::Stopped);
    loop->AdvanceBy(QOZ::Client::kRestartDelayMs);
    ASSERT_EQ(channelsMade, 2);
    SetUpControl();
    // The new channel's display config request carries the second size.
    ASSERT_GT(channel->Count(Kind::kDisplayConfig), 0u);
    EXPECT_EQ(channel->Last(Kind::kDisplayConfig).request().displayconfig().resolution().width(), 2560u);
}

TEST_F(ClientPortTest, ScreenConfigurationForcedAndCapped) {
    struct Case {
        std::uint16_t width, height;
        float rate;
        std::uint64_t expectedWidth;
        float expectedRate;
    };
    const Case cases[] = {
        {0, 0, 0.0f, 1920, 30.0f},       // the local screen, rate capped
        {1280, 720, 0.0f, 1920, 30.0f},  // no rate: nothing forced
        {1280, 720, 50.0f, 1280, 30.0f},
    };
    // Traced with maxRefreshRate 30. No override gives the local width 1920 with the rate capped
    // to 30. 1280x720 with rate 0 is ignored, leaving 1920. 1280x720 at 50 is used, with 50 capped
    // to 30. Each Make replaces the previous client.
    for (const auto& c : cases) {
        QOZ::Client::Config config;
        config.maxRefreshRate = 30.0f;
        config.overrideWidth = c.width;
        config.overrideHeight = c.height;
        config.overrideRefreshRate = c.rate;
        ASSERT_EQ(Make(config), 0);
        const auto screen = Port().GetOutputScreenConfiguration(0);
        EXPECT_EQ(screen.width, c.expectedWidth) << c.width;
        EXPECT_EQ(screen.rate, c.expectedRate) << c.width;
    }
    QOZ::Client::Config safe;
    safe.displaySafeMode = true;
    ASSERT_EQ(Make(safe), 0);
    // Display safe mode forces no size, so output 0's width is 0.
    EXPECT_EQ(Port().GetOutputScreenConfiguration(0).width, 0u);
}

// A window opened for a further output while the session runs gets its
// video registered, and only its video, and started once granted.
TEST_F(ClientPortTest, OutputAddedToARunningSession) {
    ASSERT_EQ(Make(), 0);
    Ready();
    // The registration count is taken first, so exactly one more, for video only, can be checked.
    const auto before = Registrations();
    Port().AddNewVideoStream(1);
    AnswerDisplayConfigs();
    EXPECT_EQ(Registrations(), before + 1);
    EXPECT_EQ(channel->Last(Kind::kRegisterSession).request().registersession().has_video(), true);
    // Granting output 1's video starts its manager once and adds output 1 to the ids.
    Reply(StreamType::VIDEO, true, false, 1);
    EXPECT_EQ(M(StreamType::VIDEO, 1)->starts, 1);
    EXPECT_EQ(Port().GetOutputIds(), (std::set<std::uint8_t>{0, 1}));
}

TEST_F(ClientPortTest, StreamerRateReports) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    // Bitrates are kept per output and summed: 10000000 + 5000000 = 15000000.
    ASSERT_EQ(Port().OnCtrlChanV2BitrateChanged(0, 10000000), 0);
    ASSERT_EQ(Port().OnCtrlChanV2BitrateChanged(1, 5000000), 0);
    EXPECT_EQ(Port().GetTotalBitrate(), 15000000u);
    EXPECT_EQ(client->GetOutputBitrate(1), 5000000u);
    // A repeated report for output 1 replaces its value, so the total stays 15000000.
    ASSERT_EQ(Port().OnCtrlChanV2BitrateChanged(1, 5000000), 0);
    EXPECT_EQ(Port().GetTotalBitrate(), 15000000u);
    ASSERT_EQ(Port().OnCtrlChanV2FramerateChanged(30.0f), 0);
    EXPECT_EQ(Port().GetFramerate(), 30.0f);
    // A NaN framerate is refused, and the last accepted rate, 30, stays.
    EXPECT_EQ(Port().OnCtrlChanV2FramerateChanged(std::nanf("")), CALL_REJECTED);
    EXPECT_EQ(Port().GetFramerate(), 30.0f);
}

// Every three minutes the main video channel's counters since the previous
// report reach the VM proxy; a replaced manager or counters that went back
// start again instead of wrapping.
TEST_F(ClientPortTest, PeriodicVideoMetricsSinceThePreviousReport) {
    UseControlledManagers();
    QOZ::Client::Config config;
    config.vmProxyToken = QOZ::SecretString(std::string("bearer"));
    config.sessionId = "s-1";
    ASSERT_EQ(Make(config), 0);
    vmProxy->stopped = false;
    // The VM proxy must be up and a sessionId set for the metrics timer to be armed once the
    // client is ready.
    client->OnVmProxyUpAndRunning(true);
    SetUpControl();
    GrantAll();
    ASSERT_EQ(client->GetClientState(), ClientState::ClientReady);
    ASSERT_TRUE(client->IsVideoMetricsTimerArmed());
    // Collects received_frames from every document the proxy got, then clears them so each call
    // sees one period only.
    auto frames = [this] {
        std::vector<std::uint64_t> found;
        for (const auto& document : vmProxy->metrics) {
            if (document.contains("values") && document["values"].contains("received_frames")) {
                found.push_back(document["values"]["received_frames"].get<std::uint64_t>());
            }
        }
        vmProxy->metrics.clear();
        return found;
    };
    auto& metrics = C(StreamType::VIDEO)->metrics;
    metrics.kind = ::VideoNetworkMetrics::kKindTcp;
    metrics.video.receivedFrames = 100;
    vmProxy->metrics.clear();
    loop->AdvanceBy(QOZ::Client::kVideoMetricsPeriodMs);
    // Traced: the first report sends 100 - 0 = 100 and the next 130 - 100 = 30. When the counter
    // falls from 130 to 10 the difference is not wrapped: 10 is sent as a fresh start.
    EXPECT_EQ(frames(), std::vector<std::uint64_t>{100});
    metrics.video.receivedFrames = 130;
    loop->AdvanceBy(QOZ::Client::kVideoMetricsPeriodMs);
    EXPECT_EQ(frames(), std::vector<std::uint64_t>{30});
    metrics.video.receivedFrames = 10;  // the channel started again
    loop->AdvanceBy(QOZ::Client::kVideoMetricsPeriodMs);
    EXPECT_EQ(frames(), std::vector<std::uint64_t>{10});
    // The VM proxy takes no metrics: the timer ends and nothing more is sent.
    ASSERT_EQ(Port().Forward(KestroVmProxyMetricCmdUnsupportedEvent{7}), 0);
    EXPECT_FALSE(client->IsVideoMetricsTimerArmed());
    EXPECT_EQ(client->SendConfigMetrics("bitrate"), -1);
    loop->AdvanceBy(QOZ::Client::kVideoMetricsPeriodMs);
    EXPECT_TRUE(frames().empty());
}

TEST_F(ClientPortTest, MetricsTimerNeedsASessionId) {
    ASSERT_EQ(Make(), 0);
    EXPECT_EQ(client->VmProxyVideoMetricsTimerStart(), CALL_REJECTED);
    EXPECT_FALSE(client->IsVideoMetricsTimerArmed());
}

TEST_F(ClientPortTest, UserActionsAreSessionEvents) {
    ASSERT_EQ(Make(), 0);
    SetUpControl();
    GrantAll();
    // Steps from the setup are dropped, so only the user actions below are compared.
    steps.clear();
    ASSERT_EQ(Port().SetStreamingProfile(QOZ::StreamingProfile::Reliability), 0);
    ASSERT_EQ(Port().RestartStreaming(1), 0);
    // SetCodec records "set_codec" and then stops the control session, adding two steps.
    Port().SetCodec(VideoCodecEnum::H265, {});
    EXPECT_EQ(steps, (std::vector<std::string>{"streaming_profile_changed", "reco_streaming", "set_codec",
                                               "ctrlchan_stop_session"}));
}

TEST(SessionClientFactory, ConfigurationMapped) {
    struct Case {
        const char* name;
        std::function<void(QOZ::ClientConfig&)> edit;
        std::function<void(const QOZ::SessionClientConfig&)> check;
    };
    const std::vector<Case> cases{
        {"bitrate 0 keeps the default", [](auto& c) { c.bitrate = 0; },
         [](const auto& s) { EXPECT_EQ(s.bitrate, QOZ::SessionClientConfig{}.bitrate); }},
        {"bitrate capped", [](auto& c) { c.bitrate = 90000000; },
         [](const auto& s) { EXPECT_EQ(s.bitrate, QOZ::ClientConfig::kMaxBitrate); }},
        {"default codecs", [](auto&) {},
         [](const auto& s) {
             EXPECT_EQ(s.videoCodec, VideoCodecEnum::H264);
             EXPECT_EQ(s.audioOutCodec, AudioCodecEnum::Opus);
         }},
        {"microphone choice wins", [](auto& c) {
             c.useMic = true;
             c.enableMic = false;
         },
         [](const auto& s) { EXPECT_FALSE(s.audioInEnabled); }},
        {"address and token", [](auto& c) {
             c.ip = "192.0.2.1";
             c.port = 100;
             c.token = QOZ::SecretString(std::string("tok"));
         },
         [](const auto& s) {
             EXPECT_EQ(s.host, "192.0.2.1");
             EXPECT_EQ(s.portOffset, 100);
             EXPECT_FALSE(s.vmProxyToken.empty());
         }},
    };
    // Each case starts from a default ClientConfig, edits one aspect and checks the mapped
    // SessionClientConfig. Bitrate 0 keeps the session default, and 90000000 is capped to
    // kMaxBitrate. useMic with enableMic false leaves audio in disabled. ip and port become host
    // and portOffset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QOZ::ClientConfig config;
        c.edit(config);
        c.check(QOZ::ToSessionConfig(config));
    }
}

TEST(SessionClientFactory, MakesAClientOnTheLoop) {
    QOZ::ClientConfig config;
    config.ip = "127.0.0.1";
    // Without a loop no client is made. With one, the port reports id 3 and the configured ip, and
    // Init answers 0.
    EXPECT_EQ(QOZ::MakeSessionClient(config, {}, nullptr, nullptr, 3, nullptr, nullptr), nullptr);
    auto loop = std::make_shared<ManualEventLoop>();
    auto port = QOZ::MakeSessionClient(config, {}, nullptr, nullptr, 3, nullptr, loop);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->GetId(), 3);
    EXPECT_EQ(port->GetConfig().ip, "127.0.0.1");
    EXPECT_EQ(port->Init(), 0);
}

}  // namespace
}  // namespace ClientTest
