/*
 * Checks how the App ends. The first quit request stops the client and later ones are ignored.
 * StopAll reports once and releases each component once. Shutdown events finish through completion
 * handles. A renderer timeout turns into the quit code, and for the control channel a connection
 * diagnosis refines that code off the main loop. Events posted before the handler is registered
 * are still delivered, while those posted after the App is destroyed are dropped with one
 * invalid-pointer report.
 */
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "settings/settings.h"
#include "utils/defines.h"

namespace AppTest {
namespace {

using QOZ::AppState;
using QOZ::QuitReason;

// A window-closed quit moves the App to Stopping, stops the client with APP_ASKED_TO_QUIT and
// kills the traceroute with 77. The stop is not reported yet, because the client has not reported.
TEST_F(AppFixture, QuitWithAClientStopsItAndKeepsTheFirstRequest) {
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroQuitEvent{QuitReason::WindowClosed, 0});
    EXPECT_EQ(app->GetState(), AppState::Stopping);
    ASSERT_EQ(factory->client->stops.size(), 1u);
    EXPECT_EQ(factory->client->stops[0], APP_ASKED_TO_QUIT);
    EXPECT_EQ(factory->traceroute->killed.back(), 77);
    // Window-closed quits hide the windows.
    EXPECT_TRUE(windows->Called("HideWindow 1"));
    // A later request changes nothing.
    Deliver(KestroQuitEvent{QuitReason::Overlay, 0});
    EXPECT_EQ(factory->client->stops.size(), 1u);
    EXPECT_EQ(app->GetQuitReason(), QuitReason::WindowClosed);
    EXPECT_TRUE(observer->stopped.empty());
}

// Calling StopAll twice tears down once: one stop report and one channel error. The client is
// released, the renderer, stats collector and traceroute are each stopped, the crash handler is
// cleaned up and every window is removed.
TEST_F(AppFixture, StopAllSavesReportsOnceAndTearsDown) {
    // With restoreWindowFrames set, the primary window's frame is saved during teardown and read
    // back at the end.
    caps->restoreWindowFrames = true;
    ASSERT_EQ(BuildAndInit(), 0);
    const int32_t window = app->GetPrimaryWindowId();
    EXPECT_EQ(app->OnKestroQuit(RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN, QuitReason::RendererStateTimeout),
              2147483647);
    app->StopAll();
    app->StopAll();
    ASSERT_EQ(observer->stopped.size(), 1u);
    // The timeout code gives exit code 617 and process status 60. The channel error carries that
    // exit code and then the reason as an integer, here 4.
    EXPECT_EQ(observer->stopped[0].first, 617);
    EXPECT_EQ(QOZ::ExitCodeToProcessStatus(observer->stopped[0].first), 60);
    ASSERT_EQ(observer->channelErrors.size(), 1u);
    EXPECT_EQ(observer->channelErrors[0], "comchan finish 617 4");
    EXPECT_EQ(app->GetState(), AppState::Stopped);
    EXPECT_EQ(factory->client->releases, 1);
    ASSERT_EQ(factory->client->vmStats.size(), 1u);
    EXPECT_FALSE(factory->client->vmStats[0]);
    EXPECT_EQ(factory->renderers.at(window)->stops, 1);
    EXPECT_TRUE(windows->windows.empty());
    EXPECT_EQ(factory->stats->stops, 1);
    EXPECT_EQ(factory->traceroute->stops, 1);
    EXPECT_EQ(factory->crash.cleanups, 1);
    // The primary window's frame is kept for the next start.
    Settings settings;
    const auto frame = settings.getWindowFrames(0);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 1280u);
}

// The shutdown event finishes its handle with the client's result, -1937. With no overlay, the
// request event runs the same shutdown and finishes with 0. The results therefore arrive in that
// order, and observers count one request.
TEST_F(AppFixture, ShutdownRequests) {
    ASSERT_EQ(BuildAndInit(), 0);
    std::vector<int32_t> results;
    const auto completion = [&] { return QOZ::CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); }); };
    factory->client->shutdownResult = -1937;
    Deliver(KestroAppShutdownEvent{completion()});
    // No overlay: the request runs the shutdown at once.
    factory->client->shutdownResult = 0;
    Deliver(KestroAppRequestShutdownEvent{completion()});
    EXPECT_EQ(observer->shutdownRequests, 1);
    EXPECT_EQ(results, (std::vector<int32_t>{-1937, 0}));
}

// With the CEF overlay started, the request is left to the page. The handle finishes with 0, and
// the client's result of -5 is never used.
TEST_F(AppFixture, ShutdownRequestWithAStartedOverlayIsLeftToThePage) {
    options->use_cef = true;
    ASSERT_EQ(BuildAndInit(), 0);
    ASSERT_TRUE(factory->overlay->started);
    std::vector<int32_t> results;
    factory->client->shutdownResult = -5;
    Deliver(KestroAppRequestShutdownEvent{QOZ::CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); })});
    EXPECT_EQ(results, (std::vector<int32_t>{0}));
}

// A renderer state timeout stops the client and quits with the code carried by the event, -1860.
TEST_F(AppFixture, RendererTimeoutQuitsWithItsCode) {
    ASSERT_EQ(BuildAndInit(), 0);
    factory->client->unregistered = "video:not_granted";
    Deliver(KestroAppRendererStateTimeoutEvent{QOZ::RendererState::Authenticating, -1860});
    ASSERT_EQ(factory->client->stops.size(), 1u);
    EXPECT_EQ(app->GetQuitCode(), -1860);
    EXPECT_EQ(app->GetQuitReason(), QuitReason::RendererStateTimeout);
}

// A control-channel timeout runs a diagnosis whose outcome replaces the code. With no reachable
// family, nothing is probed. With both families fine, the timeout code stays. When one family
// fails, that family's code is used; when both fail, the general code is used.
TEST_F(AppFixture, ControlChannelTimeoutDiagnosisRefinesTheCode) {
    using QOZ::ConnectionTester::ConnectionTestResults;
    using QOZ::ConnectionTester::IpFamilies;
    using QOZ::ConnectionTester::TestResult;
    const TestResult ok{TestResult::Status::Success, "ok"};
    const TestResult ko{TestResult::Status::Failure, "refused"};
    struct Case {
        const char* name;
        IpFamilies families;
        ConnectionTestResults results;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"no family", {false, false}, {}, RENDERER_CANNOT_REACH_SERVERS},
        {"both good", {true, true}, {ok, ok}, RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN},
        {"IPv4 only, failing", {true, false}, {ko, std::nullopt}, RENDERER_CANNOT_REACH_SERVERS_IPV4},
        {"IPv6 bad", {true, true}, {ok, ko}, RENDERER_CANNOT_REACH_SERVERS_IPV6},
        {"both bad", {true, true}, {ko, ko}, RENDERER_CANNOT_REACH_SERVERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows = std::make_shared<FakeWindowManager>();
        factory = std::make_shared<FakeFactory>();
        options->speedtest_url = "https://speed.example.net";
        options->port = 5;
        Build();
        // Counting probes shows that the no-family case never probes.
        int probes = 0;
        int probedPort = 0;
        app->SetConnectionDiagnosis([&](const std::string&) { return c.families; },
                                    [&](const std::string&, int port, int64_t, const IpFamilies&) {
                                        ++probes;
                                        probedPort = port;
                                        return c.results;
                                    });
        ASSERT_EQ(app->Init(), 0);
        Deliver(KestroAppRendererStateTimeoutEvent{QOZ::RendererState::ConnectingCtrlChan,
                                                   RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN});
        // The main loop is not held while the diagnosis runs.
        app->WaitForDiagnosis();
        // The diagnosis result is posted back to the loop and applied there, so the code changes
        // only after RunPending.
        windows->loop.RunPending();
        EXPECT_EQ(app->GetQuitCode(), c.code);
        EXPECT_EQ(probes, c.families.ipv4 || c.families.ipv6 ? 1 : 0);
        if (probes) {
            // The probe uses port 7016, not the port 5 set in the options.
            EXPECT_EQ(probedPort, 7016);
        }
        app->WaitForDiagnosis();
        app.reset();
    }
}

TEST_F(AppFixture, EndOfSessionReachesTheObservers) {
    Build();
    Deliver(KestroAppEndOfSessionEvent{5, QOZ::SessionNotificationType::EndInFiveMinutes});
    EXPECT_EQ(observer->endOfSession, (std::vector<int32_t>{5}));
}

// An event posted before RegisterEventHandler waits in the loop and reaches the observers after
// registration. Once the App is destroyed, a posted event causes one invalid-pointer report naming
// "App" and reaches no observer.
TEST_F(AppFixture, EventsKeptBeforeRegistrationAndDroppedAfterTheAppDied) {
    app = std::make_shared<QOZ::App>(options, platform, windows, caps, factory);
    app->AddObserver(observer);
    windows->PostEvent(MakeKestroEvent(KestroAppEndOfSessionEvent{15, {}}));
    app->RegisterEventHandler();
    windows->loop.RunPending();
    EXPECT_EQ(observer->endOfSession, (std::vector<int32_t>{15}));

    int invalid = 0;
    SetInvalidPointerHandler([&](const char* file, int32_t) {
        EXPECT_STREQ(file, "App");
        ++invalid;
    });
    app.reset();
    windows->PostEvent(MakeKestroEvent(KestroAppEndOfSessionEvent{3, {}}));
    windows->loop.RunPending();
    EXPECT_EQ(invalid, 1);
    EXPECT_EQ(observer->endOfSession.size(), 1u);
    SetInvalidPointerHandler({});
}

// Events with no handler leave the state as it was: Stopped, because Init was never called.
TEST_F(AppFixture, EventsWithoutHandlerAreOnlyLogged) {
    Build();
    Deliver(KestroStatusGetVersionEvent{});
    Deliver(KestroWindowWakeupEvent{});
    EXPECT_EQ(app->GetState(), AppState::Stopped);
}

}  // namespace
}  // namespace AppTest
