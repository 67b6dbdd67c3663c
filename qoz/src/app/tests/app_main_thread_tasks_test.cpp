// Play and pause from any thread: refused unless Running, carried out on
// the loop, and harmless when the App is gone by then.
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "utils/defines.h"

namespace AppTest {
namespace {

TEST_F(AppFixture, PauseAndPlayRunOnTheLoop) {
    options->disable_state_timeout = true;
    ASSERT_EQ(BuildAndInit(), 0);
    // Init's own client calls are dropped so that only the calls made by Pause and Play are
    // compared.
    factory->client->calls.clear();
    EXPECT_EQ(app->Pause(), 0);
    // Pause returns 0 at once but only queues its work: the client is untouched until the loop
    // runs.
    EXPECT_TRUE(factory->client->calls.empty());
    EXPECT_EQ(app->Play(), 0);
    windows->loop.RunPending();
    // The two queued tasks run in the order they were posted.
    EXPECT_EQ(factory->client->calls, (std::vector<std::string>{"Pause", "Play"}));

    app->SetStateForTest(QOZ::AppState::Stopping);
    EXPECT_EQ(app->Play(), APP_INVALID_STATE);
    EXPECT_EQ(app->Pause(), APP_INVALID_STATE);
    // A refused request also queues no task.
    EXPECT_EQ(windows->loop.PendingTaskCount(), 0u);
}

TEST_F(AppFixture, APlayTaskAfterTheAppDiedTouchesNoClient) {
    options->disable_state_timeout = true;
    ASSERT_EQ(BuildAndInit(), 0);
    std::vector<std::string> reports;
    // The handler records the file of each report; the queued Play task is expected to find the
    // App gone and report exactly once.
    SetInvalidPointerHandler([&reports](const char* file, int32_t) { reports.emplace_back(file); });
    const auto client = factory->client;
    client->calls.clear();
    EXPECT_EQ(app->Play(), 0);
    app->WaitForDiagnosis();
    app.reset();
    // The Play task runs only now, after the App is destroyed.
    windows->loop.RunPending();
    // The default handler is restored before the checks so that later tests see no recording
    // handler.
    SetInvalidPointerHandler({});
    EXPECT_EQ(reports.size(), 1u);
    for (const auto& call : client->calls) {
        EXPECT_NE(call, "Play");
    }
}

TEST_F(AppFixture, OverlayUpdatePostedOnlyWhileRunning) {
    Build();
    // After Build alone the App is not Running, so the update is refused.
    EXPECT_EQ(app->PostCefUpdate(5), APP_INVALID_STATE);
    app->SetStateForTest(QOZ::AppState::Running);
    EXPECT_EQ(app->PostCefUpdate(5), 0);
}

}  // namespace
}  // namespace AppTest
