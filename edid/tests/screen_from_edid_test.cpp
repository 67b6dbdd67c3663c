/*
 * Tests ScreenFromEDID, which describes a screen from its EDID, its id, a largest resolution, the
 * current mode, a scale factor, a refresh limit and extra modes. Names come from the EDID's
 * manufacturer code and model text, defaulting to Unknown and Screen. Modes list the extras first,
 * then the EDID's standard, established and detailed timings, with duplicates removed, oversized
 * modes shrunk and modes over the refresh limit left out. Results are cached per screen id while
 * its EDID stays the same. Each test reads settings from its own file, and ReadEdidFile and
 * EdidToHexString are checked separately.
 */
#include "edid/screen_from_edid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "edid_fixture_builder.h"

using namespace edid_fixture;
using Config = Settings::ScreenConfiguration;

namespace {

Config Mode(uint64_t w, uint64_t h, float rate) {
    Config c;
    c.width = w;
    c.height = h;
    c.rate = rate;
    return c;
}

class ScreenFromEdidTest : public ::testing::Test {
  protected:
    // The file name joins the run's random seed and the test name, so no two tests or runs share a
    // settings file. Any leftover file is removed before Settings is pointed at it.
    void SetUp() override {
        settingsPath_ =
            std::filesystem::temp_directory_path() /
            ("edid_screen_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
        std::filesystem::remove(settingsPath_);
        Settings::SetDefaultFilePath(settingsPath_);
        testing::internal::CaptureStdout();  // the limiter's console lines
    }
    void TearDown() override {
        // Ends the capture begun in SetUp and discards the captured text.
        testing::internal::GetCapturedStdout();
        std::filesystem::remove(settingsPath_);
    }
    // Each test uses its own screen ids: the cache lives for the process.
    static uint64_t NextId() {
        // Starts at 1000, so the first id handed out is 1001.
        static uint64_t id = 1000;
        return ++id;
    }
    std::filesystem::path settingsPath_;
};

TEST_F(ScreenFromEdidTest, EmptyEdidGivesDefaultNamesAndOnlyExtraModes) {
    const uint64_t id = NextId();
    // The two 1920x1080 extras are within 1 Hz of each other and count as one. The 0x0 mode with
    // rate 0 is left out, leaving a single 60 Hz mode.
    const auto screen = ScreenFromEDID({}, id, 3840, 2160, Mode(1920, 1080, 60), 2.0f, 120.0f,
                                       {Mode(1920, 1080, 60), Mode(1920, 1080, 59.94f), Mode(0, 0, 0)});
    EXPECT_EQ(screen.id, id);
    EXPECT_EQ(screen.manufacturer, "Unknown");
    EXPECT_EQ(screen.model, "Screen");
    EXPECT_FALSE(screen.known);
    EXPECT_EQ(screen.scaling, 2.0f);
    ASSERT_EQ(screen.availableResolutions.size(), 1u);
    EXPECT_EQ(screen.availableResolutions[0].rate, 60.0f);
}

TEST_F(ScreenFromEdidTest, InvalidEdidKeepsDefaultNames) {
    Bytes edid = BaseBlock().Build();
    // Breaking the checksum makes the whole EDID unreadable, so neither names nor modes come from
    // it.
    edid[127] ^= 1;
    const auto screen = ScreenFromEDID(edid, NextId(), 3840, 2160, Mode(1920, 1080, 60), 1.0f, 120.0f, {});
    EXPECT_EQ(screen.manufacturer, "Unknown");
    EXPECT_EQ(screen.model, "Screen");
    EXPECT_TRUE(screen.availableResolutions.empty());
}

TEST_F(ScreenFromEdidTest, ModesFromEdidInOrderWithoutDuplicates) {
    // TagDescriptor(0x10) fills the remaining descriptor slots, and text descriptor 0xFC supplies
    // the model name.
    const Bytes edid =
        BaseBlock()
            .Standard({{0xD1, 0xC0}, {0x81, 0xC0}})  // 1920x1080@60, 1280x720@60
            .Established(0x21, 0x00, 0x00)           // 800x600@60, 640x480@60
            .Descriptors({DetailedTiming(Timing1080p60()), DetailedTiming(Timing2560x1440p60()),
                          TextDescriptor(0xFC, "Kestro 27"), TagDescriptor(0x10)})
            .Build();
    // The 1080p detailed timing repeats the first standard timing and is dropped. The list
    // therefore holds the extra, the two standard timings, the two established timings and only
    // the 2560x1440 detailed timing.
    const auto screen = ScreenFromEDID(edid, NextId(), 3840, 2160, Mode(1920, 1080, 60), 1.0f, 144.0f,
                                       {Mode(3000, 2000, 60)});
    EXPECT_EQ(screen.manufacturer, "Dell Inc.");
    EXPECT_EQ(screen.model, "Kestro 27");
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    for (const auto& m : screen.availableResolutions) sizes.emplace_back(m.width, m.height);
    EXPECT_EQ(sizes, (std::vector<std::pair<uint64_t, uint64_t>>{
                         {3000, 2000}, {1920, 1080}, {1280, 720}, {800, 600}, {640, 480}, {2560, 1440}}));
}

TEST_F(ScreenFromEdidTest, RefreshAndResolutionLimits) {
    Timing fast = Timing2560x1440p60();
    // With the 2720 × 1481 totals behind the 1440p rate, 580,000 kHz gives 580,000,000 / 4,028,320
    // ≈ 143.98 Hz, above the 60 Hz limit passed below.
    fast.pixelClockKHz = 580000;  // ~144 Hz
    const Bytes edid = BaseBlock()
                           .Standard({{0xD1, 0xC0}})
                           .Descriptors({DetailedTiming(fast), DetailedTiming(Timing1080p60()),
                                         TagDescriptor(0x10), TagDescriptor(0x10)})
                           .Build();
    // The current mode at 144 Hz is capped to the 60 Hz limit, and the first extra shrinks to the
    // 1920x1080 maximum.
    const auto screen = ScreenFromEDID(edid, NextId(), 1920, 1080, Mode(2560, 1440, 144), 1.0f, 60.0f,
                                       {Mode(3840, 2160, 60), Mode(3840, 1080, 60)});
    EXPECT_EQ(screen.currentResolution.rate, 60.0f);
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    for (const auto& m : screen.availableResolutions) sizes.emplace_back(m.width, m.height);
    // 3840x2160 becomes 1920x1080, which the standard timing then duplicates;
    // 3840x1080 fits on one side; the 144 Hz mode is left out.
    EXPECT_EQ(sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{1920, 1080}, {3840, 1080}}));
}

TEST_F(ScreenFromEdidTest, UnknownManufacturerGivesEmptyName) {
    const auto screen = ScreenFromEDID(BaseBlock().Manufacturer("KQZ").Build(), NextId(), 3840, 2160,
                                       Mode(1920, 1080, 60), 1.0f, 60.0f, {});
    // A valid EDID whose code is not in the registry yields an empty name, not the Unknown
    // default.
    EXPECT_EQ(screen.manufacturer, "");
}

TEST_F(ScreenFromEdidTest, CacheFollowsTheEdidOfTheScreen) {
    const uint64_t id = NextId();
    const Bytes first = BaseBlock()
                            .Descriptors({DetailedTiming(Timing1080p60()), TextDescriptor(0xFC, "First"),
                                          TagDescriptor(0x10), TagDescriptor(0x10)})
                            .Build();
    const Bytes second = BaseBlock()
                             .Manufacturer("SAM")
                             .Descriptors({DetailedTiming(Timing720p60()), TextDescriptor(0xFC, "Second"),
                                           TagDescriptor(0x10), TagDescriptor(0x10)})
                             .Build();
    EXPECT_EQ(ScreenFromEDID(first, id, 3840, 2160, Mode(1920, 1080, 60), 1.0f, 60.0f, {}).model, "First");
    // Same EDID: the cached names and scale factor are used.
    const auto again = ScreenFromEDID(first, id, 3840, 2160, Mode(1920, 1080, 60), 3.0f, 60.0f, {});
    EXPECT_EQ(again.model, "First");
    // The 3.0 passed in is ignored, because the cached scale factor of 1.0 is used.
    EXPECT_EQ(again.scaling, 1.0f);
    // Another monitor on the same screen id is described afresh.
    const auto swapped = ScreenFromEDID(second, id, 3840, 2160, Mode(1280, 720, 60), 1.0f, 60.0f, {});
    EXPECT_EQ(swapped.model, "Second");
    EXPECT_EQ(swapped.manufacturer, "Samsung Electric Company");
    // Only the new EDID's 720p timing is listed, with nothing left over from the first EDID.
    ASSERT_EQ(swapped.availableResolutions.size(), 1u);
    EXPECT_EQ(swapped.availableResolutions[0].width, 1280u);
}

TEST_F(ScreenFromEdidTest, KnownFollowsTheSavedConfiguration) {
    const uint64_t id = NextId();
    {
        Settings settings;
        // Saves a mode under this id to the per-test file; the inner scope ends the Settings
        // object before the lookups.
        settings.setScreenConfiguration(id, Mode(2560, 1440, 60));
    }
    EXPECT_TRUE(ScreenFromEDID({}, id, 3840, 2160, Mode(1920, 1080, 60), 1.0f, 60.0f, {}).known);
    // A fresh id with nothing saved is not known.
    EXPECT_FALSE(ScreenFromEDID({}, NextId(), 3840, 2160, Mode(1920, 1080, 60), 1.0f, 60.0f, {}).known);
}

TEST(ReadEdidFile, CopiesAtMostTheCapacity) {
    const auto path = std::filesystem::temp_directory_path() / "edid_read_file_test.bin";
    const Bytes edid = Join(BaseBlock().Build(), {CeaBlock{}.Build()});
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(edid.data()), static_cast<std::streamsize>(edid.size()));
    }
    // Filling with 0xEE shows which bytes the read wrote: 256 of the 512, the size of the file.
    Bytes buffer(512, 0xEE);
    EXPECT_EQ(ReadEdidFile(path, buffer.data(), buffer.size()), 256u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 256), edid);
    EXPECT_EQ(buffer[256], 0xEE);
    // A capacity smaller than the file limits the copy to 100 bytes.
    EXPECT_EQ(ReadEdidFile(path, buffer.data(), 100), 100u);
    std::filesystem::remove(path);
    Bytes untouched(16, 0xAB);
    // A missing file reads as 0 bytes and leaves the buffer untouched.
    EXPECT_EQ(ReadEdidFile(path, untouched.data(), untouched.size()), 0u);
    EXPECT_EQ(untouched, Bytes(16, 0xAB));
}

TEST(EdidToHexString, LowerCaseWithoutSeparators) {
    EXPECT_EQ(EdidToHexString({0x00, 0xFF, 0x0A}), "00ff0a");
    EXPECT_EQ(EdidToHexString({}), "");
}

}  // namespace
