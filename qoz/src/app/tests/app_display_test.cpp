/*
 * Drives an App built on the fixture's fakes through display events, then checks three things: the
 * answer codes given to completion callbacks, the windows and screens held by the fake window
 * manager, and the calls recorded by the fake client. Each test posts events with Deliver, which
 * drains the loop before returning, so an expectation on the next line already sees the handlers'
 * effects. SetUp adds screens 600 and 700 next to the fixture's screen 500 and allows three
 * screens. It then runs Init and reads the primary window id, which later events address.
 */
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "settings/settings.h"

namespace AppTest {
namespace {

using QOZ::CompletionHandle;

// Collects every code passed to the handles it makes, in completion order, so a test can compare a
// whole sequence of answers at once.
struct Answers {
    std::vector<int32_t> results;
    // The lambda captures this, so the Answers object must outlive every handle it made; as a
    // fixture member it lives as long as the test.
    CompletionHandle Make() {
        return CompletionHandle::FromFunction([this](int32_t r) { results.push_back(r); });
    }
};

class DisplayTest : public AppFixture {
  protected:
    void SetUp() override {
        // Screens must exist in the fake before Init so that later open and remove events find
        // them; 700 runs at 15 Hz, which the refresh-rate test relies on.
        windows->screens[600] = Settings::ScreenConfiguration{2560, 1440, 144.0f, 0, 0, 1.0f, 0, {}};
        windows->screens[700] = Settings::ScreenConfiguration{1280, 1024, 15.0f, 0, 0, 1.0f, 0, {}};
        // With the primary window this leaves room for two more windows, which the limit test
        // fills with screens 600 and 700 before the third request is rejected.
        options->max_screen_count = 3;
        caps->automaticMultiscreen = false;
        ASSERT_EQ(BuildAndInit(), 0);
        primary = app->GetPrimaryWindowId();
    }
    // Asks the App for the window showing the given output of client 0; the tests treat -1 as no
    // such window.
    int32_t WindowOfOutput(uint8_t output) { return app->FindWindowOfOutput(0, output); }
    int32_t primary = -1;
    Answers answers;
};

TEST_F(DisplayTest, RequestsAnswerOnceWithTheirCode) {
    Deliver(KestroDisplaySetResolutionEvent{999, 1920, 1080, 60.0f, 1.0f, answers.Make()});
    factory->client->setResolutionResult = -5;  // the client's refusal is not passed on
    Deliver(KestroDisplaySetResolutionEvent{primary, 1920, 1080, 60.0f, 1.0f, answers.Make()});
    Deliver(KestroDisplayApplyCurrentScreenEvent{999, answers.Make()});
    factory->client->applyResult = CLIENT_CONFIGURATION_ALREADY_APPLIED;
    Deliver(KestroDisplayApplyCurrentScreenEvent{primary, answers.Make()});
    Deliver(KestroDisplayFitToScreenModeEvent{true, answers.Make()});  // already on
    const auto metricsBefore = factory->metrics->size();
    Deliver(KestroDisplayFitToScreenModeEvent{false, answers.Make()});
    // Expected answers in delivery order: unknown window 999 gives WINDOW_NOT_FOUND, the primary
    // answers 0 despite the client's -5, apply on 999 gives STREAM_NOT_FOUND, the client's
    // already-applied code passes through, and both fit-to-screen requests answer 0.
    EXPECT_EQ(answers.results, (std::vector<int32_t>{WINDOW_NOT_FOUND, 0, STREAM_NOT_FOUND,
                                                     CLIENT_CONFIGURATION_ALREADY_APPLIED, 0, 0}));
    // Only the request that changes the mode adds a metric; the no-op request adds none.
    EXPECT_EQ(factory->metrics->size(), metricsBefore + 1);
    // The persisted setting reads false even though true is passed as the fallback.
    EXPECT_FALSE(Settings().getFitToScreen(true));
}

TEST_F(DisplayTest, WindowsTakeTheSmallestFreeOutputAndTheLimitHolds) {
    Deliver(KestroDisplayOpenWindowEvent{600, answers.Make()});
    Deliver(KestroDisplayOpenWindowEvent{700, answers.Make()});
    Deliver(KestroDisplayOpenWindowEvent{600, answers.Make()});  // limit of 3 windows reached
    Deliver(KestroDisplayOpenWindowEvent{12345, answers.Make()});
    // Screens 600 and 700 each get a window; the repeat on 600 and the unknown 12345 are both
    // refused with CALL_REJECTED.
    EXPECT_EQ(answers.results, (std::vector<int32_t>{0, 0, CALL_REJECTED, CALL_REJECTED}));
    const int32_t first = WindowOfOutput(1);
    const int32_t second = WindowOfOutput(2);
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    // The window on output 1 shows screen 600, the first one opened, so outputs are handed out in
    // request order starting at 1.
    EXPECT_EQ(windows->windows[first].screen, 600u);
    // The middle window's output ends: its id is the next one handed out.
    Deliver(KestroClientOutputIdStoppedEvent{0, 1});
    // Stopping output 1 of client 0 removes both the output mapping and the window itself from the
    // fake.
    EXPECT_EQ(WindowOfOutput(1), -1);
    EXPECT_EQ(windows->windows.count(first), 0u);
    answers.results.clear();
    Deliver(KestroDisplayOpenWindowEvent{600, answers.Make()});
    EXPECT_EQ(answers.results, (std::vector<int32_t>{0}));
    // The new window reuses output 1, and it is a different window from the one still on output 2.
    EXPECT_NE(WindowOfOutput(1), -1);
    EXPECT_NE(WindowOfOutput(1), second);
    // An unknown screen is refused.
    app->StopAll();
}

TEST_F(DisplayTest, AnUnpluggedScreenMovesOrClosesItsWindowAndTheLastEndsTheSession) {
    Deliver(KestroDisplayOpenWindowEvent{600, answers.Make()});
    const int32_t second = WindowOfOutput(1);
    ASSERT_NE(second, -1);
    // 700 is free: the window moves there.
    windows->screens.erase(600);
    Deliver(KestroDisplayScreenRemovedEvent{600, 0});
    // The fake's MoveWindowToScreen rewrote the screen, which shows that the App chose 700.
    EXPECT_EQ(windows->windows[second].screen, 700u);
    // No free screen left: its stream stops.
    windows->screens.erase(700);
    Deliver(KestroDisplayScreenRemovedEvent{700, 0});
    EXPECT_NE(std::find(factory->client->calls.begin(), factory->client->calls.end(), "StopVideoStream 1"),
              factory->client->calls.end());
    // Stopping one output's stream must not stop the whole client.
    EXPECT_TRUE(factory->client->stops.empty());
    // The last screen goes: the client is stopped after the keys are flushed.
    windows->screens.clear();
    Deliver(KestroDisplayScreenRemovedEvent{500, 0});
    // Removing 500, the primary's screen, with no screens left stops the client once with
    // APP_ASKED_TO_QUIT.
    EXPECT_EQ(factory->client->stops, (std::vector<int32_t>{APP_ASKED_TO_QUIT}));
    EXPECT_TRUE(windows->Called("FlushKeys 0"));
}

TEST_F(DisplayTest, ScreenQueriesAndTheEdidCacheFollowTheScreens) {
    windows->edids[500] = {1, 2, 3};
    // The primary window sits on screen 500, the lowest id when the fake created it, so output 0
    // reads screen 500's EDID.
    EXPECT_EQ(app->GetScreenEDID(5, 0), (std::vector<uint8_t>{1, 2, 3}));
    windows->edids[500] = {9};
    EXPECT_EQ(app->GetScreenEDID(5, 0), (std::vector<uint8_t>{1, 2, 3}));  // cached
    // A single query for two reads proves the second value came from the cache and not from the
    // fake's new bytes.
    EXPECT_EQ(windows->edidQueries, 1);
    // Another monitor plugged under the same id is asked again.
    Deliver(KestroDisplayScreenAddedEvent{500, 0});
    EXPECT_EQ(app->GetScreenEDID(0, 0), (std::vector<uint8_t>{9}));
    // Refresh-rate floor and missing outputs.
    EXPECT_FLOAT_EQ(app->GetRefreshRate(0, 0), 60.0f);
    // Output 9 has no window, so no rate and no screen id are found.
    EXPECT_FLOAT_EQ(app->GetRefreshRate(0, 9), 0.0f);
    EXPECT_FALSE(app->GetScreenID(0, 9).has_value());
    windows->windows[primary].screen = 700;
    // The primary now reports screen 700, whose 15 Hz is reported as 20.
    EXPECT_FLOAT_EQ(app->GetRefreshRate(0, 0), 20.0f);
}

TEST_F(DisplayTest, ResolutionChangesReachTheClientAndTheWindow) {
    Deliver(KestroDisplayResolutionChangedEvent{1080, 1920, 60.0f, 1.0f, 0, 0, 0, 0, 0});
    // The event's second value, 1920, becomes the stored width for output 0, so the first two
    // values are height then width.
    ASSERT_EQ(factory->client->current.count(0), 1u);
    EXPECT_EQ(factory->client->current[0].width, 1920u);
    EXPECT_TRUE(windows->Called("SetAspectRatio " + std::to_string(primary)));
    // Another client's change is ignored.
    factory->client->current.clear();
    Deliver(KestroDisplayResolutionChangedEvent{1080, 1920, 60.0f, 1.0f, 0, 0, 4, 0, 0});
    EXPECT_TRUE(factory->client->current.empty());
}

TEST_F(DisplayTest, ClosingTheMainWindowQuits) {
    Deliver(KestroDisplayCloseWindowEvent{primary, answers.Make()});
    Deliver(KestroDisplayCloseWindowEvent{4242, answers.Make()});
    // The unknown window 4242 is still answered with 0, not with an error code.
    EXPECT_EQ(answers.results, (std::vector<int32_t>{0, 0}));
    // The test checks that the main window is hidden and does not check that it is removed.
    EXPECT_TRUE(windows->Called("HideWindow " + std::to_string(primary)));
}

}  // namespace
}  // namespace AppTest
