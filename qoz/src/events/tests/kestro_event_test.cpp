/*
 * Checks the fixed layout of KestroEvent, a variant whose alternatives are group variants that
 * each hold event structs. It checks the size of every group, and that MakeKestroEvent places each
 * event in its own group and at its own position. It also checks that KestroEventGroupOf and
 * KestroEventGroupIndex agree with that placement, that VisitKestroEvent reaches the inner struct,
 * and that secret values format only as a length. The helpers unwrap the two levels: the outer
 * index is the group and the inner index is the position inside it.
 */
#include "events/kestro_event.h"

#include <array>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

namespace {

// The outer variant index: the group that MakeKestroEvent chose for this event type.
template <typename T>
std::size_t GroupIndexOf(T event) {
    return MakeKestroEvent(std::move(event)).index();
}

template <typename T>
std::size_t PositionInGroup(T event) {
    const KestroEvent wrapped = MakeKestroEvent(std::move(event));
    // Visits whichever group alternative is active and returns that group variant's own index,
    // which is the event's position inside its group.
    return std::visit([](const auto& group) { return group.index(); }, wrapped);
}

// Events per group, in group order.
constexpr std::array<std::size_t, 26> kGroupSizes = {29, 12, 2, 1, 2, 8, 2, 2, 7, 14, 12, 3, 7,
                                                     19, 2, 1, 4, 4, 2, 1, 4, 14, 2, 20, 17, 5};

// Checks group G with static_assert for type facts and with EXPECT for the wrapped values; the
// first test calls it once per group.
template <std::size_t G>
void CheckGroup() {
    using Group = std::variant_alternative_t<G, KestroEvent>;
    // Fails, naming the group, when an event is added to or removed from a group and kGroupSizes
    // is not changed to match.
    EXPECT_EQ(std::variant_size_v<Group>, kGroupSizes[G]) << "group " << G;
    // An immediately called template lambda expands E over 0 to size - 1, and the comma fold runs
    // the inner lambda once per event, in order.
    [&]<std::size_t... E>(std::index_sequence<E...>) {
        (
            [&] {
                using Event = std::variant_alternative_t<E, Group>;
                static_assert(std::is_copy_constructible_v<Event>, "events are copied by the queue");
                // KestroEventGroupOf maps an event type to a single group type, so an event listed
                // in two groups fails this assertion for at least one of them.
                static_assert(std::is_same_v<KestroEventGroupOf<Event>, Group>, "each event is in one group only");
                // Each event is value-initialised with {}, so every event struct must be
                // constructible that way.
                const KestroEvent wrapped = MakeKestroEvent(Event{});
                EXPECT_EQ(KestroEventGroupIndex(wrapped), G);
                EXPECT_EQ(std::get<G>(wrapped).index(), E);
            }(),
            ...);
    }(std::make_index_sequence<std::variant_size_v<Group>>{});
}

// Every one of the 196 events lands in its own group at its own position;
// the group index is what a kept event's log line shows.
TEST(KestroEventLayout, EveryEventWrapsIntoItsGroup) {
    // Expands to one CheckGroup instantiation for each group index from 0 to
    // kKestroEventGroupCount - 1.
    [&]<std::size_t... G>(std::index_sequence<G...>) { (CheckGroup<G>(), ...); }(
        std::make_index_sequence<kKestroEventGroupCount>{});
}

// Positions are part of the type (logs print the group index, handlers are
// selected by position); the irregular places are the ones worth pinning.
TEST(KestroEventLayout, GroupAndPositionOfIrregularEntries) {
    // The stats-overlay toggle is the last event of group 0, at position 28 of its 29.
    EXPECT_EQ(GroupIndexOf(KestroAppToggleStatsOverlayEvent{}), 0u);
    EXPECT_EQ(PositionInGroup(KestroAppToggleStatsOverlayEvent{}), 28u);
    EXPECT_EQ(PositionInGroup(KestroClientStartedEvent{}), 4u);
    EXPECT_EQ(PositionInGroup(KestroClientOutputIdStoppedEvent{}), 5u);
    EXPECT_EQ(GroupIndexOf(KestroClipboardDataEvent{}), 8u);
    EXPECT_EQ(GroupIndexOf(KestroCtrlChanV2VersionEvent{}), 9u);
    EXPECT_EQ(PositionInGroup(KestroCtrlChanV2VersionEvent{}), 12u);
    EXPECT_EQ(PositionInGroup(KestroCtrlChanV2RequestFailedEvent{}), 13u);
    EXPECT_EQ(GroupIndexOf(KestroTouchEvent{}), 18u);
    EXPECT_EQ(PositionInGroup(KestroStatusShutdownEvent{}), 12u);
    EXPECT_EQ(PositionInGroup(KestroVideoRenderingStartEvent{}), 19u);
    EXPECT_EQ(PositionInGroup(KestroVmproxyStopEvent{}), 16u);
    // KestroWindowEvent opens the last group, 25, which matches the order declared for the window
    // events.
    EXPECT_EQ(GroupIndexOf(KestroWindowEvent{}), 25u);
    EXPECT_EQ(PositionInGroup(KestroWindowEvent{}), 0u);
    EXPECT_EQ(PositionInGroup(KestroWindowWakeupEvent{}), 4u);
}

TEST(KestroEventLayout, VisitReachesTheEventStructure) {
    // The struct is aggregate-initialised in declared field order, so reordering its fields
    // changes what these values mean.
    const KestroEvent event = MakeKestroEvent(KestroDisplaySetResolutionEvent{3, 1920, 1080, 60.0f, 1.0f, {}});
    // typeid(...).name() is implementation-defined and often mangled, so the check only looks for
    // the type name as a substring.
    const std::string name = VisitKestroEvent([](const auto& e) { return std::string(typeid(e).name()); }, event);
    EXPECT_NE(name.find("KestroDisplaySetResolutionEvent"), std::string::npos) << name;
}

TEST(KestroEventSecrets, PrintedFormsNeverShowTheValue) {
    KestroCtrlChanV2EncryptEvent event;
    event.key = QOZ::SecretBytes(std::vector<uint8_t>(32, 'K'));
    KestroCtrlChanV2AuthEvent auth;
    auth.streamingToken = QOZ::SecretBytes(std::vector<uint8_t>{'t', 'o', 'k', 'e', 'n', '-', 's', 'e', 'c', 'r',
                                                                'e', 't', '-', 'v', 'a', 'l', 'u', 'e'});
    // A formatted SecretBytes shows an ellipsis and the byte count and none of the content: the 32
    // bytes of fill give "(32 bytes)" and the 18-character token gives "(18 bytes)".
    EXPECT_EQ(fmt::format("{}", event.key), "\u2026(32 bytes)");
    EXPECT_EQ(fmt::format("{}", auth.streamingToken), "\u2026(18 bytes)");
}

}  // namespace
