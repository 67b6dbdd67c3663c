/*
 * Checks the App's start-up. A good Init starts each component once, caps the bitrate, creates the
 * primary window and reaches Running. Each failing step instead ends in Stopped with its own code,
 * reason and Init result, and with exactly one stop report. Other tests cover the start-up budget
 * limit, window frames restored from settings, extra-screen window offsets and how the traceroute
 * host is chosen. Tests that run several cases rebuild the options and fakes they need before each
 * build.
 */
#include <functional>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "settings/settings.h"

namespace AppTest {
namespace {

using QOZ::AppState;
using QOZ::QuitReason;

TEST_F(AppFixture, StartsEveryComponentInOrderAndRuns) {
    // 100000000 is above kMaxBitrate, so the cap becomes visible.
    options->bitrate = 100000000;
    ASSERT_EQ(BuildAndInit(), 0);
    EXPECT_EQ(app->GetState(), AppState::Running);
    ASSERT_TRUE(factory->client);
    EXPECT_EQ(factory->client->starts, 1);
    EXPECT_EQ(factory->client->mouseMode, 0);
    // The bitrate is held to the ceiling, and the observers hear it.
    EXPECT_EQ(factory->client->config.bitrate, QOZ::App::kMaxBitrate);
    ASSERT_EQ(observer->bitrateApplied.size(), 1u);
    EXPECT_EQ(observer->bitrateApplied[0].first, QOZ::App::kMaxBitrate);
    // No saved frame: a full-screen window at offset 0 with ratio 0.8.
    EXPECT_TRUE(windows->Called("CreateWindow 0 full 8"));
    const int32_t window = app->GetPrimaryWindowId();
    EXPECT_EQ(app->GetWindowOutputs().at(window), 0);
    EXPECT_EQ(factory->renderers.count(window), 1u);
    EXPECT_EQ(factory->crash.inits, 1);
    EXPECT_EQ(factory->stats->stops, 0);
    // The display queries reach the App through the client's weak pointer.
    EXPECT_EQ(factory->display.lock().get(), static_cast<QOZ::DisplayInterface*>(app.get()));
    // Legacy partner URL from the VM address and port / 1000.
    EXPECT_EQ(factory->client->config.partnerUrl, "https://10.1.2.3/7");
    // The start-up metric names the profile.
    ASSERT_FALSE(factory->metrics->empty());
    bool profileMetric = false;
    for (const auto& m : *factory->metrics) {
        profileMetric |= m["values"].value("event", "") == "streaming_profile_startup" &&
                         m["values"].value("streaming_profile", "") == "speed";
    }
    EXPECT_TRUE(profileMetric);
    // A second Init changes nothing.
    EXPECT_EQ(app->Init(), APP_INVALID_STATE);
    EXPECT_EQ(factory->client->starts, 1);
}



// Each failing step, on its own, ends in Stopped with its code, its reason and the value Init
// returns. There is exactly one stop report, whose exit code comes from ErrorCodeToExitCode(code),
// and the channel error line carries that exit code and the reason as an integer. No window is
// left, and a further StopAll or Init changes nothing.
TEST_F(AppFixture, EachStartupFailureStopsOnceWithItsCodeAndReason) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t code;
        QuitReason reason;
        int32_t result;  // what Init returns
    };
    const std::vector<Case> cases = {
        {"stats collector", [&] { factory->stats->startResult = -1; }, STATS_COLLECTOR_INIT_FAILED,
         QuitReason::RendererFatalError, 4},
        {"empty VM UUID", [&] { options->vm_uuid.clear(); }, APP_INVALID_ARGUMENTS, QuitReason::RendererFatalError, 2},
        {"OpenStack without metrics URL", [&] { options->vm_provider = QOZ::VmProvider::OpenStack; },
         APP_INVALID_ARGUMENTS, QuitReason::RendererFatalError, 2},
        {"window", [&] { windows->failWindowCreation = true; }, WINDOW_CREATION_FAILED,
         QuitReason::RendererFatalError, 303},
        {"client init", [&] { factory->clientInitResult = CLIENT_INIT_FAILED; }, CLIENT_INIT_FAILED,
         QuitReason::Unknown, 3},
        {"renderer", [&] { factory->rendererInitResult = -5; }, VIDEO_RENDERER_CREATION_FAILED,
         QuitReason::RenderingNotSupported, 304},
        // A missing resources folder ends like every other failure.
        {"resources", [&] { platform->hasResources = false; }, BENCH_FILE_SYSTEM_ERROR,
         QuitReason::RendererFatalError, 4},
        {"budget too short",
         [&] { options->max_startup_timeout = 140; }, RENDERER_STATE_STARTUP_TIMEOUT_TOO_SHORT,
         QuitReason::RendererFatalError, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case.
        options = std::make_shared<QOZ::Options>();
        options->vm_uuid = "vm";
        options->ip = "10.1.2.3";
        options->use_cef = false;
        platform = std::make_shared<FakePlatform>();
        windows = std::make_shared<FakeWindowManager>();
        factory = std::make_shared<FakeFactory>();
        observer = std::make_shared<RecordingObserver>();
        // arrange runs after the fakes are made, so it edits the very objects BuildAndInit will
        // use.
        c.arrange();
        EXPECT_EQ(BuildAndInit(), c.result);
        EXPECT_EQ(app->GetQuitCode(), c.code);
        EXPECT_EQ(app->GetQuitReason(), c.reason);
        EXPECT_EQ(app->GetState(), AppState::Stopped);
        ASSERT_EQ(observer->stopped.size(), 1u);
        EXPECT_EQ(observer->stopped[0].first, QOZ::ErrorCodeToExitCode(c.code));
        ASSERT_EQ(observer->channelErrors.size(), 1u);
        EXPECT_EQ(observer->channelErrors[0],
                  "comchan finish " + std::to_string(QOZ::ErrorCodeToExitCode(c.code)) + " " +
                      std::to_string(static_cast<int>(c.reason)));
        EXPECT_TRUE(windows->windows.empty());
        // Ending again reports nothing more.
        app->StopAll();
        EXPECT_EQ(observer->stopped.size(), 1u);
        EXPECT_EQ(app->Init(), APP_INVALID_STATE);
    }
}

// A budget of 140 fails, as the table above shows, while 0, 141 and 1000 all start.
TEST_F(AppFixture, StartupBudgetBoundary) {
    for (const int64_t budget : {0, 141, 1000}) {
        options = std::make_shared<QOZ::Options>();
        options->vm_uuid = "vm";
        options->use_cef = false;
        options->max_startup_timeout = budget;
        windows = std::make_shared<FakeWindowManager>();
        factory = std::make_shared<FakeFactory>();
        EXPECT_EQ(BuildAndInit(), 0) << budget;
    }
}

// A saved frame with an undefined state opens full screen with the saved geometry. A secondary
// role on output 2 opens a full-screen window at offset 200 and maps it to output 2.
TEST_F(AppFixture, SavedFrameStatesAndExtraScreenOffset) {
    {
        Settings settings;
        settings.setWindowFrames(WindowFrame(10, 20, 800, 600, WindowState::Undefined), 0);
    }
    ASSERT_EQ(BuildAndInit(), 0);
    // An undefined saved state opens full screen.
    EXPECT_TRUE(windows->Called("CreateWindowWithFrame " +
                                WindowFrame(10, 20, 800, 600, WindowState::Fullscreen).toString()));

    // The App and the fakes are replaced before rebuilding with a different role and output.
    app.reset();
    windows = std::make_shared<FakeWindowManager>();
    factory = std::make_shared<FakeFactory>();
    options->role = QOZ::ClientRole(true, QOZ::Permission::kVideo);
    options->output_id = 2;
    ASSERT_EQ(BuildAndInit(), 0);
    EXPECT_TRUE(windows->Called("CreateWindow 200 full 8"));
    EXPECT_EQ(app->GetWindowOutputs().begin()->second, 2);
}

// Cases run in order on one App, so a case that leaves the host unchanged shows the previous
// case's value.
TEST_F(AppFixture, TracerouteHosts) {
    Build();
    struct Case {
        const char* speedtest;
        const char* vm;
        QOZ::VmProvider provider;
        const char* host;  // expected tracerouteHost
    };
    const std::vector<Case> cases = {
        // An IPv4 address wins over the speed-test URL.
        {"https://speed.example.net/x", "10.0.0.1", QOZ::VmProvider::Legacy, "10.0.0.1"},
        {"https://speed.example.net/x", "vm.example.net", QOZ::VmProvider::Legacy, "speed.example.net"},
        {"", "vm1.euw1.compute.kestro.net", QOZ::VmProvider::Legacy, "speedtest.euw1.compute.kestro.net"},
        // Not a compute host name: unchanged (still the previous value).
        {"", "not a host", QOZ::VmProvider::Legacy, "speedtest.euw1.compute.kestro.net"},
        // A host that would read as an option is refused: traceroute off.
        {"https://-x/", "vm.example.net", QOZ::VmProvider::Legacy, ""},
        {"https://speed.example.net", "999.1.1.1000", QOZ::VmProvider::Legacy, "speed.example.net"},
    };
    // A VM address wins only when it is valid IPv4. 999.1.1.1000 is not, so the speed-test host is
    // used. Without a speed-test URL, a compute host name has its first label replaced:
    // vm1.euw1... becomes speedtest.euw1...
    for (const Case& c : cases) {
        app->SetTracerouteHost(c.speedtest, c.vm, c.provider);
        EXPECT_EQ(app->GetTracerouteHost(), c.host) << c.speedtest << " " << c.vm;
    }
}

// The periodic traceroute targets the VM's IP, with a period of kTraceroutePeriodSeconds.
TEST_F(AppFixture, PeriodicTracerouteStartsTowardsTheVm) {
    options->ip = "10.9.8.7";
    ASSERT_EQ(BuildAndInit(), 0);
    ASSERT_EQ(factory->traceroute->hosts.size(), 1u);
    EXPECT_EQ(factory->traceroute->hosts[0], "10.9.8.7");
    EXPECT_EQ(factory->traceroute->periods[0], QOZ::App::kTraceroutePeriodSeconds);
}

}  // namespace
}  // namespace AppTest
