// The topology snapshot: windows with their screens and the remote mode of
// the output each shows, screens described from their EDIDs.
#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "edid/tests/edid_fixture_builder.h"

namespace AppTest {
namespace {

using namespace edid_fixture;

// Screen names and modes are cached per screen id for the process: each
// test takes ids of its own.
constexpr uint64_t kDellScreen = 9101;
constexpr uint64_t kSamsungScreen = 9102;
constexpr uint64_t kBrokenScreen = 9103;

// The block sets one standard-timing entry and one detailed timing of 2560x1440 at 60 Hz, so the
// listed sizes come from both: 1920x1080 and then 2560x1440. It sets no manufacturer, so the base
// block's own ID is kept and resolved to the long name the test expects. The text descriptor
// supplies the model name.
Bytes DellEdid() {
    return BaseBlock()
        .Standard({{0xD1, 0xC0}})  // 1920x1080@60
        .Descriptors({DetailedTiming(Timing2560x1440p60()), TextDescriptor(0xFC, "Kestro 27"),
                      TagDescriptor(0x10), TagDescriptor(0x10)})
        .Build();
}

// The manufacturer ID is set, and there is no standard-timing entry, so the detailed 1080p60
// timing is the screen's only listed size.
Bytes SamsungEdid() {
    return BaseBlock()
        .Manufacturer("SAM")
        .Descriptors({DetailedTiming(Timing1080p60()), TextDescriptor(0xFC, "Side"), TagDescriptor(0x10),
                      TagDescriptor(0x10)})
        .Build();
}

// Keeps only width and height from each available mode, in the screen's order, so a single
// EXPECT_EQ checks both the sizes and their order; refresh rates are dropped.
std::vector<std::pair<uint64_t, uint64_t>> Sizes(const QOZ::Screen& screen) {
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    for (const auto& mode : screen.availableResolutions) {
        sizes.emplace_back(mode.width, mode.height);
    }
    return sizes;
}

// Every test here builds with a 3840x2160 cap and the state time-out off; 2560x1440, the largest
// EDID size used, fits under the cap.
class TopologyTest : public AppFixture {
  protected:
    TopologyTest() {
        options->max_width = 3840;
        options->max_height = 2160;
        options->disable_state_timeout = true;
    }
};

// The fake's default screens are cleared, and Build() runs without the init step, so no window
// exists and both lists come back empty.
TEST_F(TopologyTest, NoWindowAndNoScreenGiveAnEmptyRecord) {
    windows->screens.clear();
    Build();
    const auto topology = app->GetTopology();
    EXPECT_TRUE(topology.windows.empty());
    EXPECT_TRUE(topology.screens.empty());
}

// The ids ascend in the same order as the fourth values (0, 2560, 4480), so the expected order
// holds under either ordering. 2560 is the first width and 4480 is 2560 + 1920.
TEST_F(TopologyTest, ScreensAreDescribedFromTheirEdids) {
    windows->screens.clear();
    windows->screens[kDellScreen] = Settings::ScreenConfiguration{2560, 1440, 60.0f, 0, 0, 1.0f, 0, {}};
    windows->screens[kSamsungScreen] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 2560, 0, 1.0f, 0, {}};
    windows->screens[kBrokenScreen] = Settings::ScreenConfiguration{1280, 720, 60.0f, 4480, 0, 1.0f, 0, {}};
    windows->edids[kDellScreen] = DellEdid();
    windows->edids[kSamsungScreen] = SamsungEdid();
    Bytes broken = DellEdid();
    broken[127] ^= 1;  // checksum wrong
    // Only the copy is damaged; the first screen keeps the intact bytes.
    windows->edids[kBrokenScreen] = broken;
    Build();

    const auto topology = app->GetTopology();
    ASSERT_EQ(topology.screens.size(), 3u);
    const auto& dell = topology.screens[0];
    EXPECT_EQ(dell.id, kDellScreen);
    EXPECT_EQ(dell.manufacturer, "Dell Inc.");
    EXPECT_EQ(dell.model, "Kestro 27");
    EXPECT_EQ(Sizes(dell), (std::vector<std::pair<uint64_t, uint64_t>>{{1920, 1080}, {2560, 1440}}));
    // The current size comes from the screen configuration, not from the EDID.
    EXPECT_EQ(dell.currentResolution.width, 2560u);

    const auto& samsung = topology.screens[1];
    EXPECT_EQ(samsung.id, kSamsungScreen);
    EXPECT_EQ(samsung.manufacturer, "Samsung Electric Company");
    EXPECT_EQ(samsung.model, "Side");
    EXPECT_EQ(Sizes(samsung), (std::vector<std::pair<uint64_t, uint64_t>>{{1920, 1080}}));

    // A screen whose EDID does not read is still listed, without names or
    // modes of its own.
    const auto& unreadable = topology.screens[2];
    EXPECT_EQ(unreadable.id, kBrokenScreen);
    EXPECT_EQ(unreadable.manufacturer, "Unknown");
    EXPECT_EQ(unreadable.model, "Screen");
    EXPECT_TRUE(unreadable.availableResolutions.empty());
}

// Screens are not cleared here, so the fake's own screen stays; that makes two screens, with the
// added one second.
TEST_F(TopologyTest, WindowsWithTheirScreensAndTheRemoteModeTheyShow) {
    windows->screens[kDellScreen] = Settings::ScreenConfiguration{2560, 1440, 60.0f, 1920, 0, 1.0f, 0, {}};
    windows->edids[kDellScreen] = DellEdid();
    ASSERT_EQ(BuildAndInit(), 0);
    const int32_t main = app->GetPrimaryWindowId();
    // This is set after init, so GetTopology reads the remote mode when it is called: the main
    // window reports width 1920.
    factory->client->current[0] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 0, 0, 1.0f, 0, {}};
    // Not in the App's bookkeeping, on the Dell screen; and one on no screen.
    FakeWindowManager::Window stray;
    stray.screen = kDellScreen;
    windows->windows[90] = stray;
    // A window with no screen is left out, so only the main window and window 90 are listed.
    windows->windows[91] = FakeWindowManager::Window{};

    const auto topology = app->GetTopology();
    ASSERT_EQ(topology.windows.size(), 2u);
    EXPECT_EQ(topology.windows[0].id, main);
    EXPECT_TRUE(topology.windows[0].isMain);
    EXPECT_EQ(topology.windows[0].vm.width, 1920u);
    EXPECT_EQ(topology.windows[1].id, 90);
    EXPECT_FALSE(topology.windows[1].isMain);
    EXPECT_EQ(topology.windows[1].screenId, kDellScreen);
    // A window the App does not track has no remote mode: width 0 with scaling 1.0.
    EXPECT_EQ(topology.windows[1].vm.width, 0u);
    EXPECT_EQ(topology.windows[1].vm.scaling, 1.0f);
    ASSERT_EQ(topology.screens.size(), 2u);
    EXPECT_EQ(topology.screens[1].model, "Kestro 27");
}

}  // namespace
}  // namespace AppTest
