/*
 * Tests the edges of the name lookups. EnumFromName must match the whole text, folding ASCII
 * letters only. ParseVideoChroma and TrueWords must match exactly, with case. LogLevelName must
 * give an empty result for a level it has no name for.
 */
#include "options/enum_names.h"

#include <gtest/gtest.h>

namespace QOZ {
namespace {

TEST(EnumNames, NamesFoldOnlyAsciiLettersAndMatchWholeText) {
    EXPECT_EQ(EnumFromName<Kestro::LogLevel>("WARNING"), Kestro::LogLevel::Warning);
    // A prefix of a known name does not match, because the lengths must be equal.
    EXPECT_EQ(EnumFromName<Kestro::LogLevel>("warn"), std::nullopt);
    EXPECT_EQ(EnumFromName<Kestro::LogLevel>("trace"), std::nullopt);
    EXPECT_EQ(EnumFromName<Kestro::LogLevel>(""), std::nullopt);
    EXPECT_EQ(EnumFromName<VideoCodecEnum>("AV1"), VideoCodecEnum::AV1);
    EXPECT_EQ(EnumFromName<VideoCodecEnum>("hevc"), std::nullopt);
    EXPECT_EQ(EnumFromName<PainterType>("metalsoft"), PainterType::MetalSoft);
    EXPECT_EQ(EnumFromName<PainterType>("avdrmegl"), PainterType::AvDrmEGL);
    EXPECT_EQ(EnumFromName<DecoderType>("FFmpeg"), DecoderType::FFmpeg);
    // The trailing space makes the text 7 bytes against 6, so the length check fails.
    EXPECT_EQ(EnumFromName<RendererType>("OpenGL "), std::nullopt);
    EXPECT_EQ(EnumFromName<DecodingMode>("VAAPI"), DecodingMode::Vaapi);
    EXPECT_EQ(EnumFromName<MetricSenderType>("Launcher"), MetricSenderType::Launcher);
    EXPECT_EQ(EnumFromName<VmProvider>("OpenStack"), VmProvider::OpenStack);
    EXPECT_EQ(EnumFromName<MouseControl>("smart"), MouseControl::Smart);
    EXPECT_EQ(EnumFromName<StreamingProfile>("Reliability"), StreamingProfile::Reliability);
    EXPECT_EQ(EnumFromName<AudioCodecEnum>("FLAC"), AudioCodecEnum::Flac);
    // A non-letter byte is not folded: 0xC9 is not 0xE9.
    EXPECT_FALSE(EqualsAsciiNoCase("\xC9", "\xE9"));
}

TEST(EnumNames, ChromaAndTrueWordsAreCaseSensitive) {
    EXPECT_EQ(ParseVideoChroma("444"), VideoChroma::VC444);
    // Lower-case "default" is not the exact "Default", so it falls to Undefined.
    EXPECT_EQ(ParseVideoChroma("default"), VideoChroma::Undefined);
    EXPECT_TRUE(TrueWords().contains("yes"));
    EXPECT_FALSE(TrueWords().contains("True"));
    EXPECT_EQ(LogLevelName(Kestro::LogLevel::Off), "");
    EXPECT_EQ(LogLevelName(Kestro::LogLevel::Verbose), "Verbose");
}

}  // namespace
}  // namespace QOZ
