/*
 * Unit tests of the parser's extension handling, each built with the fixture builder, parsed with
 * EdidParser::FromBytes and checked through its accessors. They cover how declared and present
 * extension blocks are walked and where the CEA data blocks end and timings begin. They also cover
 * the bounds near the checksum, video, audio, vendor and speaker decoding, DisplayID section
 * walking and length clamping, and MatchRefreshRate's tolerance.
 */
#include <gtest/gtest.h>

#include "edid/cea_video_format_table.h"
#include "edid/edid_parser.h"
#include "edid_fixture_builder.h"

using namespace edid_fixture;

namespace {

Bytes WithCea(const CeaBlock& cea) {
    return Join(BaseBlock().Build(), {cea.Build()});
}

TEST(EdidExtensionWalk, DeclaredAndPresentBlocks) {
    CeaBlock cea;
    cea.timings = {DetailedTiming(Timing720p60())};
    struct Case {
        int declared;
        size_t blocks;
        size_t decoded;
        uint8_t undeclared;
    };
    // The fields are declared count, blocks present, CEA blocks decoded and undeclared count.
    // Declaring 0 with 1 present decodes nothing and counts one. Declaring 2 with 1 present
    // decodes the one and counts none. Declaring 1 with 3 present decodes one and counts two.
    // HasExtensions follows only the declared count.
    for (const Case& c : {Case{0, 1, 0, 1}, Case{2, 1, 1, 0}, Case{1, 3, 1, 2}}) {
        const Bytes edid = Join(BaseBlock().Build(), std::vector<Bytes>(c.blocks, cea.Build()), c.declared);
        const auto parser = EdidParser::FromBytes(edid);
        EXPECT_EQ(parser.GetExtensions().ceaBlocks.size(), c.decoded);
        EXPECT_EQ(parser.GetUndeclaredExtensionCount(), c.undeclared);
        EXPECT_EQ(parser.HasExtensions(), c.declared != 0);
    }
}

TEST(EdidExtensionWalk, BlockMapIsSkippedAndCeaDecodedFromItsOwnBytes) {
    Bytes blockMap(128, 0);
    // 0xF0 is the EDID block map tag. The test expects this block to be passed over and the
    // following CEA block to be read at its own 128-byte offset, which yields the single 2560-wide
    // timing.
    blockMap[0] = 0xF0;
    blockMap[1] = 0x02;
    CeaBlock cea;
    cea.timings = {DetailedTiming(Timing2560x1440p60())};
    const auto parser = EdidParser::FromBytes(Join(BaseBlock().Build(), {blockMap, cea.Build()}));
    ASSERT_EQ(parser.GetExtensions().ceaBlocks.size(), 1u);
    const auto extended = parser.GetDetailedTimings().second;
    ASSERT_EQ(extended.size(), 1u);
    EXPECT_EQ(extended[0].hActive, 2560);
}

TEST(CeaBlock, DtdOffsetDecidesWhatIsRead) {
    // d = 4: no data block, timings from offset 4.
    CeaBlock timingsOnly;
    timingsOnly.timings = {DetailedTiming(Timing720p60())};
    const auto parser = EdidParser::FromBytes(WithCea(timingsOnly));
    EXPECT_TRUE(parser.GetExtensions().ceaBlocks[0].dataBlockTags.empty());
    EXPECT_EQ(parser.GetDetailedTimings().second.size(), 1u);

    // d = 0: data blocks up to 127, no timing.
    CeaBlock noTimings;
    noTimings.dataBlocks = {VideoDataBlock({16})};
    // Forces the DTD offset byte to 0 instead of the offset the builder would compute.
    noTimings.dtdOffsetOverride = 0;
    const auto parser2 = EdidParser::FromBytes(WithCea(noTimings));
    EXPECT_EQ(parser2.GetCeaVideoFormats(0).size(), 1u);
    EXPECT_TRUE(parser2.GetDetailedTimings().second.empty());
}

TEST(CeaBlock, SixTimingsFillTheBlockAndNothingIsReadPastIt) {
    CeaBlock cea;
    // A one-byte header plus 13 payload bytes spans offsets 4 to 17, so timings start at 18. Six
    // 18-byte timings then end at 18 + 6 * 18 = 126, which leaves only the checksum byte.
    cea.dataBlocks = {DataBlock(7, Bytes(13, 0x11))};  // offsets 4 to 17
    for (int i = 0; i < 6; ++i) cea.timings.push_back(DetailedTiming(Timing1080p60()));
    Bytes edid = WithCea(cea);
    ASSERT_EQ(edid[128 + 2], 18);
    // The extension checksum is not recomputed after this edit. The count of six shows that no
    // seventh timing is read starting at 126.
    edid[128 + 126] = 0xFF;  // a nonzero byte just before the checksum
    const auto parser = EdidParser::FromBytes(edid);
    EXPECT_EQ(parser.GetDetailedTimings().second.size(), 6u);
}

TEST(CeaBlock, TimingThatWouldOverlapTheChecksumIsNotRead) {
    // Data blocks end at 19; timings at 19, 37, 55, 73, 91, 109 fit (109 + 18 = 127).
    // The old rule (offset <= 125) would also read one at 127, which takes its
    // bytes from the checksum and the next block.
    CeaBlock cea;
    cea.dataBlocks = {DataBlock(7, Bytes(14, 0x11))};
    for (int i = 0; i < 6; ++i) cea.timings.push_back(DetailedTiming(Timing720p60()));
    Bytes edid = WithCea(cea);
    ASSERT_EQ(edid[128 + 2], 19);
    const auto parser = EdidParser::FromBytes(edid);
    EXPECT_EQ(parser.GetDetailedTimings().second.size(), 6u);

    // Shift the six by one more byte: the sixth would end at 128.
    CeaBlock shifted;
    // Fifteen payload bytes put the timings at 20, so five of them end at 20 + 5 * 18 = 110. A
    // sixth starting at 110 would end at 128.
    shifted.dataBlocks = {DataBlock(7, Bytes(15, 0x11))};
    for (int i = 0; i < 5; ++i) shifted.timings.push_back(DetailedTiming(Timing720p60()));
    Bytes edid2 = WithCea(shifted);
    edid2[128 + 110] = 0x01;  // a nonzero byte where a sixth timing would start
    const auto parser2 = EdidParser::FromBytes(edid2);
    EXPECT_EQ(parser2.GetDetailedTimings().second.size(), 5u);
}

TEST(CeaBlock, DataBlockRunningPastTheBlockEndsTheWalk) {
    CeaBlock cea;
    cea.dtdOffsetOverride = 0;
    Bytes edid = WithCea(cea);
    uint8_t* block = edid.data() + 128;
    // Fill offsets 4..123 with one vendor-specific run of blocks, then a
    // speaker allocation header at 125 claiming 3 bytes: 126, 127, 128.
    size_t offset = 4;
    // The loop places vendor blocks at offsets 4, 36 and 68 and stops with offset at 100, because
    // 100 + 32 = 132 exceeds 125.
    while (offset + 32 <= 125) {
        block[offset] = 0x7F;  // tag 3, length 31
        offset += 32;
    }
    // The tag 7 block at 100 gets length 125 - 100 - 1 = 24, so it fills 100 to 124 and the
    // speaker header lands exactly at 125.
    block[offset] = static_cast<uint8_t>((7 << 5) | (125 - offset - 1));
    block[125] = 0x83;
    // Byte 127 is recomputed so it stays consistent with the bytes written by hand above.
    SetChecksum(block);
    const auto parser = EdidParser::FromBytes(edid);
    const auto c = parser.GetExtensions().ceaBlocks.at(0);
    EXPECT_EQ(c.presentBlocks & kCeaSpeakerBlockSeen, 0);
    EXPECT_EQ(c.vendorSpecificBlocks.size(), 3u);
}

TEST(CeaBlock, VideoDescriptors) {
    CeaBlock cea;
    // Six descriptors give five formats. 0x90 is VIC 16 marked native, 0x04 is VIC 4, and 0x00 and
    // 0x80 become all-zero rows, the second one marked native. 0x7F is VIC 127, which is outside
    // the table and skipped. 0x61 is VIC 97, so it becomes formats[4].
    cea.dataBlocks = {VideoDataBlock({0x90, 0x04, 0x00, 0x80, 0x7F, 0x61})};
    const auto formats = EdidParser::FromBytes(WithCea(cea)).GetCeaVideoFormats(0);
    ASSERT_EQ(formats.size(), 5u);
    EXPECT_EQ(formats[0].hActive, 1920);
    EXPECT_EQ(formats[0].native, 1);
    EXPECT_EQ(formats[0].vFrequencyHz, 60);
    EXPECT_EQ(formats[1].hActive, 1280);
    EXPECT_EQ(formats[1].native, 0);
    EXPECT_EQ(static_cast<const CeaVideoFormatTiming&>(formats[2]), CeaVideoFormatTiming{});
    EXPECT_EQ(formats[3].native, 1);
    EXPECT_EQ(formats[3].hActive, 0);
    EXPECT_EQ(formats[4].hActive, 3840);
    EXPECT_EQ(formats[4].pixelClockMHz, 594.0);
}

TEST(CeaBlock, EightBitVicsCarryNoNativeBit) {
    // 0xC1-0xFD are VICs 193-253 (not in the table), not VICs 65-125 marked
    // native; 0x81-0xC0 keep the native bit.
    CeaBlock cea;
    // 0xC1, 0xC4, 0xDB, 0xEB and 0xFD are skipped as VICs 193 to 253. 0x81 is VIC 1 and 0xC0 is
    // VIC 64, both marked native, and 0x41 is VIC 65, which is not.
    cea.dataBlocks = {VideoDataBlock({0xC1, 0xC4, 0xDB, 0xEB, 0xFD, 0x81, 0xC0, 0x41})};
    const auto formats = EdidParser::FromBytes(WithCea(cea)).GetCeaVideoFormats(0);
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0].hActive, 640);  // VIC 1
    EXPECT_EQ(formats[0].native, 1);
    EXPECT_EQ(formats[1].native, 1);  // VIC 64
    EXPECT_EQ(static_cast<const CeaVideoFormatTiming&>(formats[1]), CeaVideoFormatTable[64]);
    EXPECT_EQ(formats[2].native, 0);  // VIC 65
    EXPECT_EQ(static_cast<const CeaVideoFormatTiming&>(formats[2]), CeaVideoFormatTable[65]);
}

TEST(CeaBlock, TimingWhosePixelClockLowByteIsZeroIsRead) {
    Timing clock3A00 = Timing1080p60();
    // The clock is stored in units of 10 kHz with the low byte first, so 0x3A00 puts 0x00 at
    // offset 4 and 0x3A at offset 5. Only a whole 16-bit zero marks a display descriptor, so a
    // zero low byte alone must not stop the timing from being read.
    clock3A00.pixelClockKHz = 0x3A00 * 10;  // 148.48 MHz
    CeaBlock cea;
    cea.timings = {DetailedTiming(clock3A00), DetailedTiming(Timing720p60())};
    const Bytes edid = WithCea(cea);
    ASSERT_EQ(edid[128 + 4], 0x00);
    ASSERT_EQ(edid[128 + 5], 0x3A);
    const auto extended = EdidParser::FromBytes(edid).GetDetailedTimings().second;
    ASSERT_EQ(extended.size(), 2u);
    EXPECT_EQ(extended[0].hActive, 1920);
    EXPECT_EQ(extended[1].hActive, 1280);
}

TEST(CeaBlock, AudioDescriptors) {
    CeaBlock cea;
    cea.dataBlocks = {AudioDataBlock({{0x09, 0x07, 0x07}}), DataBlock(1, {0x0F, 0x7F})};
    const auto parser = EdidParser::FromBytes(WithCea(cea));
    // The three descriptor bytes are packed low byte first, with the channel count in the top
    // byte: the low three bits of 0x09 are 1, which means 2 channels, giving 0x02070709.
    EXPECT_EQ(parser.GetCeaAudioDescriptors(0), (std::vector<uint32_t>{0x02070709}));
    EXPECT_TRUE(parser.GetCeaAudioDescriptors(1).empty());
    // A short block still marks audio as present.
    CeaBlock shortAudio;
    // Two bytes are less than one three-byte descriptor, so the block is recorded as present but
    // yields no descriptors.
    shortAudio.dataBlocks = {DataBlock(1, {0x09, 0x07})};
    const auto p2 = EdidParser::FromBytes(WithCea(shortAudio));
    EXPECT_NE(p2.GetExtensions().ceaBlocks[0].presentBlocks & kCeaAudioBlockSeen, 0);
    EXPECT_TRUE(p2.GetCeaAudioDescriptors(0).empty());
    // Without an audio block there is nothing to return.
    EXPECT_TRUE(EdidParser::FromBytes(WithCea(CeaBlock{})).GetCeaAudioDescriptors(0).empty());
}

TEST(CeaBlock, VendorAndSpeakerBlocks) {
    CeaBlock cea;
    // Three OUI bytes plus 28 payload bytes give length 31. The stored payload starts with the
    // OUI's low byte, 0x03, and the byte after the data, payload[31], is zero.
    Bytes longPayload(28, 0x5A);
    cea.dataBlocks = {VendorDataBlock(0x000C03, longPayload), SpeakerDataBlock({1, 2, 3}),
                      SpeakerDataBlock({4, 5, 6}), DataBlock(7, {0x00}), DataBlock(0, {0x00})};
    const auto c = EdidParser::FromBytes(WithCea(cea)).GetExtensions().ceaBlocks.at(0);
    ASSERT_EQ(c.vendorSpecificBlocks.size(), 1u);
    EXPECT_EQ(c.vendorSpecificBlocks[0].length, 31);
    EXPECT_EQ(c.vendorSpecificBlocks[0].payload[0], 0x03);
    EXPECT_EQ(c.vendorSpecificBlocks[0].payload[30], 0x5A);
    EXPECT_EQ(c.vendorSpecificBlocks[0].payload[31], 0);
    // Of the two speaker blocks, the values of the later one are kept.
    EXPECT_EQ(c.speakerAllocation, (std::array<uint8_t, 3>{4, 5, 6}));
    // Every data block tag is listed in order, including the repeated speaker tag and tag 0, yet
    // only vendor and speaker blocks set bits in presentBlocks.
    EXPECT_EQ(c.dataBlockTags, (std::vector<uint8_t>{3, 4, 4, 7, 0}));
    EXPECT_EQ(c.presentBlocks, kCeaVendorBlockSeen | kCeaSpeakerBlockSeen);
}

TEST(CeaBlock, FormatsOutOfRangeIndex) {
    CeaBlock cea;
    cea.dataBlocks = {VideoDataBlock({16})};
    const auto parser = EdidParser::FromBytes(WithCea(cea));
    EXPECT_EQ(parser.GetCeaVideoFormats(0).size(), 1u);
    // Index 1 names a CEA block that was not built, so the list is empty instead of an error.
    EXPECT_TRUE(parser.GetCeaVideoFormats(1).empty());
}

Bytes WithDisplayId(const DisplayIdSection& section) {
    return Join(BaseBlock().Build(), {section.Build()});
}

TEST(DisplayIdBlock, TypeITimings) {
    DisplayIdSection section;
    section.dataBlocks = {DisplayIdTypeIDataBlock({{Timing1080p60(), true, 4}, {Timing720p60(), false, 4}})};
    const auto parser = EdidParser::FromBytes(WithDisplayId(section));
    const auto block = parser.GetExtensions().displayIdBlocks.at(0);
    ASSERT_EQ(block.typeITimings.at(0).size(), 2u);
    const auto& t = block.typeITimings.at(0)[0];
    EXPECT_EQ(t.pixelClockHz, 148500000.0);
    EXPECT_EQ(t.preferred, 1);
    EXPECT_EQ(t.aspectRatioCode, 4);
    EXPECT_EQ(t.hActive, 1920);
    EXPECT_EQ(t.hSyncOffset, 88);
    EXPECT_EQ(t.hSyncPositive, 1);
    EXPECT_EQ(t.vSyncWidth, 5);
    EXPECT_EQ(t.refreshRate, 60.0);
    // The low byte holds the tag 0x03, and bits from 16 up hold the payload length: two 20-byte
    // timings make 40.
    EXPECT_EQ(block.dataBlocks.at(0), 0x03u | (40u << 16));
    EXPECT_TRUE(parser.HasDetailedTimings());
    const auto modes = parser.GetDisplayIdModes();
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[1].width, 1280u);
    EXPECT_EQ(modes[1].kind, 2);
}

TEST(DisplayIdBlock, ShortTypeIBlockKeepsOnlyItsEntry) {
    DisplayIdSection section;
    Bytes shortBlock = DisplayIdTypeIDataBlock({{Timing1080p60(), false, 4}});
    // A length of 19 with the last byte dropped leaves less than one 20-byte timing. The data
    // block is still recorded, but no timing is.
    shortBlock[2] = 19;
    shortBlock.pop_back();
    section.dataBlocks = {shortBlock};
    const auto block = EdidParser::FromBytes(WithDisplayId(section)).GetExtensions().displayIdBlocks.at(0);
    EXPECT_EQ(block.dataBlocks.size(), 1u);
    EXPECT_TRUE(block.typeITimings.empty());
}

TEST(DisplayIdBlock, VendorAndCtaBlocks) {
    DisplayIdSection section;
    section.dataBlocks = {
        DisplayIdVendorDataBlock(0x123456, {0xAA, 0xBB}),
        DisplayIdCtaDataBlock({AudioDataBlock({{0x09, 0x07, 0x07}}), AudioDataBlock({{0x0F, 0x7F, 0x07}})})};
    const auto block = EdidParser::FromBytes(WithDisplayId(section)).GetExtensions().displayIdBlocks.at(0);
    // For OUI 0x123456, ieeeId01 holds 0x12 in its low byte and 0x34 above it, and ieeeId2 holds
    // 0x56.
    EXPECT_EQ(block.vendorBlocks.at(0).ieeeId01, 0x3412);
    EXPECT_EQ(block.vendorBlocks.at(0).ieeeId2, 0x56);
    EXPECT_EQ(block.vendorBlocks.at(0).payload, (Bytes{0xAA, 0xBB}));
    ASSERT_EQ(block.ctaAudioBlocks.size(), 1u);
    // The CTA data block is the second in the section, so it is keyed by index 1. 0x23 is its
    // embedded audio header (tag 1, length 3). Only the first audio block's descriptor is
    // returned.
    EXPECT_EQ(block.ctaAudioBlocks.at(1).header, 0x23);
    EXPECT_EQ(block.ctaAudioBlocks.at(1).audioDescriptors, (std::vector<uint32_t>{0x02070709}));
}

TEST(DisplayIdBlock, EmptyDataBlocksDoNotEndTheWalkButTheFillerDoes) {
    DisplayIdSection section;
    // The zero-length block with tag 0x0F is recorded and the walk goes on to the 720p block. The
    // all-zero bytes end the walk, so the 1080p block after them never appears.
    section.dataBlocks = {Bytes{0x0F, 0x00, 0x00}, DisplayIdTypeIDataBlock({{Timing720p60(), false, 4}}),
                          Bytes{0x00, 0x00, 0x00}, DisplayIdTypeIDataBlock({{Timing1080p60(), false, 4}})};
    const auto block = EdidParser::FromBytes(WithDisplayId(section)).GetExtensions().displayIdBlocks.at(0);
    ASSERT_EQ(block.dataBlocks.size(), 2u);
    EXPECT_EQ(block.dataBlocks.at(0), 0x0Fu);
    ASSERT_EQ(block.typeITimings.count(1), 1u);
    EXPECT_EQ(block.typeITimings.at(1).at(0).hActive, 1280);
    EXPECT_FALSE(block.stopByteNonZero);
}

TEST(DisplayIdBlock, SectionLengthIsClampedToTheBlock) {
    // A section claiming 250 payload bytes: its type I block claims 240 bytes
    // (twelve timings) but only the five wholly inside the block are read.
    DisplayIdSection section;
    // Five 20-byte timings take 100 bytes and fit inside the extension block, while the claimed
    // 240 and 250 do not.
    std::vector<TypeITiming> many(5, TypeITiming{Timing1080p60(), false, 4});
    Bytes typeI = DisplayIdTypeIDataBlock(many);
    typeI[2] = 240;
    section.dataBlocks = {typeI};
    section.payloadLengthOverride = 250;
    const auto block = EdidParser::FromBytes(WithDisplayId(section)).GetExtensions().displayIdBlocks.at(0);
    EXPECT_EQ(block.typeITimings.at(0).size(), 5u);
}

TEST(EdidMatchRefreshRate, SearchesTimingListsWithStrictTolerance) {
    const auto parser = EdidParser::FromBytes(BaseBlock().Standard({{0xD1, 0xC0}}).Build());
    DisplayMode mode(1920, 1080, 59.5);
    // 1920x1080 at 60 Hz comes from the standard timing. A distance of exactly 0.5 with tolerance
    // 0.5 is rejected, so the comparison is strict and the mode is left unchanged. Tolerance 0.75
    // accepts it and replaces the frequency with 60.
    EXPECT_FALSE(parser.MatchRefreshRate(mode, 0.5));
    EXPECT_EQ(mode.frequency, 59.5);
    EXPECT_TRUE(parser.MatchRefreshRate(mode, 0.75));
    EXPECT_EQ(mode.frequency, 60.0);

    CeaBlock cea;
    cea.dataBlocks = {VideoDataBlock({2})};
    const auto withCea = EdidParser::FromBytes(Join(BaseBlock().Build(), {cea.Build()}));
    DisplayMode ntsc(720, 480, 60.0);
    // VIC 2 is 720x480 at 59.94 Hz. The requested 60.0 is within 0.1, so the table's rate is
    // written back.
    EXPECT_TRUE(withCea.MatchRefreshRate(ntsc, 0.1));
    EXPECT_EQ(ntsc.frequency, 59.94);
}

}  // namespace

namespace {

TEST(CeaBlock, ShortSpeakerBlockTakesNothingFromWhatFollowsIt) {
    CeaBlock cea;
    cea.dataBlocks = {DataBlock(4, {0x01}), VideoDataBlock({16, 4})};
    const auto c = EdidParser::FromBytes(WithCea(cea)).GetExtensions().ceaBlocks.at(0);
    // A one-byte speaker block fills only the first allocation byte. The video block that follows
    // is still decoded whole, with both VICs.
    EXPECT_EQ(c.speakerAllocation, (std::array<uint8_t, 3>{0x01, 0x00, 0x00}));
    EXPECT_EQ(c.videoFormats.size(), 2u);
}

}  // namespace
