/*
 * Checks that each ComChanInterface notification reaches the launcher end of a socketpair as one
 * JSON line, and that an action command written by the launcher reaches the handler registered for
 * it. The test first calls the interface before Init and then Inits it on the client socket,
 * waiting for the started event. It then runs a table of calls in order, each followed by a marker
 * line. Last, it sends one action and then Stops, checking that calls before Init and after Stop
 * neither send nor fail.
 */
#include "comchan/com_chan_interface.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comchan/tests/comchan_test_support.h"

namespace {

using namespace ComChanTest;
using nlohmann::json;

TEST(ComChanInterfaceTest, NotificationsBecomeLauncherLines) {
    LauncherEnd link;
    Recorder events;
    Recorder actions;
    QOZ::ComChanInterface link_end;
    // Registered before Init; the command written near the end selects this handler by its
    // "windowVisibility" type, and the handler records the dump of the args.
    link_end.RegisterAction(QOZ::ActionType::WindowVisibility, [&](const json& args) { actions.Add(args.dump()); });
    // Before Init nothing is sent and nothing fails.
    EXPECT_FALSE(link_end.IsReady());
    // Anything written here would sit ahead of the first expected line and shift every comparison
    // in the loop below.
    link_end.OnBitrateChanged(1);
    link_end.Stop();

    // The started event arrives asynchronously, so readiness is checked only after waiting for it.
    link_end.Init(link.client(), [&](const KestroComChanEvents& event) {
        events.Add(std::holds_alternative<KestroComChanStartedEvent>(event) ? "started" : "stopped");
    });
    ASSERT_TRUE(events.WaitFor("started"));
    EXPECT_TRUE(link_end.IsReady());

    struct Case {
        std::function<void()> call;
        std::string line;  // empty: nothing is sent
    };
    // Builds the expected notification line; the keys are in sorted order ("args" before "type")
    // because nlohmann::json objects dump their keys sorted.
    const auto N = [](const std::string& type, const std::string& args) {
        return R"({"channel":"notification","data":{"args":)" + args + R"(,"type":")" + type + R"("}})";
    };
    const std::vector<Case> cases = {
        {[&] { link_end.OnUserSetBitrate(4000000000u); }, N("userSetBitrate", R"({"bitrate":4000000000})")},
        {[&] { link_end.OnUserBitrateApplied(5, -3); },
         N("userBitrateApplied", R"({"bitrate":5,"error":-3})")},
        {[&] { link_end.OnBitrateChanged(7); }, N("bitrateChanged", R"({"bitrate":7})")},
        {[&] { link_end.OnUserSetCodec(VideoCodecEnum::H265); }, N("userSetCodec", R"({"codec":"H265"})")},
        {[&] { link_end.OnUserSetCodec(static_cast<VideoCodecEnum>(5)); },
         N("userSetCodec", R"({"codec":""})")},
        {[&] { link_end.OnUserCodecApplied(VideoCodecEnum::AV1, 0); },
         N("userCodecApplied", R"({"codec":"AV1","error":0})")},
        {[&] { link_end.OnCodecChanged(3, VideoCodecEnum::H264); }, N("codecChanged", R"({"codec":"H264"})")},
        {[&] { link_end.OnAutomaticFramerateSettingChanged(true); },
         N("automaticFramerateSettingChanged", R"({"automatic":true})")},
        {[&] { link_end.OnWindowVisible(); }, N("windowVisibility", R"({"visibility":"visible"})")},
        {[&] { link_end.OnWindowHidden(); }, N("windowVisibility", R"({"visibility":"hidden"})")},
        {[&] { link_end.OnRendererStateChanged(static_cast<QOZ::RendererState>(37)); },
         N("rendererStateChanged", R"({"state":"Ready"})")},
        {[&] { link_end.OnRendererStateChanged(static_cast<QOZ::RendererState>(51)); },
         N("rendererStateChanged", R"({"state":""})")},
        {[&] { link_end.OnRendererReady(false); }, N("rendererReady", R"({"ready":false})")},
        {[&] {
             // The metric object is expected to pass through unchanged as the args of
             // "rendererMetrics".
             link_end.OnSendMetric(json{{"name", "m"}, {"v", 1}});
         },
         N("rendererMetrics", R"({"name":"m","v":1})")},
        {[&] { link_end.OnChannelStatus("video", "connected", ""); },
         R"({"channel":"video","status":"connected"})"},
        {[&] { link_end.OnChannelError("ctrl", "failed", -1, static_cast<QOZ::QuitReason>(11)); },
         R"({"channel":"ctrl","code":-1,"reason":"renderer_fatal_error","status":"failed"})"},
        {[&] { link_end.OnDynamicBitrateStateChanged(true, true); }, ""},
        {[&] { link_end.OnDynamicBitrateStateChanged(false, false); },
         N("dynamicBitrateStateChanged", R"({"enabled":false})")},
        {[&] { link_end.OnStreamingProfileChanged(QOZ::StreamingProfile::Undefined); },
         N("streamingProfileChanged", R"({"profile":"undefined"})")},
        {[&] { link_end.OnStreamingProfileChanged(QOZ::StreamingProfile::Manual); },
         N("streamingProfileChanged", R"({"profile":"manual"})")},
        {[&] { link_end.OnAudioOutCodecChanged(AudioCodecEnum::Undefined); },
         N("audioOutCodecChanged", R"({"codec":"undefined"})")},
        {[&] { link_end.OnAudioOutCodecChanged(AudioCodecEnum::Opus); },
         N("audioOutCodecChanged", R"({"codec":"opus"})")},
    };
    for (const Case& c : cases) {
        c.call();
        // A marker after each call shows that a suppressed one sent nothing.
        link_end.OnRendererReady(true);
        // An empty line marks a call that must send nothing, so only the marker is read.
        if (!c.line.empty()) {
            EXPECT_EQ(link.ReadLine(), c.line);
        }
        // If a suppressed call did send a line, that line is read here instead of the marker and
        // the comparison fails.
        EXPECT_EQ(link.ReadLine(), N("rendererReady", R"({"ready":true})")) << c.line;
    }

    // Commands are read one line at a time, so the trailing line feed is needed for this one to be
    // handled.
    link.Write(R"({"cmd":"action","data":{"type":"windowVisibility","args":{"visibility":"hidden"}}})"
               "\n");
    EXPECT_TRUE(actions.WaitFor(R"({"visibility":"hidden"})"));

    // After Stop the stopped event is awaited before readiness is checked, since it arrives
    // asynchronously.
    link_end.Stop();
    EXPECT_TRUE(events.WaitFor("stopped"));
    EXPECT_FALSE(link_end.IsReady());
    link_end.OnBitrateChanged(1);  // after Stop: nothing, no failure
}

}  // namespace
