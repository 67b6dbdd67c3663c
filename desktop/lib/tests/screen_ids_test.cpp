/*
 * Tests IdentifyScreens, which gives each connected display an id from its connector name and EDID
 * bytes. Edid builds a 128-byte block with the standard 8-byte header, and only the product and
 * serial bytes vary between calls. Ids are non-zero and distinct within one call, even for two
 * displays with identical EDID. A single display keeps its id across calls, whether it moved
 * connector or has no EDID.
 */
#include "linux/screen_ids.h"

#include <gtest/gtest.h>

#include <set>

namespace QOZ {
namespace {

// Bytes 8 and 9 hold the same fixed values in every block; product goes to byte 10, serial to byte
// 12, and the rest stay zero.
std::vector<uint8_t> Edid(uint8_t product, uint8_t serial) {
    std::vector<uint8_t> bytes(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    bytes[8] = 0x10;
    bytes[9] = 0xAC;
    bytes[10] = product;
    bytes[12] = serial;
    return bytes;
}

TEST(ScreenIds, StableNonZeroAndDistinct) {
    const std::vector<KestroPlatform::ConnectedDisplay> displays = {
        {"DP-1", Edid(1, 0)}, {"DP-2", Edid(1, 0)}, {"HDMI-A-1", Edid(2, 7)}, {"VGA-1", {}}};
    const auto screens = IdentifyScreens(displays);
    ASSERT_EQ(screens.size(), 4u);
    std::set<uint64_t> ids;
    for (const auto& screen : screens) {
        EXPECT_NE(screen.id, 0u);
        ids.insert(screen.id);
    }
    EXPECT_EQ(ids.size(), 4u);  // one model twice stays two screens
    // The same monitor on another cable keeps its identity.
    const auto moved = IdentifyScreens({{"HDMI-A-2", Edid(2, 7)}});
    EXPECT_EQ(moved[0].id, screens[2].id);
    // Without EDID, the same connector name alone gives the same id on a second call.
    EXPECT_EQ(IdentifyScreens({{"VGA-1", {}}})[0].id, screens[3].id);
}

}  // namespace
}  // namespace QOZ
