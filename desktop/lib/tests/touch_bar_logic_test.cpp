/*
 * Tests TouchBarLogic with a fake loop. Its hooks record posted events and count drops, and
 * Bitrates pulls out the set-bitrate requests. Slider moves are debounced on the loop's clock, so
 * tests advance it by exact milliseconds.
 */
#include "linux/touch_bar_logic.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/mainloop/fake_main_loop.h"

namespace QOZ {
namespace {

using std::chrono::milliseconds;

class TouchBarLogicTest : public ::testing::Test {
  protected:
    TouchBarLogicTest()
        : logic(loop, TouchBarLogic::Hooks{[this](const KestroEvent& event) { posted.push_back(event); },
                                           [this] { ++drops; }}) {}

    std::vector<uint32_t> Bitrates() const {
        std::vector<uint32_t> sent;
        for (const auto& event : posted) {
            if (const auto* app = std::get_if<KestroAppEvents>(&event)) {
                if (const auto* set = std::get_if<KestroAppSetBitrateEvent>(app)) {
                    sent.push_back(set->bitrate);
                }
            }
        }
        return sent;
    }

    KestroPlatform::FakeMainLoop loop;
    std::vector<KestroEvent> posted;
    int drops = 0;
    TouchBarLogic logic;
};

TEST_F(TouchBarLogicTest, ASlideSendsOneRequestASecondAfterTheLastMove) {
    // Each move restarts a one-second wait; only the last value, 30, is sent, scaled to 30000000.
    logic.ChangeBitrate(10);
    loop.AdvanceBy(milliseconds(300));
    logic.ChangeBitrate(20);
    loop.AdvanceBy(milliseconds(300));
    logic.ChangeBitrate(30);
    loop.AdvanceBy(milliseconds(999));
    EXPECT_TRUE(Bitrates().empty());
    loop.AdvanceBy(milliseconds(1));
    EXPECT_EQ(Bitrates(), (std::vector<uint32_t>{30000000}));
    loop.AdvanceBy(milliseconds(5000));
    // The sent request is not repeated as more time passes.
    EXPECT_EQ(Bitrates().size(), 1u);
}

TEST_F(TouchBarLogicTest, AReportDuringTheCheckWaitsForIt) {
    logic.ChangeBitrate(30);
    // A report arriving while the slider change is pending counts no drop yet; the comparison
    // happens later on the loop.
    logic.SetBitrate(25000000);
    EXPECT_EQ(drops, 0);
    loop.AdvanceBy(milliseconds(500));
    EXPECT_EQ(drops, 1);  // the slider (30) disagrees with the report (25)
    // Once that check has run, a later report that differs from the slider counts a drop at once.
    logic.SetBitrate(40000000);
    EXPECT_EQ(drops, 2);
}

TEST_F(TouchBarLogicTest, ControlsPostTheirEvents) {
    logic.CloseStream();
    logic.RestartStreaming();
    logic.ChangeMouseLock();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(std::get<KestroQuitEvent>(std::get<KestroQuitEvents>(posted[0])).reason, QuitReason::Touchbar);
    EXPECT_EQ(std::get<KestroAppRestartEvent>(std::get<KestroAppEvents>(posted[1])).clientId, -1);
    EXPECT_TRUE(std::get<KestroAppToggleMousemodeEvent>(std::get<KestroAppEvents>(posted[2])).userRequest);
    EXPECT_EQ(logic.BitrateLabel(), " 0Mb/s");
}

}  // namespace
}  // namespace QOZ
