#include "events/kestro_event.h"

#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

namespace {

template <typename T>
std::size_t GroupIndexOf(T event) {
    return MakeKestroEvent(std::move(event)).index();
}

template <typename T>
std::size_t PositionInGroup(T event) {
    const KestroEvent wrapped = MakeKestroEvent(std::move(event));
    return std::visit([](const auto& group) { return group.index(); }, wrapped);
}

// Positions are part of the type (logs print the group index, handlers are
// selected by position); the irregular places are the ones worth pinning.
TEST(KestroEventLayout, GroupAndPositionOfIrregularEntries) {
    EXPECT_EQ(GroupIndexOf(KestroAppToggleStatsOverlayEvent{}), 0u);
    EXPECT_EQ(PositionInGroup(KestroAppToggleStatsOverlayEvent{}), 28u);
    EXPECT_EQ(PositionInGroup(KestroClientStartedEvent{}), 4u);
    EXPECT_EQ(PositionInGroup(KestroClientOutputIdStoppedEvent{}), 5u);
    EXPECT_EQ(GroupIndexOf(KestroClipboardDataEvent{}), 8u);
    EXPECT_EQ(GroupIndexOf(KestroCtrlChanV2VersionEvent{}), 9u);
    EXPECT_EQ(PositionInGroup(KestroCtrlChanV2VersionEvent{}), 12u);
    EXPECT_EQ(GroupIndexOf(KestroTouchEvent{}), 18u);
    EXPECT_EQ(PositionInGroup(KestroStatusShutdownEvent{}), 12u);
    EXPECT_EQ(PositionInGroup(KestroVideoRenderingStartEvent{}), 19u);
    EXPECT_EQ(PositionInGroup(KestroVmproxyStopEvent{}), 16u);
    EXPECT_EQ(GroupIndexOf(KestroWindowEvent{}), 25u);
    EXPECT_EQ(PositionInGroup(KestroWindowEvent{}), 0u);
    EXPECT_EQ(PositionInGroup(KestroWindowWakeupEvent{}), 4u);
}

TEST(KestroEventLayout, VisitReachesTheEventStructure) {
    const KestroEvent event = MakeKestroEvent(KestroDisplaySetResolutionEvent{3, 1920, 1080, 60.0f, 1.0f, {}});
    const std::string name = VisitKestroEvent([](const auto& e) { return std::string(typeid(e).name()); }, event);
    EXPECT_NE(name.find("KestroDisplaySetResolutionEvent"), std::string::npos) << name;
}

TEST(KestroEventSecrets, PrintedFormsNeverShowTheValue) {
    KestroCtrlChanV2EncryptEvent event;
    event.key = QOZ::SecretBytes(std::vector<uint8_t>(32, 'K'));
    KestroCtrlChanV2AuthEvent auth;
    auth.streamingToken = QOZ::SecretBytes(std::vector<uint8_t>{'t', 'o', 'k', 'e', 'n', '-', 's', 'e', 'c', 'r',
                                                                'e', 't', '-', 'v', 'a', 'l', 'u', 'e'});
    EXPECT_EQ(fmt::format("{}", event.key), "\u2026(32 bytes)");
    EXPECT_EQ(fmt::format("{}", auth.streamingToken), "\u2026(18 bytes)");
}

}  // namespace
