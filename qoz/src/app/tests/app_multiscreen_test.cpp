// Automatic multiscreen switched from the interface: saved in every state,
// answered at once, and the further windows opened on the loop.
#include <memory>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "settings/settings.h"

namespace AppTest {
namespace {

// Collects the results a callback reports; the vector is shared, so the callback, which owns its
// own pointer, writes into the same vector the test reads.
struct Answer {
    std::shared_ptr<std::vector<int32_t>> results = std::make_shared<std::vector<int32_t>>();
    QOZ::CmdCallback Make() const {
        class Cb : public QOZ::CmdCompletionCb {
          public:
            explicit Cb(std::shared_ptr<std::vector<int32_t>> r) : r(std::move(r)) {}
            void OnCompleted(int32_t result) override { r->push_back(result); }
            std::shared_ptr<std::vector<int32_t>> r;
        };
        // A unique_ptr to the local callback class becomes the CmdCallback handed to the App.
        return std::make_unique<Cb>(results);
    }
};

TEST_F(AppFixture, AutomaticMultiscreenOffSavesAndOpensNothing) {
    Build();  // never started: the operation still works
    Answer answer;
    EXPECT_EQ(app->SetAutomaticMultiscreen(false, answer.Make()), 0);
    // The answer arrives before the call returns, and turning the feature off queues no loop task.
    EXPECT_EQ(*answer.results, std::vector<int32_t>{0});
    EXPECT_EQ(windows->loop.PendingTaskCount(), 0u);
    EXPECT_FALSE(Settings().getAutomaticMultiscreen(true));
}

TEST_F(AppFixture, AutomaticMultiscreenOnOpensAWindowPerFreeScreenOnTheLoop) {
    // A second screen placed at x=1920, beside the fixture's screen; max_screen_count 2 leaves
    // room for exactly one more window.
    windows->screens[600] = Settings::ScreenConfiguration{2560, 1440, 60.0f, 1920, 0, 1.0f, 0, {}};
    options->max_screen_count = 2;
    options->disable_state_timeout = true;
    ASSERT_EQ(BuildAndInit(), 0);
    const std::size_t before = windows->windows.size();
    Answer answer;
    EXPECT_EQ(app->SetAutomaticMultiscreen(true, answer.Make()), 0);
    EXPECT_EQ(*answer.results, std::vector<int32_t>{0});
    // The answer is given at once, but the new window is opened only by a loop task.
    EXPECT_EQ(windows->windows.size(), before);  // nothing happens off the loop
    windows->loop.RunPending();
    EXPECT_TRUE(Settings().getAutomaticMultiscreen(false));
    // One free screen, so one new window, giving two window outputs.
    EXPECT_EQ(windows->windows.size(), before + 1);
    EXPECT_EQ(app->GetWindowOutputs().size(), 2u);
}

TEST_F(AppFixture, LocalScreenConfigurationWithinTheClientsLimits) {
    options->max_framerate = 144.0f;
    options->max_width = 1920;
    options->max_height = 1080;
    Build();
    {
        Settings settings;
        // Only the saved position of screen 700 shows up in the results below; its saved size,
        // rate and scaling are replaced by the live screen's values, limited to the options.
        settings.setScreenConfiguration(700, Settings::ScreenConfiguration{1, 1, 1.0f, -1920, 40, 1.0f, 0, {}});
    }
    struct Case {
        uint64_t width;
        uint64_t height;
        float rate;
        uint64_t wantWidth;
        uint64_t wantHeight;
        float wantRate;
    };
    // 15 Hz is raised to 20, 240 Hz is capped at the 144 of max_framerate, 1280x720 fits and is
    // kept, and 3840x2160 is cut to the 1920x1080 maximum.
    const Case cases[] = {
        {1920, 1080, 15.0f, 1920, 1080, 20.0f},
        {1920, 1080, 240.0f, 1920, 1080, 144.0f},
        {1280, 720, 60.0f, 1280, 720, 60.0f},
        {3840, 2160, 60.0f, 1920, 1080, 60.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.rate));
        windows->screens[700] = Settings::ScreenConfiguration{c.width, c.height, c.rate, 0, 0, 2.0f, 0, {}};
        Settings::ScreenConfiguration config;
        EXPECT_EQ(app->GetScreenConfiguration(uint64_t{700}, config), 0);
        EXPECT_EQ(config.width, c.wantWidth);
        EXPECT_EQ(config.height, c.wantHeight);
        EXPECT_FLOAT_EQ(config.rate, c.wantRate);
        // The scaling comes from the live screen (2.0), not from the saved entry (1.0).
        EXPECT_FLOAT_EQ(config.scaling, 2.0f);
        EXPECT_EQ(config.posX, -1920);  // the saved place in the VM's layout
        EXPECT_EQ(config.posY, 40);
    }
    Settings::ScreenConfiguration unknown;
    // An id with no live screen gives a negative result.
    EXPECT_LT(app->GetScreenConfiguration(uint64_t{701}, unknown), 0);
}

}  // namespace
}  // namespace AppTest
