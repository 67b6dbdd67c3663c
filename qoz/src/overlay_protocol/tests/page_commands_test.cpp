/*
 * Checks the command table's consistency: forty distinct names, each found at its own position,
 * with the callback placed after the arguments. It also tests every text converter and the
 * screen-id parser against accepted and refused inputs.
 */
#include "overlay_protocol/page_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace QOZ {
namespace {

TEST(PageCommands, TableHasFortyDistinctNamesFoundByExactNameOnly) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kPageCommandCount; ++i) {
        const auto& spec = PageCommandTable()[i];
        names.insert(spec.name);
        // Finding each row's name at its own index shows that table order matches the enum. A
        // duplicated name would be found at its earlier index and fail here.
        ASSERT_EQ(FindPageCommand(spec.name), static_cast<PageCommand>(i)) << spec.name;
        // The id follows the arguments, or there is none.
        if (spec.callbackPosition != kNoCallbackPosition) {
            EXPECT_EQ(spec.callbackPosition, spec.argCount) << spec.name;
        }
    }
    EXPECT_EQ(names.size(), kPageCommandCount);
    // Lookup neither folds case nor trims, and an empty name matches no row.
    EXPECT_FALSE(FindPageCommand("Quit"));
    EXPECT_FALSE(FindPageCommand("quit "));
    EXPECT_FALSE(FindPageCommand(""));
    EXPECT_EQ(GetPageCommandSpec(PageCommand::DisplaySetResolution).callbackPosition, 5);
    EXPECT_EQ(GetPageCommandSpec(PageCommand::Quit).callbackPosition, kNoCallbackPosition);
    EXPECT_EQ(GetPageCommandSpec(PageCommand::SetVideoChroma).name, "setVideoChroma");
}

TEST(PageCommands, NameTablesAcceptTheirNamesAndRefuseEverythingElse) {
    using Converter = std::optional<int32_t> (*)(std::string_view);
    struct Case {
        Converter convert;
        const char* text;
        std::optional<int32_t> value;
    };
    // Folded tables accept any case but no extra characters, punctuation or empty text. The
    // mouse-mode short names and the chroma names must match exactly.
    const Case cases[] = {
        {VideoCodecFromName, "AV1", 4},
        {VideoCodecFromName, "h265", 3},
        {VideoCodecFromName, "H.265", std::nullopt},
        {VideoCodecFromName, "av1 ", std::nullopt},
        {VideoCodecFromName, "", std::nullopt},
        {AudioCodecFromName, "PCM", 3},
        {AudioCodecFromName, "opus", 2},
        {AudioCodecFromName, "mp3", std::nullopt},
        {StreamingProfileFromName, "Reliability", 2},
        {StreamingProfileFromName, "fast", std::nullopt},
        {MouseControlFromName, "USER", 0},
        {MouseControlFromName, "undefined", 2},
        {MouseControlFromName, "", std::nullopt},
        {MouseModeFromName, "locked", 1},
        {MouseModeFromName, "unlocked", 2},
        {MouseModeFromName, "Unlocked", std::nullopt},
        {MouseModeFromName, "KMOUSEUNLOCKED", 2},
        {MouseModeFromName, "kMouseNone", 0},
        {ChromaFromName, "Default", 1},
        {ChromaFromName, "default", std::nullopt},
        {ChromaFromName, "420", 2},
        {ChromaFromName, "444", 3},
        {ChromaFromName, "4444", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.convert(c.text), c.value) << c.text;
    }
}

TEST(PageCommands, ScreenIdsAreDecimalDigitsThatFitSixtyFourBits) {
    EXPECT_EQ(ScreenIdFromText("0"), 0u);
    // All twenty digits of UINT64_MAX pass; one more than that overflows.
    EXPECT_EQ(ScreenIdFromText("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", " 1", "1a", "0x10", "1.0"}) {
        EXPECT_FALSE(ScreenIdFromText(bad)) << bad;
    }
}

}  // namespace
}  // namespace QOZ
