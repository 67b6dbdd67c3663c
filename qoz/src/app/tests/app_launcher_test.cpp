// The App on a real launcher link (a socketpair end in NODE_CHANNEL_FD).
#include <cstdlib>
#include <string>

#include "app/exit_codes.h"
#include "app_fixture.h"
#include "comchan/com_chan_interface.h"
#include "comchan/tests/comchan_test_support.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

using QOZ::QuitReason;

// Gives the App a launcher link: NODE_CHANNEL_FD names the client end of the socketpair held in
// `launcher`, and the test writes requests to and reads replies from the other end.
class LauncherLinkTest : public AppFixture {
  protected:
    // Call before BuildAndInit, since Init is where the link is looked for; the descriptor is
    // passed as decimal text.
    void SetUpLink() { ::setenv("NODE_CHANNEL_FD", std::to_string(launcher.client()).c_str(), 1); }
    // Unsetting here keeps the variable from reaching later tests in the same process, such as
    // WithoutTheVariableNoLinkIsOpened, which expects no link at all.
    ~LauncherLinkTest() override { ::unsetenv("NODE_CHANNEL_FD"); }

    // Runs the manual loop until `done` holds or the time limit passes.
    template <typename Pred>
    bool RunUntil(Pred done) {
        // The deadline turns a request the App never carries out into a failed assertion instead
        // of a hung test.
        const auto deadline = std::chrono::steady_clock::now() + ComChanTest::kAwaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Launcher lines take effect only through tasks on the manual loop, so the loop must
            // be pumped while waiting; the short sleep gives the socket time to deliver.
            windows->loop.RunPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    ComChanTest::LauncherEnd launcher;
};

TEST_F(LauncherLinkTest, InitWaitsForTheLinkAndTheLauncherHidesAndShowsWindows) {
    SetUpLink();
    ASSERT_EQ(BuildAndInit(), 0);
    ASSERT_TRUE(app->GetComChan());
    EXPECT_TRUE(app->GetComChan()->IsReady());
    const int32_t window = app->GetPrimaryWindowId();
    // The window starts out shown so that a hide is an observable change.
    windows->windows[window].shown = true;

    // Malformed requests leave the process alive and change nothing.
    launcher.Write(R"({"cmd":"action","data":{"type":7,"args":{}}})" "\n");
    launcher.Write(R"({"cmd":"action","data":{"type":"windowVisibilityX","args":{}}})" "\n");
    launcher.Write(R"({"cmd":"action","data":{"type":"windowVisibility"}})" "\n");
    // The earlier three lines carry no usable visibility, so the hide awaited next comes from this
    // one: the type name is matched without regard to case.
    launcher.Write(R"({"cmd":"action","data":{"type":"WINDOWVISIBILITY","args":{"visibility":"hidden"}}})" "\n");
    ASSERT_TRUE(RunUntil([&] { return !windows->windows[window].shown; }));
    EXPECT_TRUE(windows->Called("HideWindow " + std::to_string(window)));
    // "visible" shows only the windows whose rendering started: none yet.
    launcher.Write(R"({"cmd":"action","data":{"type":"windowVisibility","args":{"visibility":"visible"}}})" "\n");
    launcher.Write(R"({"cmd":"action","data":{"type":"windowVisibility","args":{"visibility":3}}})" "\n");
    // The calls are cleared before the loop runs, so any ShowWindow caused by the "visible" or
    // numeric request is recorded after this point and caught below.
    windows->calls.clear();
    launcher.Write(R"({"cmd":"action","data":{"type":"windowVisibility","args":{"visibility":"hidden"}}})" "\n");
    // Lines are handled in order, so once this later hide is seen, the two requests before it have
    // been handled too.
    ASSERT_TRUE(RunUntil([&] { return windows->Called("HideWindow " + std::to_string(window)); }));
    EXPECT_FALSE(windows->Called("ShowWindow " + std::to_string(window)));
}

TEST_F(LauncherLinkTest, TheEndIsReportedToTheLauncherWithTheFullExitCode) {
    SetUpLink();
    ASSERT_EQ(BuildAndInit(), 0);
    // The client stops by itself with a channel-manager failure.
    Deliver(KestroClientStoppedEvent{0, CLIENT_CHANNEL_MANAGER_CONNECTION_FAILED, 0});
    // Delivering the event stops the App at once: one stop is recorded, with the full code 800.
    ASSERT_EQ(observer->stopped.size(), 1u);
    EXPECT_EQ(observer->stopped[0].first, 800);
    // The launcher gets 800 while the process status would be 80, so the test checks that the link
    // carries the unfolded code.
    EXPECT_EQ(QOZ::ExitCodeToProcessStatus(800), 80);
    bool finish = false;
    // Other lines may come first on the link; at most 20 are read, and an empty line ends the
    // search.
    for (int i = 0; i < 20 && !finish; ++i) {
        const std::string line = launcher.ReadLine();
        if (line.empty()) {
            break;
        }
        // An exact text comparison, so key order and spacing are part of what is tested.
        finish = line == R"({"channel":"comchan","code":800,"reason":"client_stopped","status":"finish"})";
    }
    EXPECT_TRUE(finish);
}

TEST_F(LauncherLinkTest, ALinkThatIsNoSocketFailsAtOnce) {
    ::setenv("NODE_CHANNEL_FD", "0", 1);  // standard input: not a socket here
    // A descriptor that is no socket makes Init fail with 10 and reports a single stop.
    EXPECT_EQ(BuildAndInit(), 10);
    EXPECT_EQ(observer->stopped.size(), 1u);
    ::setenv("NODE_CHANNEL_FD", "x1", 1);
    app.reset();
    observer = std::make_shared<RecordingObserver>();
    windows = std::make_shared<FakeWindowManager>();
    EXPECT_EQ(BuildAndInit(), 10);
}

// Runs on the plain fixture, which never sets the variable, so Init must succeed without opening a
// link.
TEST_F(AppFixture, WithoutTheVariableNoLinkIsOpened) {
    ASSERT_EQ(BuildAndInit(), 0);
    EXPECT_FALSE(app->GetComChan());
}

}  // namespace
}  // namespace AppTest
