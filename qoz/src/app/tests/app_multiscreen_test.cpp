// Automatic multiscreen switched from the interface: saved in every state,
// answered at once, and the further windows opened on the loop.
#include <memory>
#include <vector>

#include "app_fixture.h"
#include "settings/settings.h"

namespace AppTest {
namespace {

struct Answer {
    std::shared_ptr<std::vector<int32_t>> results = std::make_shared<std::vector<int32_t>>();
    QOZ::CmdCallback Make() const {
        class Cb : public QOZ::CmdCompletionCb {
          public:
            explicit Cb(std::shared_ptr<std::vector<int32_t>> r) : r(std::move(r)) {}
            void OnCompleted(int32_t result) override { r->push_back(result); }
            std::shared_ptr<std::vector<int32_t>> r;
        };
        return std::make_unique<Cb>(results);
    }
};

TEST_F(AppFixture, AutomaticMultiscreenOffSavesAndOpensNothing) {
    Build();  // never started: the operation still works
    Answer answer;
    EXPECT_EQ(app->SetAutomaticMultiscreen(false, answer.Make()), 0);
    EXPECT_EQ(*answer.results, std::vector<int32_t>{0});
    EXPECT_EQ(windows->loop.PendingTaskCount(), 0u);
    EXPECT_FALSE(Settings().getAutomaticMultiscreen(true));
}

TEST_F(AppFixture, AutomaticMultiscreenOnOpensAWindowPerFreeScreenOnTheLoop) {
    windows->screens[600] = Settings::ScreenConfiguration{2560, 1440, 60.0f, 1920, 0, 1.0f, 0, {}};
    options->max_screen_count = 2;
    options->disable_state_timeout = true;
    ASSERT_EQ(BuildAndInit(), 0);
    const std::size_t before = windows->windows.size();
    Answer answer;
    EXPECT_EQ(app->SetAutomaticMultiscreen(true, answer.Make()), 0);
    EXPECT_EQ(*answer.results, std::vector<int32_t>{0});
    EXPECT_EQ(windows->windows.size(), before);  // nothing happens off the loop
    windows->loop.RunPending();
    EXPECT_TRUE(Settings().getAutomaticMultiscreen(false));
    EXPECT_EQ(windows->windows.size(), before + 1);
    EXPECT_EQ(app->GetWindowOutputs().size(), 2u);
}

}  // namespace
}  // namespace AppTest
