/*
 * Checks that EdidParser decodes each base-block field, using blocks made by the fixture builder.
 * Most tests start from the default BaseBlock, change one field through a setter, or edit a built
 * vector and call SetChecksum, then compare one getter against hand-worked values. Case tables
 * drive the tests with many inputs, and the stream output after an expectation names the failing
 * case. DecodeDetailedTiming is also tested directly on single 18-byte descriptors.
 */
#include "edid/edid_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "edid_fixture_builder.h"

using namespace edid_fixture;

namespace {

// Byte 126 announces three extensions but no bytes follow. The expectations show this is not
// reported as undeclared extensions, yields no CEA blocks, and leaves the base block valid.
TEST(EdidParserBase, WellFormedBlockIsValidAndIgnoresExtensionCountWithoutData) {
    const auto parser = EdidParser::FromBytes(BaseBlock().ExtensionCount(3).Build());
    EXPECT_TRUE(parser.IsValid());
    EXPECT_TRUE(parser.IsChecksumValid());
    EXPECT_EQ(parser.GetUndeclaredExtensionCount(), 0);
    EXPECT_FALSE(parser.HasExtensions());
    EXPECT_TRUE(parser.GetExtensions().ceaBlocks.empty());
}

// Flipping the low bit of the checksum byte leaves the sum off by one. Decoding still continues:
// the standard timing, manufacturer and single DTD are all returned.
TEST(EdidParserBase, WrongChecksumStillDecodesEverything) {
    Bytes edid = BaseBlock().Standard({{0x81, 0xC0}}).Build();
    edid[127] ^= 1;
    const auto parser = EdidParser::FromBytes(edid);
    EXPECT_FALSE(parser.IsValid());
    EXPECT_FALSE(parser.IsChecksumValid());
    EXPECT_EQ(parser.GetStandardTimings()[0], (EdidTimingMode{1280, 720, 60}));
    EXPECT_EQ(parser.GetManufacturerCode(), "DEL");
    EXPECT_EQ(parser.GetDetailedTimings().first.size(), 1u);
}

// A changed header byte, 127 bytes and an empty vector all leave fields undecoded. The established
// list still has 24 entries and the standard list 8, so their size does not depend on the input.
TEST(EdidParserBase, ShortOrHeaderlessDataIsNotDecoded) {
    Bytes badHeader = BaseBlock().Build();
    badHeader[7] = 0x01;
    Bytes shortData = BaseBlock().Build();
    shortData.resize(127);
    for (const Bytes& edid : {badHeader, shortData, Bytes{}}) {
        const auto parser = EdidParser::FromBytes(edid);
        EXPECT_FALSE(parser.IsValid());
        EXPECT_FALSE(parser.IsChecksumValid());
        EXPECT_EQ(parser.GetVendorProduct().manufacturer, (std::array<char, 4>{0, 0, 0, 0}));
        EXPECT_EQ(parser.GetEstablishedTimings().size(), 24u);
        EXPECT_EQ(parser.GetStandardTimings().size(), 8u);
        EXPECT_TRUE(parser.GetDetailedTimings().first.empty());
    }
}

TEST(EdidParserBase, FromFileReadsWholeFileAndToleratesMissingOne) {
    const auto path = std::filesystem::temp_directory_path() / "edid_parser_test.bin";
    const Bytes edid = BaseBlock().Build();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(edid.data()), static_cast<std::streamsize>(edid.size()));
    }
    EXPECT_TRUE(EdidParser::FromFile(path).IsValid());
    std::filesystem::remove(path);
    // After removal, FromFile must return an invalid parser for the missing file instead of
    // throwing, or the test fails.
    const auto missing = EdidParser::FromFile(path);
    EXPECT_FALSE(missing.IsValid());
    EXPECT_FALSE(missing.IsChecksumValid());
}

TEST(EdidParserBase, ManufacturerLetters) {
    struct Case {
        uint8_t b8, b9;
        const char* code;
    };
    // 0x0000 makes each 5-bit field 0, giving 0x40 '@'. 0x7FFF makes each field 31, giving 0x5F
    // '_'.
    for (const Case& c : {Case{0x10, 0xAC, "DEL"}, Case{0x00, 0x00, "@@@"}, Case{0x7F, 0xFF, "___"}}) {
        Bytes edid = BaseBlock().Build();
        edid[8] = c.b8;
        edid[9] = c.b9;
        // The checksum is fixed so that only the manufacturer bytes differ from a valid block.
        SetChecksum(edid.data());
        EXPECT_EQ(EdidParser::FromBytes(edid).GetManufacturerCode(), c.code);
    }
}

TEST(EdidParserBase, ManufactureDates) {
    struct Case {
        uint8_t week, year;
        int32_t expectWeek, expectYear, expectModelYear;
    };
    // Week 0xFF makes year 30 a model year (1990 + 30 = 2020) and sets week and year to -1. Week 0
    // means the week is unknown. Week 54 is passed through as is, with year 0 giving 1990.
    for (const Case& c :
         {Case{0xFF, 30, -1, -1, 2020}, Case{0, 30, -1, 2020, -1}, Case{54, 0, 54, 1990, -1}}) {
        const auto vp = EdidParser::FromBytes(BaseBlock().Date(c.week, c.year).Build()).GetVendorProduct();
        EXPECT_EQ(vp.week, c.expectWeek);
        EXPECT_EQ(vp.year, c.expectYear);
        EXPECT_EQ(vp.modelYear, c.expectModelYear);
    }
}

TEST(EdidParserBase, StandardTimings) {
    struct Case {
        uint8_t a, b;
        EdidTimingMode expected;
    };
    // Width is (a + 31) * 8. The top two bits of b pick the aspect ratio (00 16:10, 01 4:3, 10
    // 5:4, 11 16:9), and the low six bits plus 60 give the refresh rate. Example: D1 FF gives 240
    // * 8 = 1920, 16:9 gives 1080, and 63 + 60 = 123. The last three rows expect an all-zero mode
    // whenever either byte is 0x01, not only for the 01 01 pair.
    const Case cases[] = {
        {0x81, 0xC0, {1280, 720, 60}},  {0x81, 0x00, {1280, 800, 60}},  {0xD1, 0xC0, {1920, 1080, 60}},
        {0xA9, 0x40, {1600, 1200, 60}}, {0x81, 0x80, {1280, 1024, 60}}, {0xD1, 0xFF, {1920, 1080, 123}},
        {0x01, 0x01, {0, 0, 0}},        {0x01, 0x40, {0, 0, 0}},        {0x81, 0x01, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto timings =
            EdidParser::FromBytes(BaseBlock().Standard({{c.a, c.b}}).Build()).GetStandardTimings();
        EXPECT_EQ(timings[0], c.expected) << std::hex << int(c.a) << " " << int(c.b);
    }
}

TEST(EdidParserBase, EstablishedTimingsFillFromTheFront) {
    const auto timings =
        EdidParser::FromBytes(BaseBlock().Established(0x21, 0x08, 0x80).Build()).GetEstablishedTimings();
    ASSERT_EQ(timings.size(), 24u);
    EXPECT_EQ(timings[0], (EdidTimingMode{800, 600, 60}));
    EXPECT_EQ(timings[1], (EdidTimingMode{640, 480, 60}));
    EXPECT_EQ(timings[2], (EdidTimingMode{1024, 768, 60}));
    EXPECT_EQ(timings[3], (EdidTimingMode{1152, 870, 75}));
    for (size_t i = 4; i < 24; ++i) EXPECT_EQ(timings[i], EdidTimingMode{}) << i;
    // Bits of byte 37 that name no timing add nothing.
    const auto none =
        EdidParser::FromBytes(BaseBlock().Established(0, 0, 0x7F).Build()).GetEstablishedTimings();
    EXPECT_EQ(none[0], EdidTimingMode{});
}

TEST(EdidParserBase, VideoInputDefinition) {
    struct Case {
        uint8_t input, revision;
        int32_t depth, interface;
        bool dfp;
    };
    // 0xA5 is digital, with bits 6-4 = 010 giving 8 bits per colour and low nibble 5 giving the
    // interface. Read as revision 3, the same byte gives no depth or interface, and bit 0 sets DFP
    // compatibility. 0x8F has depth code 000, so -1 with interface 15 expected as 0. 0xF1 has
    // depth code 111, so -1 with interface 1.
    for (const Case& c : {Case{0xA5, 4, 8, 5, false}, Case{0xA5, 3, 0, 0, true}, Case{0x8F, 4, -1, 0, false},
                          Case{0xF1, 4, -1, 1, false}}) {
        const auto p = EdidParser::FromBytes(BaseBlock().Input(c.input).Version(1, c.revision).Build())
                           .GetDisplayParameters();
        EXPECT_EQ(p.digitalInput, 1);
        EXPECT_EQ(p.colourBitDepth, c.depth) << std::hex << int(c.input);
        EXPECT_EQ(p.interfaceType, c.interface) << std::hex << int(c.input);
        EXPECT_EQ(p.dfp1Compatible, c.dfp);
        EXPECT_EQ(p.rgb444, 1);
    }
}

TEST(EdidParserBase, AnalogInputAndFeatures) {
    // 0x4F is analog, with bits 6-5 = 10 giving signal levels 1.0/0.4/1.4. Bit 4 is clear, and all
    // four sync bits are set.
    Bytes edid = BaseBlock().Input(0x4F).Build();
    edid[24] = 0xFF;  // every feature bit, colour type code 11
    SetChecksum(edid.data());
    const auto p = EdidParser::FromBytes(edid).GetDisplayParameters();
    EXPECT_EQ(p.digitalInput, 0);
    EXPECT_EQ(p.signalLevelCode, 2);
    EXPECT_DOUBLE_EQ(p.whiteLevel, 1.0);
    EXPECT_DOUBLE_EQ(p.syncLevel, 0.4);
    EXPECT_DOUBLE_EQ(p.totalLevel, 1.4);
    EXPECT_EQ(p.separateSync + p.compositeSyncOnHSync + p.syncOnGreen + p.serratedVSync, 4);
    EXPECT_EQ(p.blankToBlackSetup, 0);
    // With analog input and colour code 11, the expectations give colour type 0 and no RGB 4:4:4.
    EXPECT_EQ(p.colourType, 0);
    EXPECT_EQ(p.rgb444, 0);
    EXPECT_EQ(
        p.standby + p.suspend + p.activeOff + p.srgbDefault + p.preferredTimingNative + p.continuousFrequency,
        6);
}

TEST(EdidParserBase, ScreenSizeOrAspectRatio) {
    struct Case {
        uint8_t h, v;
        int32_t width, height;
        double aspect;
        bool landscape, portrait;
    };
    // Both sizes non-zero give centimetres times ten and aspect 0.0. A lone non-zero byte gives an
    // aspect: 0x4F = 79, and 79 + 99 = 178, so landscape expects 100/178 and portrait its
    // reciprocal. Both zero give -1 for every value.
    const Case cases[] = {
        {0x3C, 0x22, 600, 340, 0.0, false, false},
        {0x4F, 0x00, -1, -1, 100.0 / 178, true, false},
        {0x00, 0x4F, -1, -1, 1.0 / (100.0 / 178), false, true},
        {0x00, 0x00, -1, -1, -1.0, false, false},
    };
    for (const Case& c : cases) {
        const auto p = EdidParser::FromBytes(BaseBlock().SizeCm(c.h, c.v).Build()).GetDisplayParameters();
        EXPECT_EQ(p.widthMm, c.width);
        EXPECT_EQ(p.heightMm, c.height);
        EXPECT_EQ(p.aspectRatio, c.aspect);
        EXPECT_EQ(p.landscape, c.landscape);
        EXPECT_EQ(p.portrait, c.portrait);
    }
}

TEST(EdidParserBase, GammaAndChromaticity) {
    Bytes edid = BaseBlock().Build();
    // The default gamma byte 0x78 = 120, and (120 + 100) / 100 = 2.2. 0xFF means no gamma is given
    // here, hence -1.
    EXPECT_DOUBLE_EQ(EdidParser::FromBytes(edid).GetDisplayParameters().gamma, 2.2);
    const auto c = EdidParser::FromBytes(edid).GetChromaticity();
    // Each coordinate is a 10-bit fraction of 1024: eight high bits come from the coordinate's own
    // byte and two low bits from a shared low-bits byte.
    EXPECT_DOUBLE_EQ(c.redX, ((0xA3 << 2) | 3) / 1024.0);
    EXPECT_DOUBLE_EQ(c.whiteY, ((0x54 << 2) | 1) / 1024.0);
    edid[23] = 0xFF;
    SetChecksum(edid.data());
    EXPECT_DOUBLE_EQ(EdidParser::FromBytes(edid).GetDisplayParameters().gamma, -1.0);
}

TEST(EdidParserBase, TextDescriptors) {
    Descriptor embeddedNul = TextDescriptor(0xFC, "AB");
    // After 'A', a NUL, then 'C' and a line feed. The expected "A C" shows the NUL read as a
    // space, with the line feed ending the name.
    embeddedNul[6] = 0x00;
    embeddedNul[7] = 'C';
    embeddedNul[8] = 0x0A;
    const struct {
        Descriptor d;
        std::string name;
    } cases[] = {
        {TextDescriptor(0xFC, "ABC"), "ABC"},
        {embeddedNul, "A C"},
        {TextDescriptor(0xFC, "ThirteenChars"), "ThirteenChars"},
    };
    for (const auto& c : cases) {
        const auto parser = EdidParser::FromBytes(
            BaseBlock()
                .Descriptors({c.d, TagDescriptor(0x10), TagDescriptor(0x10), TagDescriptor(0x10)})
                .Build());
        EXPECT_EQ(parser.GetProductName(), c.name);
    }
}

TEST(EdidParserBase, DescriptorTagsAndRepeats) {
    const auto parser =
        EdidParser::FromBytes(BaseBlock()
                                  .Descriptors({TextDescriptor(0xFC, "First"), TextDescriptor(0xFC, "Second"),
                                                TextDescriptor(0xFE, "one"), TextDescriptor(0xFE, "two")})
                                  .Build());
    const auto d = parser.GetDisplayDescriptors();
    // With repeated tags, the last product name wins, while alphanumeric strings are all kept in
    // slot order.
    EXPECT_EQ(parser.GetProductName(), "Second");
    ASSERT_EQ(d.alphanumericData.size(), 2u);
    EXPECT_EQ(std::string(d.alphanumericData[1].begin(), d.alphanumericData[1].end()), "two");
    EXPECT_EQ(d.tags, (std::vector<uint8_t>{0xFC, 0xFC, 0xFE, 0xFE}));

    const auto other =
        EdidParser::FromBytes(BaseBlock()
                                  .Descriptors({TagDescriptor(0x50), TagDescriptor(0xFA, 0x01),
                                                TagDescriptor(0x0F, 0xAB), DetailedTiming(Timing720p60())})
                                  .Build());
    const auto od = other.GetDisplayDescriptors();
    // Tag 0x50 is not recorded, 0xFA and 0x0F are, and 0xF1 stands in the fourth place, where slot
    // four holds a detailed timing. Only tag 0x0F's payload becomes manufacturer data.
    EXPECT_EQ(od.tags, (std::vector<uint8_t>{0xFA, 0x0F, 0xF1}));
    ASSERT_EQ(od.manufacturerData.size(), 1u);
    EXPECT_EQ(od.manufacturerData[0], std::vector<uint8_t>(13, 0xAB));
}

TEST(EdidParserBase, DetailedTimingSyncKinds) {
    struct Case {
        uint8_t flags;
        int32_t digital, bipolar, serrations, vPositive, hPositive;
    };
    // 0x1E is digital separate sync with both polarities positive. In 0x14, bits 4-3 = 10 mean
    // digital composite, so bit 2 is read as serrations, not vertical polarity. In 0x0E, bits 4-3
    // = 01 mean analog bipolar composite, where bit 1 is sync on RGB.
    for (const Case& c : {Case{0x1E, 1, 0, 0, 1, 1}, Case{0x14, 1, 1, 1, 0, 0}, Case{0x0E, 0, 1, 1, 1, 0}}) {
        Timing t = Timing1080p60();
        t.flags = c.flags;
        const auto d = DecodeDetailedTiming(DetailedTiming(t).data());
        EXPECT_EQ(d.digitalSync, c.digital) << std::hex << int(c.flags);
        EXPECT_EQ(d.bipolarOrDigitalComposite, c.bipolar) << std::hex << int(c.flags);
        EXPECT_EQ(d.serrations, c.serrations) << std::hex << int(c.flags);
        EXPECT_EQ(d.syncOnRgbOrVSyncPositive, c.vPositive) << std::hex << int(c.flags);
        EXPECT_EQ(d.hSyncPositive, c.hPositive) << std::hex << int(c.flags);
    }
}

TEST(EdidParserBase, DetailedTimingFields) {
    Timing t = Timing2560x1440p60();
    // These values use the top bits in bytes 11 and 14: a 10-bit horizontal offset, 6-bit vertical
    // sync fields, and a 12-bit width.
    t.hSyncOffset = 0x2FF, t.hSyncWidth = 0x1AA, t.vSyncOffset = 0x2A, t.vSyncWidth = 0x35;
    t.widthMm = 0xABC, t.heightMm = 0x123;
    auto bytes = DetailedTiming(t);
    // The builder leaves the border bytes zero, so they are set directly.
    bytes[15] = 3, bytes[16] = 4;
    // The flags byte is 0xFF: bit 7 is interlaced, and bits 6-5 with bit 0 combine into stereo
    // mode 7.
    bytes[17] = 0x80 | 0x60 | 0x01 | 0x1E;
    const auto d = DecodeDetailedTiming(bytes.data());
    EXPECT_EQ(d.pixelClockHz, 241500000);
    EXPECT_EQ(d.hActive, 2560);
    EXPECT_EQ(d.hBlanking, 160);
    EXPECT_EQ(d.vActive, 1440);
    EXPECT_EQ(d.vBlanking, 41);
    EXPECT_EQ(d.hSyncOffset, 0x2FF);
    EXPECT_EQ(d.hSyncWidth, 0x1AA);
    EXPECT_EQ(d.vSyncOffset, 0x2A);
    EXPECT_EQ(d.vSyncWidth, 0x35);
    EXPECT_EQ(d.widthMm, 0xABC);
    EXPECT_EQ(d.heightMm, 0x123);
    EXPECT_EQ(d.hBorder, 3);
    EXPECT_EQ(d.vBorder, 4);
    EXPECT_EQ(d.interlaced, 1);
    EXPECT_EQ(d.stereoMode, 7);
}

TEST(EdidParserBase, DetailedTimingRefreshRateAndPlausibility) {
    const auto d = DecodeDetailedTiming(DetailedTiming(Timing1080p60()).data());
    EXPECT_EQ(d.pixelClockHz, 148500000);
    // 148500000 / (2200 * 1125) = 148.5e6 / 2.475e6 = exactly 60.
    EXPECT_EQ(d.refreshRate, 60.0);
    EXPECT_TRUE(d.IsPlausible());
    EdidDetailedTiming big = d;
    big.vActive = 4096;
    EXPECT_FALSE(big.IsPlausible());
    big = d;
    big.hActive = 4096;
    EXPECT_FALSE(big.IsPlausible());
    // All-zero sizes are stored as computed, not rejected.
    Descriptor zero{};
    // A 10 kHz clock over zero totals divides by zero, so the rate is infinite or NaN.
    zero[0] = 1;
    EXPECT_FALSE(std::isfinite(DecodeDetailedTiming(zero.data()).refreshRate));
}

TEST(EdidParserBase, RangeLimitOffsets) {
    struct Case {
        uint8_t offsets, minV, maxV, minH, maxH;
        EdidRangeLimits expected;
    };
    // Bits 1-0 add 255 to the vertical rates (10 max only, 11 both) and bits 3-2 do the same for
    // the horizontal rates. Example: 0x02 gives max V 10 + 255 = 265. In 0x09 the vertical code 01
    // adds nothing. A clock byte of 17 gives 170 MHz.
    const Case cases[] = {
        {0x02, 48, 10, 30, 83, {48, 265, 30, 83, 170, 0}},
        {0x0F, 1, 2, 3, 4, {256, 257, 258, 259, 170, 0}},
        {0x09, 1, 2, 3, 4, {1, 2, 3, 259, 170, 0}},
        {0x00, 50, 75, 30, 80, {50, 75, 30, 80, 170, 0}},
    };
    for (const Case& c : cases) {
        const auto parser = EdidParser::FromBytes(
            BaseBlock()
                .Descriptors({RangeLimits(c.offsets, c.minV, c.maxV, c.minH, c.maxH, 17), TagDescriptor(0x10),
                              TagDescriptor(0x10), TagDescriptor(0x10)})
                .Build());
        const auto r = parser.GetDisplayDescriptors().rangeLimits;
        EXPECT_EQ(r.minVerticalHz, c.expected.minVerticalHz) << int(c.offsets);
        EXPECT_EQ(r.maxVerticalHz, c.expected.maxVerticalHz) << int(c.offsets);
        EXPECT_EQ(r.minHorizontalKHz, c.expected.minHorizontalKHz) << int(c.offsets);
        EXPECT_EQ(r.maxHorizontalKHz, c.expected.maxHorizontalKHz) << int(c.offsets);
        EXPECT_EQ(r.maxPixelClockMHz, c.expected.maxPixelClockMHz);
    }
}

}  // namespace
