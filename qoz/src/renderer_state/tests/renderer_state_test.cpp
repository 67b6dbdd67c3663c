/*
 * Pins the state names that other components receive. It checks fixed values at group boundaries,
 * that all kRendererStateCount values have distinct non-empty names, and that values outside the
 * table give an empty name and a numeric log name.
 */
#include "renderer_state/renderer_state.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using QOZ::RendererState;

// The names are what the launcher and the metrics receive; the ends of the
// groups other components rely on are pinned, and every value has its own
// name.
TEST(RendererStateNames, TableEndsAndGroupBoundaries) {
    // Each pair checks one enum value against its expected name, so a table shift at any pinned
    // boundary fails here.
    const struct {
        int32_t value;
        const char* name;
    } cases[] = {
        {0, "Starting"},
        {1, "StartingVMP"},
        {10, "ConnectedVMPSSE"},
        {11, "VMProxyGettingVersion"},
        {15, "ConnectingCtrlChan"},
        {36, "ConnectingFileTransferChannel"},
        {37, "Ready"},
        {43, "WaitingForVmToStart"},
        {44, "NoState"},
        {45, "StartupFailed"},
        {50, "StoppingVMP"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QOZ::RendererStateToString(static_cast<RendererState>(c.value)), c.name) << c.value;
        EXPECT_EQ(QOZ::RendererStateLogName(static_cast<RendererState>(c.value)), c.name) << c.value;
    }
}

TEST(RendererStateNames, EveryValueHasADistinctName) {
    std::set<std::string> names;
    // The loop goes by the count constant, while the final check uses the literal 51, so a change
    // to the count alone also fails.
    for (int32_t value = 0; value < QOZ::kRendererStateCount; ++value) {
        const std::string name(QOZ::RendererStateToString(static_cast<RendererState>(value)));
        EXPECT_FALSE(name.empty()) << value;
        EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
    }
    EXPECT_EQ(names.size(), 51u);
}

TEST(RendererStateNames, ValuesOutsideTheTable) {
    // Values just past the end, far past it and negative all take the out-of-range path.
    for (const int32_t value : {51, 1000, -1}) {
        const auto state = static_cast<RendererState>(value);
        EXPECT_EQ(QOZ::RendererStateToString(state), "") << value;
        EXPECT_EQ(QOZ::RendererStateLogName(state), std::to_string(value));
    }
}

}  // namespace
