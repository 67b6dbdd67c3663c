// Holds the parser against Debian's edid-decode over generated fixtures.
//
// Known differences from edid-decode (deliberate; the comparisons allow them):
//  1. Established and standard timings keep their nominal whole refresh rate
//     (640x480@72); edid-decode prints the exact DMT/CVT rate (72.808802).
//     Compared within 1 Hz.
//  2. Established timings are listed bit 0 to bit 7 of each byte; edid-decode
//     goes bit 7 to bit 0. Compared as sets.
//  3. Standard timing heights divide before multiplying (width / 16 * 9), so a
//     width that is not a multiple of 16 gives a smaller height than
//     edid-decode's exact ratio. Fixtures use widths where both agree.
//  4. A short video descriptor for VIC 0 or 128 adds an all-zero row here;
//     edid-decode lists nothing. VICs above 107 (108-127, and the 8-bit VICs
//     193-253) are not in our table and are skipped; edid-decode lists them.
//     Rows without a size, and edid-decode's VICs above 107, are ignored when
//     comparing.
//  5. Extension block checksums and the DisplayID section checksum are not
//     checked here; edid-decode reports them.
//  6. Range limit rate offsets (byte 4) are applied whatever the EDID
//     revision; edid-decode applies them to EDID 1.4 only.
//  7. Blocks beyond the count in byte 126 are only counted as undeclared;
//     edid-decode decodes every block present.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>

#include "edid/edid_parser.h"
#include "edid_decode_reader.h"
#include "edid_fixture_builder.h"

using namespace edid_fixture;

namespace {

// Formats an OUI as "MSB-MID-LSB" in hex. Callers pass the bytes most significant first, so a CEA
// payload stored as 03 0C 00 prints "00-0C-03", and a DisplayID ieeeId01 of 0x3412 with ieeeId2
// 0x56 prints "12-34-56".
std::string Oui(uint8_t msb, uint8_t mid, uint8_t lsb) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02X-%02X-%02X", msb, mid, lsb);
    return text;
}

// The format code is bits 3 to 6 of the packed descriptor. For 0x02070709, (0x09 >> 3) & 0x0F = 1,
// which gives "Linear PCM". Any code not in the map yields "?".
std::string AudioFormatName(uint32_t packed) {
    static const std::map<int, std::string> names = {
        {1, "Linear PCM"}, {2, "AC-3"}, {7, "DTS"}, {10, "Enhanced AC-3 (DD+)"}};
    auto it = names.find((packed >> 3) & 0x0F);
    return it == names.end() ? "?" : it->second;
}

// The second packed byte carries one sample-rate flag per bit. The loop runs from bit 6 down, so
// 0x07 gives "48 44.1 32", highest rate first and separated by single spaces.
std::string SampleRates(uint32_t packed) {
    static const char* rates[] = {"32", "44.1", "48", "88.2", "96", "176.4", "192"};
    std::string out;
    for (int bit = 6; bit >= 0; --bit) {
        if ((packed >> 8) & (1u << bit)) out += (out.empty() ? "" : " ") + std::string(rates[bit]);
    }
    return out;
}

void ExpectSameAudio(const std::vector<uint32_t>& ours, const std::vector<DecodedAudio>& theirs) {
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(AudioFormatName(ours[i]), theirs[i].format) << "descriptor " << i;
        // The top byte of the packed value is compared directly with the channel count that
        // edid-decode reports.
        EXPECT_EQ(static_cast<int>(ours[i] >> 24), theirs[i].maxChannels) << "descriptor " << i;
        EXPECT_EQ(SampleRates(ours[i]), theirs[i].sampleRates) << "descriptor " << i;
    }
}

// Everything the parser reports that edid-decode shows too.
void ExpectMatchesEdidDecode(const Bytes& edid) {
    const auto parser = EdidParser::FromBytes(edid);
    // SCOPED_TRACE attaches edid-decode's full output to every failure in this function.
    const DecodedEdid d = RunEdidDecode(edid);
    SCOPED_TRACE(d.text);

    const auto vp = parser.GetVendorProduct();
    EXPECT_EQ(parser.GetManufacturerCode(), d.manufacturer);
    EXPECT_EQ(d.model, vp.productCode);
    // A zero serial is not compared; edid-decode's serial stays empty unless a "Serial Number:"
    // line was parsed.
    if (vp.serialNumber != 0) {
        EXPECT_EQ(d.serial, vp.serialNumber);
    }
    // A value of -1 means the parser has no model year. In that case the manufacture year is
    // compared, and the week too when it is not -1.
    if (vp.modelYear != -1) {
        EXPECT_EQ(d.modelYear, vp.modelYear);
    } else {
        EXPECT_EQ(d.year, vp.year);
        if (vp.week != -1) {
            EXPECT_EQ(d.week, vp.week);
        }
    }
    const auto params = parser.GetDisplayParameters();
    if (params.widthMm > 0) {
        ASSERT_TRUE(d.sizeCm.has_value());
        // edid-decode reports centimetres, so each value is scaled by 10 to compare with the
        // parser's millimetres.
        EXPECT_EQ(d.sizeCm->first * 10, params.widthMm);
        EXPECT_EQ(d.sizeCm->second * 10, params.heightMm);
    }

    std::vector<EdidTimingMode> established;
    for (const auto& t : parser.GetEstablishedTimings()) {
        // Slots with a zero rate are left out. Each remaining parser timing must match some
        // edid-decode row of the same size within 1 Hz, whatever the order.
        if (t.refreshRate != 0) established.push_back(t);
    }
    ASSERT_EQ(established.size(), d.established.size());
    for (const auto& t : established) {
        EXPECT_TRUE(std::any_of(d.established.begin(), d.established.end(),
                                [&](const DecodedTiming& x) {
                                    return x.width == t.width && x.height == t.height &&
                                           std::abs(x.rate - t.refreshRate) < 1.0;
                                }))
            << t.width << "x" << t.height << "@" << t.refreshRate;
    }

    std::vector<EdidTimingMode> standard;
    for (const auto& t : parser.GetStandardTimings()) {
        // Unused standard-timing slots have width 0 and are dropped. The rest are compared in
        // order, since both sides list them the same way.
        if (t.width != 0) standard.push_back(t);
    }
    ASSERT_EQ(standard.size(), d.standard.size());
    for (size_t i = 0; i < standard.size(); ++i) {
        EXPECT_EQ(standard[i].width, d.standard[i].width);
        EXPECT_EQ(standard[i].height, d.standard[i].height);
        EXPECT_LT(std::abs(standard[i].refreshRate - d.standard[i].rate), 1.0);
    }

    auto [native, extended] = parser.GetDetailedTimings();
    // Base-block timings come first, followed by those from extensions, the same order in which
    // edid-decode lists its detailed timings. Both sides compute these rates from the same fields,
    // so a 1e-5 tolerance applies.
    native.insert(native.end(), extended.begin(), extended.end());
    ASSERT_EQ(native.size(), d.detailed.size());
    for (size_t i = 0; i < native.size(); ++i) {
        EXPECT_EQ(native[i].hActive, d.detailed[i].width) << "timing " << i;
        EXPECT_EQ(native[i].vActive, d.detailed[i].height) << "timing " << i;
        EXPECT_NEAR(native[i].refreshRate, d.detailed[i].rate, 1e-5) << "timing " << i;
    }

    const auto descriptors = parser.GetDisplayDescriptors();
    const bool hasRange =
        std::find(descriptors.tags.begin(), descriptors.tags.end(), 0xFD) != descriptors.tags.end();
    ASSERT_EQ(hasRange, d.rangeLimits.has_value());
    if (hasRange) {
        const auto& r = descriptors.rangeLimits;
        EXPECT_EQ(*d.rangeLimits, (std::vector<int>{r.minVerticalHz, r.maxVerticalHz, r.minHorizontalKHz,
                                                    r.maxHorizontalKHz, r.maxPixelClockMHz}));
    }
    if (!descriptors.productName.empty()) {
        EXPECT_EQ(d.productName, parser.GetProductName());
    }
    if (!descriptors.serialNumberText.empty()) {
        EXPECT_EQ(d.serialText,
                  std::string(descriptors.serialNumberText.begin(), descriptors.serialNumberText.end()));
    }
    // The two sides must hold the same number of alphanumeric strings, and each pair is compared
    // in order as text.
    ASSERT_EQ(descriptors.alphanumericData.size(), d.alphanumeric.size());
    for (size_t i = 0; i < d.alphanumeric.size(); ++i) {
        EXPECT_EQ(std::string(descriptors.alphanumericData[i].begin(), descriptors.alphanumericData[i].end()),
                  d.alphanumeric[i]);
    }

    const auto ext = parser.GetExtensions();
    ASSERT_EQ(ext.ceaBlocks.size(), d.cea.size());
    for (size_t b = 0; b < ext.ceaBlocks.size(); ++b) {
        const auto& cea = ext.ceaBlocks[b];
        std::vector<CeaVideoFormat> formats;
        for (const auto& f : cea.videoFormats) {
            // Rows with no size are dropped here, and on edid-decode's side any label whose number
            // is 108 or above is dropped. For example, "VIC  16" parses as 16 and is kept, while
            // "VIC 193" is dropped. A label without digits is always kept.
            if (f.hActive != 0) formats.push_back(f);
        }
        std::vector<DecodedTiming> vics;
        for (const auto& v : d.cea[b].vics) {
            const auto digits = v.label.find_first_of("0123456789");
            if (digits == std::string::npos || std::stoi(v.label.substr(digits)) < 108) vics.push_back(v);
        }
        ASSERT_EQ(formats.size(), vics.size());
        for (size_t i = 0; i < formats.size(); ++i) {
            const auto& theirs = vics[i];
            EXPECT_EQ(formats[i].hActive, theirs.width) << theirs.label;
            EXPECT_EQ(formats[i].vActive, theirs.height) << theirs.label;
            EXPECT_EQ(formats[i].progressive == 0, theirs.interlaced) << theirs.label;
            EXPECT_NEAR(formats[i].vFrequencyHz, theirs.rate, 0.01) << theirs.label;
            // The native flag must match whether "(native)" appears in the text after the rate.
            EXPECT_EQ(formats[i].native != 0, theirs.rest.find("(native)") != std::string::npos)
                << theirs.label;
        }
        ExpectSameAudio(parser.GetCeaAudioDescriptors(static_cast<unsigned>(b)), d.cea[b].audio);
        std::vector<std::string> ouis;
        for (const auto& v : cea.vendorSpecificBlocks)
            ouis.push_back(Oui(v.payload[2], v.payload[1], v.payload[0]));
        EXPECT_EQ(ouis, d.cea[b].vendorOuis);
        // Bit 6 of CEA header byte 3 is the basic-audio flag.
        EXPECT_EQ(d.cea[b].basicAudio, (cea.header[3] & 0x40) != 0);
        if (cea.presentBlocks & kCeaSpeakerBlockSeen) {
            // Only the first two allocation bytes are counted, one set bit for each speaker line
            // edid-decode prints.
            EXPECT_EQ(d.cea[b].speakers.size(), static_cast<size_t>(std::popcount(cea.speakerAllocation[0]) +
                                                                    std::popcount(cea.speakerAllocation[1])));
        }
    }

    ASSERT_EQ(ext.displayIdBlocks.size(), d.displayId.size());
    for (size_t b = 0; b < ext.displayIdBlocks.size(); ++b) {
        const auto& did = ext.displayIdBlocks[b];
        std::vector<DisplayIdTypeITiming> timings;
        for (const auto& [index, list] : did.typeITimings)
            timings.insert(timings.end(), list.begin(), list.end());
        ASSERT_EQ(timings.size(), d.displayId[b].timings.size());
        for (size_t i = 0; i < timings.size(); ++i) {
            const auto& theirs = d.displayId[b].timings[i];
            EXPECT_EQ(timings[i].hActive, theirs.width);
            EXPECT_EQ(timings[i].vActive, theirs.height);
            EXPECT_NEAR(timings[i].refreshRate, theirs.rate, 1e-5);
            EXPECT_EQ(timings[i].preferred != 0, theirs.rest.find("preferred") != std::string::npos);
        }
        std::vector<std::string> ouis;
        for (const auto& [index, v] : did.vendorBlocks)
            ouis.push_back(Oui(v.ieeeId01 & 0xFF, v.ieeeId01 >> 8, v.ieeeId2));
        EXPECT_EQ(ouis, d.displayId[b].vendorOuis);
        std::vector<uint32_t> audio;
        for (const auto& [index, cta] : did.ctaAudioBlocks) {
            audio.insert(audio.end(), cta.audioDescriptors.begin(), cta.audioDescriptors.end());
        }
        ExpectSameAudio(audio, d.displayId[b].audio);
    }
}

// Three-byte short audio descriptors shared by the CEA and DisplayID fixtures.
const std::array<uint8_t, 3> kPcm2ch = {0x09, 0x07, 0x07};
const std::array<uint8_t, 3> kPcm8ch = {0x0F, 0x7F, 0x07};
const std::array<uint8_t, 3> kAc3 = {0x15, 0x07, 0x50};
const std::array<uint8_t, 3> kDts = {0x3D, 0x07, 0xC0};

CeaBlock FullCeaBlock() {
    CeaBlock cea;
    cea.flags = 0xF1;
    cea.dataBlocks = {VideoDataBlock({0x90, 0x04, 0x05, 0x01, 0x03, 0x20, 0x61, 0x13}),
                      AudioDataBlock({kPcm8ch, kAc3, kDts}), VendorDataBlock(0x000C03, {0x10, 0x00}),
                      SpeakerDataBlock({0x0F, 0x00, 0x00})};
    cea.timings = {DetailedTiming(Timing1080p60()), DetailedTiming(Timing720p60())};
    return cea;
}

DisplayIdSection FullDisplayId() {
    DisplayIdSection section;
    section.dataBlocks = {
        DisplayIdTypeIDataBlock({{Timing2560x1440p60(), true, 4}, {Timing1080p60(), false, 4}}),
        DisplayIdVendorDataBlock(0x123456, {0xAA, 0xBB}), DisplayIdCtaDataBlock({AudioDataBlock({kPcm2ch})})};
    return section;
}

// make is a plain function pointer, so each fixture lambda must capture nothing; a captureless
// lambda converts to such a pointer.
struct Fixture {
    const char* name;
    Bytes (*make)();
};

// Each entry builds its bytes on demand, so both parameterised tests start from a fresh image.
const Fixture kFixtures[] = {
    {"base block with timing, range limits, name and serial",
     [] {
         return BaseBlock()
             .Established(0x21, 0x08, 0x80)
             .Standard({{0x81, 0xC0}, {0x81, 0x00}, {0xD1, 0xC0}, {0xA9, 0x40}, {0x61, 0x40}})
             .Descriptors({DetailedTiming(Timing1080p60()), RangeLimits(0x02, 48, 10, 30, 83, 17),
                           TextDescriptor(0xFC, "Kestro 27"), TextDescriptor(0xFF, "SN0042")})
             .Build();
     }},
    {"every established timing, two detailed timings, alphanumeric text",
     [] {
         return BaseBlock()
             .Established(0xFF, 0xFF, 0x80)
             .Descriptors({DetailedTiming(Timing2560x1440p60()), DetailedTiming(Timing1080p60()),
                           TextDescriptor(0xFE, "Calibrated"), TextDescriptor(0xFC, "Wide")})
             .Build();
     }},
    {"model year, analog input, range offsets",
     [] {
         return BaseBlock()
             .Date(0xFF, 31)
             .Version(1, 3)
             .Input(0x0E)
             .Descriptors({DetailedTiming(Timing720p60()), RangeLimits(0x00, 48, 120, 30, 160, 60),
                           TagDescriptor(0x10), TextDescriptor(0xFC, "Analog")})
             .Build();
     }},
    {"CEA block with video, audio, vendor, speaker blocks and timings",
     [] { return Join(BaseBlock().Build(), {FullCeaBlock().Build()}); }},
    {"CEA block with timings only",
     [] {
         CeaBlock cea;
         cea.timings = {DetailedTiming(Timing720p60()), DetailedTiming(Timing2560x1440p60()),
                        DetailedTiming(Timing1080p60())};
         return Join(BaseBlock().Build(), {cea.Build()});
     }},
    {"DisplayID block with timings, vendor and CTA audio",
     [] { return Join(BaseBlock().Build(), {FullDisplayId().Build()}); }},
    {"CEA and DisplayID blocks",
     [] {
         return Join(BaseBlock().Build(), {FullCeaBlock().Build(), FullDisplayId().Build()});
     }},
    {"CEA block whose first timing has a pixel clock with a zero low byte",
     [] {
         // Every 1080p field is kept and only the clock is changed, so that the first byte of the
         // encoded timing is zero while the second is not.
         Timing clock3A00 = Timing1080p60();
         clock3A00.pixelClockKHz = 0x3A00 * 10;
         CeaBlock cea;
         cea.timings = {DetailedTiming(clock3A00), DetailedTiming(Timing720p60())};
         return Join(BaseBlock().Build(), {cea.Build()});
     }},
    {"CEA block with 8-bit VICs beside native ones",
     [] {
         CeaBlock cea;
         cea.dataBlocks = {VideoDataBlock({0x90, 0xC1, 0xC4, 0x04, 0xDB, 0x81, 0x41})};
         cea.timings = {DetailedTiming(Timing1080p60())};
         return Join(BaseBlock().Build(), {cea.Build()});
     }},
    {"DisplayID block with an empty data block before its timings",
     [] {
         DisplayIdSection section;
         section.dataBlocks = {Bytes{0x0F, 0x00, 0x00},
                               DisplayIdTypeIDataBlock({{Timing2560x1440p60(), true, 4}})};
         return Join(BaseBlock().Build(), {section.Build()});
     }},
    {"base block with a wrong checksum",
     [] {
         Bytes edid = BaseBlock().Standard({{0x81, 0xC0}}).Build();
         // XOR with a nonzero value always changes the checksum byte, so the 128-byte sum can no
         // longer be 0 mod 256.
         edid[127] ^= 0x55;
         return edid;
     }},
};

class EdidDecodeComparison : public ::testing::TestWithParam<Fixture> {
  protected:
    void SetUp() override {
        // Skipping in SetUp means a missing binary reports these tests as skipped, not failed.
        if (!EdidDecodeAvailable()) GTEST_SKIP() << "edid-decode is not installed";
    }
};

TEST_P(EdidDecodeComparison, ParserReportsWhatEdidDecodeReads) {
    ExpectMatchesEdidDecode(GetParam().make());
}

TEST_P(EdidDecodeComparison, HexDumpIsReadBackByEdidDecode) {
    const Bytes edid = GetParam().make();
    // The parser's hex dump is fed back into edid-decode, and its decoding must match the decoding
    // of the raw bytes. The manufacturer check guards against both runs failing with the same
    // error text.
    const DecodedEdid fromText = RunEdidDecodeOnText(EdidParser::FromBytes(edid).HexDump());
    const DecodedEdid fromBinary = RunEdidDecode(edid);
    EXPECT_EQ(fromText.text, fromBinary.text);
    EXPECT_FALSE(fromText.manufacturer.empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EdidDecodeComparison, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return "fixture" + std::to_string(info.index); });

class EdidDecodeBroken : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!EdidDecodeAvailable()) GTEST_SKIP() << "edid-decode is not installed";
    }
};

TEST_F(EdidDecodeBroken, WrongBaseChecksumIsFlaggedByBothButStillDecoded) {
    Bytes edid = BaseBlock().Standard({{0x81, 0xC0}}).Build();
    edid[127] ^= 0x55;
    const auto parser = EdidParser::FromBytes(edid);
    EXPECT_FALSE(parser.IsValid());
    EXPECT_FALSE(parser.IsChecksumValid());
    const auto d = RunEdidDecode(edid);
    // Exactly one "should be" checksum line is expected, since only the base block was altered.
    EXPECT_EQ(d.checksumErrors.size(), 1u) << d.text;
    EXPECT_EQ(d.manufacturer, parser.GetManufacturerCode());
}

TEST_F(EdidDecodeBroken, LengthNotAMultipleOfTheBlockSize) {
    // 100 bytes cut the base block itself. 200 bytes keep the base block and 72 bytes of the CEA
    // block, so neither size yields a decoded CEA block.
    for (size_t size : {100u, 200u}) {
        SCOPED_TRACE(size);
        Bytes edid = Join(BaseBlock().Build(), {FullCeaBlock().Build()});
        edid.resize(size);
        const auto parser = EdidParser::FromBytes(edid);
        // A cut base block is unusable; a cut extension is simply not decoded.
        EXPECT_EQ(parser.IsValid(), size >= 128);
        EXPECT_TRUE(parser.GetExtensions().ceaBlocks.empty());
        EXPECT_FALSE(parser.HasDetailedTimings() && size < 128);
        const auto d = RunEdidDecode(edid);
        EXPECT_NE(d.text.find("not a multiple of 128"), std::string::npos) << d.text;
    }
}

TEST_F(EdidDecodeBroken, ExtensionCountDisagreesWithTheData) {
    const Bytes cea = FullCeaBlock().Build();
    // Declares two blocks, holds one: the first is decoded, the walk stops.
    const Bytes tooMany = Join(BaseBlock().Build(), {cea}, 2);
    const auto p1 = EdidParser::FromBytes(tooMany);
    EXPECT_TRUE(p1.IsValid());
    EXPECT_EQ(p1.GetExtensions().ceaBlocks.size(), 1u);
    EXPECT_EQ(p1.GetUndeclaredExtensionCount(), 0);
    // With only as many blocks decoded as are present, the parser's output still lines up with
    // edid-decode's.
    ExpectMatchesEdidDecode(tooMany);

    // Declares none, holds one: nothing is decoded, the block is counted.
    const Bytes tooFew = Join(BaseBlock().Build(), {cea}, 0);
    const auto p2 = EdidParser::FromBytes(tooFew);
    EXPECT_TRUE(p2.IsValid());
    EXPECT_TRUE(p2.GetExtensions().ceaBlocks.empty());
    EXPECT_EQ(p2.GetUndeclaredExtensionCount(), 1);
    const auto d = RunEdidDecode(tooFew);
    EXPECT_EQ(d.cea.size(), 1u) << d.text;  // edid-decode reads it anyway
}

}  // namespace
