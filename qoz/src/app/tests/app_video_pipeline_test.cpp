/*
 * Checks the video pipeline the App chooses at start-up and when codec or chroma change. It also
 * checks how bitrate requests are clamped and reported, and how network-quality swings schedule a
 * traceroute. Commands answer through CompletionHandles that Answers records. Results the fake
 * client reports from another thread reach the observer only after windows->loop.RunPending() runs
 * the queued work on the main loop.
 */
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

using QOZ::CompletionHandle;

// Each handle appends its result in the order handles complete. The lambda captures this, so an
// Answers must outlive every handle it made.
struct Answers {
    std::vector<int32_t> results;
    CompletionHandle Make() {
        return CompletionHandle::FromFunction([this](int32_t r) { results.push_back(r); });
    }
};

// Each case rebuilds the App from the changed options and compares the chosen decoder on both the
// App and the client's config. The expected fallback count is 0 in every case.
TEST_F(AppFixture, StartupSelectsTheFirstPipelineThatAcceptsTheRequest) {
    struct Case {
        const char* name;
        VideoCodecEnum codec;
        VideoChroma chroma;
        DecodingMode mode;
        DecoderType decoder;
        int fallbacks;
    };
    const std::vector<Case> cases = {
        {"defaults", VideoCodecEnum::Default, VideoChroma::Default, DecodingMode::Default, DecoderType::AvFoundation,
         0},
        {"AV1 needs software decoding", VideoCodecEnum::AV1, VideoChroma::Default, DecodingMode::Default,
         DecoderType::FFmpeg, 0},
        {"4:4:4", VideoCodecEnum::H264, VideoChroma::VC444, DecodingMode::Default, DecoderType::FFmpeg, 0},
        {"software asked", VideoCodecEnum::H264, VideoChroma::Default, DecodingMode::Software, DecoderType::FFmpeg, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options->video_codec = c.codec;
        options->video_chroma = c.chroma;
        options->decoding_mode = c.mode;
        // A fresh window manager and observer per case keep windows and counts from leaking into
        // the next case; the factory is shared by all cases.
        windows = std::make_shared<FakeWindowManager>();
        observer = std::make_shared<RecordingObserver>();
        ASSERT_EQ(BuildAndInit(), 0);
        EXPECT_EQ(app->GetSelectedPipeline().decoder, c.decoder);
        EXPECT_EQ(factory->client->config.pipeline.decoder, c.decoder);
        EXPECT_EQ(observer->softwareFallbacks, c.fallbacks);
        // The App is destroyed before the next BuildAndInit.
        app.reset();
    }
    // The debug text of an FFmpeg decoder names its mode.
    options->decoding_mode = DecodingMode::Software;
    windows = std::make_shared<FakeWindowManager>();
    ASSERT_EQ(BuildAndInit(), 0);
    EXPECT_EQ(app->GetDebugInfo().decoderType, "FFmpeg - Software");
}

// With no decoder test in the catalog no pipeline passes, so init returns 302 and the quit reason
// is RenderingNotSupported.
TEST_F(AppFixture, NoPipelineEndsTheStartup) {
    factory->catalog.decoderTests.clear();
    EXPECT_EQ(BuildAndInit(), 302);
    EXPECT_EQ(app->GetQuitReason(), QOZ::QuitReason::RenderingNotSupported);
}

TEST_F(AppFixture, CodecChangesReconfigureOrAskTheClient) {
    ASSERT_EQ(BuildAndInit(), 0);
    Answers answers;
    // H.265 keeps the hardware pipeline: the client changes its codec.
    Deliver(KestroAppSetCodecEvent{-1, VideoCodecEnum::H265, true, answers.Make()});
    // The command answers 0 at once, before the client's own result arrives.
    EXPECT_EQ(answers.results, (std::vector<int32_t>{0}));
    ASSERT_EQ(factory->client->codecCallbacks.size(), 1u);
    // The client answers from its own thread: the result arrives as an event.
    std::thread clientThread([cb = factory->client->codecCallbacks[0]] { cb(VideoCodecEnum::H265, 0); });
    clientThread.join();
    EXPECT_TRUE(observer->codecApplied.empty());
    windows->loop.RunPending();
    ASSERT_EQ(observer->codecApplied.size(), 1u);
    EXPECT_EQ(factory->client->userCodec, VideoCodecEnum::H265);

    // Without the user flag nothing is asked, and the command still answers.
    Deliver(KestroAppSetCodecEvent{-1, VideoCodecEnum::H264, false, answers.Make()});
    // Still one request, so the false flag asked nothing of the client; the command still
    // answered, and results reach {0, 0, 0} after the next change.
    EXPECT_EQ(factory->client->codecRequests.size(), 1u);

    // AV1 needs the software pipeline: every window's renderer is rebuilt and
    // the client restarts with the new pipeline.
    const int32_t window = app->GetPrimaryWindowId();
    const auto oldRenderer = factory->renderers.at(window);
    Deliver(KestroAppSetCodecEvent{-1, VideoCodecEnum::AV1, true, answers.Make()});
    EXPECT_EQ(answers.results, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(oldRenderer->stops, 1);
    EXPECT_NE(factory->renderers.at(window), oldRenderer);
    // The client gets the new pipeline once, as a restart, not as a codec change.
    ASSERT_EQ(factory->client->pipelines.size(), 1u);
    EXPECT_EQ(factory->client->pipelines[0].decoder, DecoderType::FFmpeg);
    EXPECT_EQ(app->GetSelectedPipeline().codec, VideoCodecEnum::AV1);
}

TEST_F(AppFixture, ChromaChanges) {
    ASSERT_EQ(BuildAndInit(), 0);
    Answers answers;
    Deliver(KestroAppSetVideoChromaEvent{VideoChroma::Undefined, answers.Make()});
    Deliver(KestroAppSetVideoChromaEvent{app->GetSelectedPipeline().chroma, answers.Make()});
    EXPECT_TRUE(factory->client->pipelines.empty());
    Deliver(KestroAppSetVideoChromaEvent{VideoChroma::VC444, answers.Make()});
    // Undefined is refused with 1. Asking for the current chroma answers 0 with no pipeline
    // change, and 4:4:4 answers 0 and moves to FFmpeg, as at start-up.
    EXPECT_EQ(answers.results, (std::vector<int32_t>{1, 0, 0}));
    EXPECT_EQ(app->GetSelectedPipeline().decoder, DecoderType::FFmpeg);
    // A renderer that cannot be rebuilt ends the program.
    factory->rendererInitResult = -1;
    Deliver(KestroAppSetVideoChromaEvent{VideoChroma::VC420, answers.Make()});
    EXPECT_EQ(answers.results.back(), 1);
    EXPECT_EQ(app->GetQuitCode(), VIDEO_RENDERER_CREATION_FAILED);
}

TEST_F(AppFixture, BitrateRequestsAreClampedAndAnsweredOnTheMainThread) {
    ASSERT_EQ(BuildAndInit(), 0);
    observer->bitrateApplied.clear();
    Answers answers;
    Deliver(KestroAppSetBitrateEvent{100000000, answers.Make()});
    EXPECT_EQ(answers.results, (std::vector<int32_t>{0}));
    // 100000000 is above the maximum, so the client is asked for kMaxBitrate.
    ASSERT_EQ(factory->client->bitrates, (std::vector<uint32_t>{QOZ::App::kMaxBitrate}));
    // The client reports another figure: the one asked for is reported.
    std::thread([cb = factory->client->bitrateCallbacks[0]] { cb(5, 0, 0); }).join();
    windows->loop.RunPending();
    ASSERT_EQ(observer->bitrateApplied.size(), 1u);
    // The client reported 5, but the observer gets the clamped figure that was asked for.
    EXPECT_EQ(observer->bitrateApplied[0].first, QOZ::App::kMaxBitrate);
    // A completion that arrives after the App is gone is harmless.
    Deliver(KestroAppSetBitrateRatioEvent{0.25f, answers.Make()});
    // This copies the last callback so it can run after app.reset(); the test passes if calling it
    // and running the loop raise no fault.
    auto late = factory->client->bitrateCallbacks.back();
    app.reset();
    late(1, 0, 0);
    windows->loop.RunPending();
}

TEST_F(AppFixture, AQualitySwingTriggersOneDelayedTraceroute) {
    using S = VideoNetworkNotifications::State;
    uint32_t now = 10000;
    options->disable_state_timeout = true;  // the clock moves past the start-up time-outs
    ASSERT_EQ(BuildAndInit(), 0);
    // The App's clock stays at 10000 while loop.AdvanceBy moves only the loop's timers. So the 5 s
    // delay runs on the loop, and "recent" is judged on the App clock.
    app->SetClock([&] { return now; });
    Deliver(KestroNetworkTracerouteUpdateEvent{3.0, 30.0, nlohmann::json::object(), 1000});
    // Start-up may already have run traceroutes, so counts are compared against this baseline.
    const auto runs = factory->traceroute->hosts.size();

    // Great -> laggy -> great within 5 s: no traceroute.
    Deliver(KestroNetworkNotificationStateChangedEvent{0, S::kGreat, S::kLaggy});
    Deliver(KestroNetworkNotificationStateChangedEvent{0, S::kLaggy, S::kGreat});
    windows->loop.AdvanceBy(6000);
    EXPECT_EQ(factory->traceroute->hosts.size(), runs);
    // Great -> laggy that lasts: one traceroute 5 s later.
    Deliver(KestroNetworkNotificationStateChangedEvent{0, S::kGreat, S::kLaggy});
    windows->loop.AdvanceBy(4999);
    EXPECT_EQ(factory->traceroute->hosts.size(), runs);
    windows->loop.AdvanceBy(1);
    EXPECT_EQ(factory->traceroute->hosts.size(), runs + 1);
    // Three state changes for client 0 so far, one per event.
    EXPECT_EQ(observer->networkStates.size(), 3u);
    // Another client is not followed.
    Deliver(KestroNetworkNotificationStateChangedEvent{7, S::kGreat, S::kLaggy});
    EXPECT_EQ(observer->networkStates.size(), 3u);
    // A recent traceroute is not repeated unless forced.
    Deliver(KestroNetworkTracerouteUpdateEvent{3.0, 30.0, nlohmann::json::object(), now - 10});
    Deliver(KestroNetworkNotificationStateChangedEvent{0, S::kLaggy, S::kGreat});
    windows->loop.AdvanceBy(5000);
    EXPECT_EQ(factory->traceroute->hosts.size(), runs + 1);
    Answers answers;
    // Forcing ignores that age, adds a run and answers 0.
    Deliver(KestroNetworkForceTracerouteEvent{answers.Make()});
    EXPECT_EQ(factory->traceroute->hosts.size(), runs + 2);
    EXPECT_EQ(answers.results, (std::vector<int32_t>{0}));
    // No timer is left scheduled once the forced run is done.
    EXPECT_EQ(windows->loop.LiveTimerCount(), 0u);
}

TEST_F(AppFixture, TracerouteReportsReachTheObservers) {
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroNetworkTracerouteStartedEvent{50});
    Deliver(KestroNetworkTracerouteUpdateEvent{1.5, 20.0, nlohmann::json{{"hops", 3}}, 60});
    // The start event reports -1, -1, meaning no figure yet, and the update then reports its two
    // values.
    EXPECT_EQ(observer->pings, (std::vector<std::pair<double, double>>{{-1.0, -1.0}, {1.5, 20.0}}));
    bool metric = false;
    // Any metric named network_traceroute carrying the hop count from the update satisfies the
    // check.
    for (const auto& m : *factory->metrics) {
        metric |= m["name"] == "network_traceroute" && m["values"]["result"]["hops"] == 3;
    }
    EXPECT_TRUE(metric);
}

}  // namespace
}  // namespace AppTest
