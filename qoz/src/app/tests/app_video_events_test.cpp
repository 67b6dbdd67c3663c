/*
 * Drives the App with video events from the client, decoder and renderer, and checks how it
 * reacts. Codec and resolution refusals fall back once and then stop the client. Renderer failures
 * rebuild the renderer or quit. Rendering start shows the windows, and decoder events set the
 * framerate or stop. SetUp builds and inits the App, records the main window id and clears the
 * fake client's call log. Each test therefore sees only the calls caused by the events it
 * delivers.
 */
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

class VideoEventsTest : public AppFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(BuildAndInit(), 0);
        primary = app->GetPrimaryWindowId();
        factory->client->calls.clear();
    }
    // Exact match against one log entry, such as "SetVideoCodec 3"; a prefix does not count.
    bool ClientCalled(const std::string& entry) const {
        const auto& calls = factory->client->calls;
        return std::find(calls.begin(), calls.end(), entry) != calls.end();
    }
    int32_t primary = -1;
};

// The third field carries the refused codec. Refusing 2 leads to a SetVideoCodec 3 call; refusing
// 3 leaves nothing to try, so the client is stopped exactly once.
TEST_F(VideoEventsTest, CodecRefusalsTryTheNextCodecThenStop) {
    // H.264 refused: H.265 is tried.
    Deliver(KestroVideoConfigurationNotSupportedEvent{0, 0, 2, 3840, 2160, 0, 0});
    EXPECT_TRUE(ClientCalled("SetVideoCodec 3"));
    EXPECT_TRUE(factory->client->stops.empty());
    // H.265 refused too: nothing is left.
    Deliver(KestroVideoConfigurationNotSupportedEvent{0, 0, 3, 3840, 2160, 0, 0});
    EXPECT_EQ(factory->client->stops, (std::vector<int32_t>{VIDEO_DECODER_CODEC_NOT_SUPPORTED}));
}

// The expected fallback is the toString of a configuration that is 1920x1080 at 60 with every
// other field at its default. A second refusal at that size is not retried: it stops the client.
TEST_F(VideoEventsTest, AResolutionRefusalFallsBackOnceToTheSafeSize) {
    Deliver(KestroVideoConfigurationNotSupportedEvent{0, 0, 0, 7680, 4320, 0, 0});
    EXPECT_TRUE(ClientCalled("SetResolution 0 " + [] {
        Settings::ScreenConfiguration safe;
        safe.width = 1920;
        safe.height = 1080;
        safe.rate = 60.0f;
        return safe.toString();
    }()));
    Deliver(KestroVideoConfigurationNotSupportedEvent{0, 0, 0, 1920, 1080, 0, 0});
    EXPECT_EQ(factory->client->stops, (std::vector<int32_t>{VIDEO_DECODER_RESOLUTION_NOT_SUPPORTED}));
}

TEST_F(VideoEventsTest, TheMainWindowsRendererFailureQuitsWhateverItsId) {
    // This guarantees the main id is not 0, so a handler that only looked at window 0 would fail.
    ASSERT_NE(primary, 0);
    // Another window's failure leaves the App running.
    Deliver(KestroVideoRendererFatalErrorEvent{primary + 1, 0});
    EXPECT_EQ(app->GetState(), QOZ::AppState::Running);
    Deliver(KestroVideoRendererFatalErrorEvent{primary, 0});
    EXPECT_EQ(app->GetQuitCode(), VIDEO_RENDERER_FATAL_ERROR);
    EXPECT_EQ(app->GetQuitReason(), QOZ::QuitReason::RendererFatalError);
}

TEST_F(VideoEventsTest, ReadyShowsTheRenderingWindowsUnlessInServerMode) {
    factory->client->clientState = 3;  // not ready yet
    Deliver(KestroVideoRenderingStartEvent{0, 0, 0});
    EXPECT_FALSE(windows->windows[primary].shown);
    factory->client->clientState = 9;
    Deliver(KestroVideoRenderingStartEvent{0, 0, 0});
    EXPECT_TRUE(windows->windows[primary].shown);
    EXPECT_EQ(observer->rendererStates.back(), QOZ::RendererState::Ready);

    // The old App is destroyed before rebuilding with server mode on and a fresh window manager,
    // so the second Build starts clean.
    app.reset();
    windows = std::make_shared<FakeWindowManager>();
    options->server = true;
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroVideoRenderingStartEvent{0, 0, 0});
    EXPECT_FALSE(windows->windows[app->GetPrimaryWindowId()].shown);
}

// The first picture can be shown before the client's last channel starts:
// the client's start then completes the move to Ready.
TEST_F(VideoEventsTest, ClientStartAfterTheFirstPictureReachesReady) {
    // The first picture alone does not show the window; the later client-started event, with the
    // state at 9, shows it.
    factory->client->clientState = 3;  // channels still connecting
    Deliver(KestroVideoRenderingStartEvent{0, 0, 0});
    EXPECT_FALSE(windows->windows[primary].shown);
    factory->client->clientState = 9;
    Deliver(KestroClientStartedEvent{0});
    EXPECT_TRUE(windows->windows[primary].shown);
    EXPECT_EQ(observer->rendererStates.back(), QOZ::RendererState::Ready);
}

TEST_F(VideoEventsTest, AutomaticFramerateFollowsTheDecoder) {
    // The sixth and seventh values are 60 and 30, and the client is asked for 30. With automatic
    // framerate off, the queue-full event's 24 causes no call.
    Deliver(KestroVideoDecoderTooSlowEvent{0, 1000, 5, 30, 40, 60.0f, 30.0f});
    EXPECT_TRUE(ClientCalled("SetFramerate 30"));
    // The log is cleared so that the earlier SetFramerate cannot satisfy the check below.
    factory->client->calls.clear();
    QOZ::CompletionHandle none;
    Deliver(KestroAppSetAutomaticFramerateEvent{false, none});
    Deliver(KestroVideoDecoderQueueFullEvent{0, 2000, 40, 60.0f, 24.0f});
    EXPECT_FALSE(ClientCalled("SetFramerate 24"));
}

TEST_F(VideoEventsTest, DecoderFailuresStopTheClient) {
    Deliver(KestroVideoDecoderFatalErrorEvent{0, 0});
    Deliver(KestroVideoDecoderInitFailedEvent{0, 0});
    // Each failure stops the client with its own code, in delivery order.
    EXPECT_EQ(factory->client->stops, (std::vector<int32_t>{VIDEO_DECODER_FATAL_ERROR, VIDEO_DECODER_INIT_FAILED}));
    Deliver(KestroVideoDecoderRequiresIFrameEvent{0, 0});
    Deliver(KestroVideoDecoderRequiresIFrameEvent{3, 0});
    // Only the event whose first field is 0 leads to a RequestIFrame 0; the one naming 3 adds
    // nothing.
    EXPECT_EQ(std::count(factory->client->calls.begin(), factory->client->calls.end(), "RequestIFrame 0"), 1);
}

TEST_F(VideoEventsTest, ARendererThatMustBeRecreatedIsRebuiltOrEndsTheProgram) {
    // Holding the old renderer lets the test check that it was stopped once and replaced by a new
    // object. The client restarts its stream.
    const auto before = factory->renderers.at(primary);
    Deliver(KestroVideoRendererRequireRecreateEvent{primary, 0});
    EXPECT_EQ(before->stops, 1);
    EXPECT_NE(factory->renderers.at(primary), before);
    EXPECT_TRUE(ClientCalled("RestartStreaming 1"));
    // With renderer init now failing, the second rebuild cannot succeed and the App quits.
    factory->rendererInitResult = -1;
    Deliver(KestroVideoRendererRequireRecreateEvent{primary, 0});
    EXPECT_EQ(app->GetQuitCode(), VIDEO_RENDERER_CREATION_FAILED);
    EXPECT_EQ(app->GetQuitReason(), QOZ::QuitReason::RenderingNotSupported);
}

}  // namespace
}  // namespace AppTest
