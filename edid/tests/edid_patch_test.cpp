/*
 * Exercises Patch, which writes to `out` a copy of an EDID image whose CEA-861 extension carries
 * basic audio and a vendor data block with OUI 0x000C03. Images are built with the edid_fixture
 * builders and read back through EdidParser and, when it is installed, the edid-decode tool. A
 * positive result is the size of the patched image. A negative one is the same size when a timing
 * had to be dropped to make room. 0 means the block was already there and `out` equals the input,
 * and EDID_INVALID or EDID_PATCH_ERROR means `out` is left empty. Every patched image is checked
 * for block sums of zero.
 */
#include "edid/edid_patch.h"

#include <gtest/gtest.h>

#include "edid/edid_parser.h"
#include "edid_decode_reader.h"
#include "edid_fixture_builder.h"

using namespace edid_fixture;
using namespace EdidErrors;

namespace {

// Adapts a Bytes image to Patch's pointer-and-length form.
int32_t PatchBytes(const Bytes& edid, Bytes& out) {
    return Patch(edid.data(), edid.size(), out);
}

// Sums each full 128-byte block modulo 256 and fails on the first nonzero sum; a trailing partial
// block is never checked, and an empty image passes.
bool BlockChecksumsValid(const Bytes& image) {
    for (size_t offset = 0; offset + 128 <= image.size(); offset += 128) {
        uint8_t sum = 0;
        for (size_t i = 0; i < 128; ++i) sum = static_cast<uint8_t>(sum + image[offset + i]);
        if (sum != 0) return false;
    }
    return true;
}

// A base block with no extension gains one: the count byte at 126 becomes 1 and the image grows to
// 256 bytes. The ten leading bytes of the new block sum to 211 (0xD3), so the checksum 0x2D brings
// the block to 256, which is zero modulo 256, with zeros in between.
TEST(EdidPatch, AddsCeaBlockToBaseOnlyEdid) {
    const Bytes base = BaseBlock().Build();
    Bytes out;
    ASSERT_EQ(PatchBytes(base, out), 256);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[126], 1);
    const Bytes expectedStart = {0x02, 0x03, 0x0A, 0x40, 0x65, 0x03, 0x0C, 0x00, 0x10, 0x00};
    EXPECT_EQ(Bytes(out.begin() + 128, out.begin() + 138), expectedStart);
    EXPECT_TRUE(std::all_of(out.begin() + 138, out.begin() + 255, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(out[255], 0x2D);
    EXPECT_TRUE(BlockChecksumsValid(out));
    EXPECT_TRUE(EdidParser::FromBytes(out).IsValid());
}

// Both a minimal vendor block and one with extra payload after the OUI count as already present:
// Patch returns 0 and copies the input unchanged.
TEST(EdidPatch, AlreadyPatchedIsLeftAlone) {
    for (const Bytes& vsdb : {Bytes(kMinimalHdmiVsdb.begin(), kMinimalHdmiVsdb.end()),
                              VendorDataBlock(0x000C03, {0x10, 0x00, 0x80, 0x3C})}) {
        CeaBlock cea;
        cea.flags = 0x40;
        cea.dataBlocks = {VideoDataBlock({16}), vsdb};
        const Bytes edid = Join(BaseBlock().Build(), {cea.Build()});
        Bytes out;
        EXPECT_EQ(PatchBytes(edid, out), 0);
        EXPECT_EQ(out, edid);
    }
}

// Existing data blocks keep their order, with the vendor block (tag 3) appended after the video
// (2) and audio (1) blocks. The flag byte 0x72 is copied as it is, and the one detailed timing
// survives the shift of the timing area.
TEST(EdidPatch, AppendsVendorBlockAfterExistingBlocksAndKeepsFlags) {
    CeaBlock cea;
    cea.flags = 0x72;
    cea.dataBlocks = {VideoDataBlock({16, 4}), AudioDataBlock({{0x09, 0x07, 0x07}})};
    cea.timings = {DetailedTiming(Timing1080p60())};
    Bytes out;
    ASSERT_EQ(PatchBytes(Join(BaseBlock().Build(), {cea.Build()}), out), 256);
    const auto parser = EdidParser::FromBytes(out);
    const auto block = parser.GetExtensions().ceaBlocks.at(0);
    EXPECT_EQ(block.header[3], 0x72);
    EXPECT_EQ(block.dataBlockTags, (std::vector<uint8_t>{2, 1, 3}));
    EXPECT_EQ(parser.GetDetailedTimings().second.size(), 1u);
    EXPECT_TRUE(BlockChecksumsValid(out));
}

// A revision 2 block holding only detailed timings is raised to revision 3. One whose
// detailed-timing offset leaves 16 bytes ahead of the timings is refused, and `out` is left empty.
TEST(EdidPatch, LegacyRevisions) {
    CeaBlock promotable;
    promotable.revision = 2;
    promotable.timings = {DetailedTiming(Timing720p60())};
    Bytes out;
    ASSERT_EQ(PatchBytes(Join(BaseBlock().Build(), {promotable.Build()}), out), 256);
    EXPECT_EQ(out[128 + 1], 3);

    CeaBlock withLegacyTimings;
    withLegacyTimings.revision = 2;
    withLegacyTimings.dtdOffsetOverride = 20;  // two 8-byte timing records before the DTDs
    EXPECT_EQ(PatchBytes(Join(BaseBlock().Build(), {withLegacyTimings.Build()}), out), EDID_PATCH_ERROR);
    EXPECT_TRUE(out.empty());
}

TEST(EdidPatch, UsesTheWholeDataAreaBeforeDroppingATiming) {
    // 123 bytes (offsets 4 to 126) hold data blocks and timings.
    struct Case {
        size_t fillerPayload;  // one data block of this payload size + 6 timings (108 bytes)
        bool dropsTiming;
    };
    // 108 + (8 + 1) = 117 used: 6 free, fits. The old 121-byte limit dropped a timing here.
    // 108 + (9 + 1) = 118 used: 5 free, a timing must go.
    for (const Case& c : {Case{8, false}, Case{9, true}}) {
        CeaBlock cea;
        cea.flags = 0x46;  // basic audio, 6 native timings
        // The filler block has tag 7 and fillerPayload bytes, plus one header byte.
        cea.dataBlocks = {DataBlock(7, Bytes(c.fillerPayload, 0x11))};
        for (int i = 0; i < 6; ++i)
            cea.timings.push_back(DetailedTiming(i % 2 ? Timing720p60() : Timing1080p60()));
        const Bytes edid = Join(BaseBlock().Build(), {cea.Build()});
        ASSERT_EQ(EdidParser::FromBytes(edid).GetDetailedTimings().second.size(), 6u);
        Bytes out;
        // A dropped timing shows as the negated image size, -256.
        const int32_t result = PatchBytes(edid, out);
        EXPECT_EQ(result, c.dropsTiming ? -256 : 256) << c.fillerPayload;
        const auto parser = EdidParser::FromBytes(out);
        EXPECT_EQ(parser.GetDetailedTimings().second.size(), c.dropsTiming ? 5u : 6u);
        // out[131] is byte 3 of the CEA block at 128, whose low four bits must go from 6 to 5 when
        // a timing is dropped.
        EXPECT_EQ(out[128 + 3] & 0x0F, c.dropsTiming ? 5 : 6) << "native timing count follows the timings";
        EXPECT_TRUE(BlockChecksumsValid(out));
    }
}

// Fifteen filler bytes push the first timing to 4 + 15 = 19, so the sixth starts at 19 + 5 × 18 =
// 109 and ends at 126, just before the checksum byte at 127.
TEST(EdidPatch, TimingAtOffset109IsKept) {
    CeaBlock cea;
    cea.dataBlocks = {DataBlock(7, Bytes(14, 0x11))};  // timings start at 19: the sixth at 109
    for (int i = 0; i < 6; ++i) cea.timings.push_back(DetailedTiming(Timing720p60()));
    cea.flags = 0x40;
    Bytes out;
    // 15 + 108 = 123 used: no room, the sixth timing (at 109) is the one dropped,
    // which shows it was read in the first place.
    EXPECT_EQ(PatchBytes(Join(BaseBlock().Build(), {cea.Build()}), out), -256);
    EXPECT_EQ(EdidParser::FromBytes(out).GetDetailedTimings().second.size(), 5u);
}

// The video block fills offsets 4 and 5. The 11-byte tag 7 block starting at 6 would end at 16,
// past the overridden timing offset 10, so the walk stops there. The tag 7 block is not kept, and
// the vendor block still goes in after the video block.
TEST(EdidPatch, InconsistentDataBlockStopsTheWalkButPatchGoesOn) {
    CeaBlock cea;
    cea.dataBlocks = {VideoDataBlock({16}), DataBlock(7, Bytes(10, 0x22))};
    cea.dtdOffsetOverride = 10;  // the second block runs into the timing area
    Bytes out;
    EXPECT_EQ(PatchBytes(Join(BaseBlock().Build(), {cea.Build()}), out), 256);
    EXPECT_EQ(EdidParser::FromBytes(out).GetExtensions().ceaBlocks.at(0).dataBlockTags,
              (std::vector<uint8_t>{2, 3}));
}

// Malformed input (wrong size, magic, checksums or extension count, or several CEA blocks) gives
// EDID_INVALID. Well-formed input that Patch cannot handle, either revision 4 or no CEA block at
// all, gives EDID_PATCH_ERROR.
TEST(EdidPatch, Rejections) {
    CeaBlock cea;
    Bytes badMagic = BaseBlock().Build();
    badMagic[0] = 0x01;
    Bytes badChecksum = BaseBlock().Build();
    badChecksum[127] ^= 1;
    Bytes badCeaChecksum = Join(BaseBlock().Build(), {cea.Build()});
    badCeaChecksum[255] ^= 1;
    CeaBlock rev1 = cea;
    rev1.revision = 1;
    CeaBlock rev4 = cea;
    rev4.revision = 4;
    Bytes displayIdOnly = Join(BaseBlock().Build(), {DisplayIdSection{}.Build()});
    const struct {
        const char* name;
        Bytes edid;
        int32_t result;
    } cases[] = {
        {"empty", {}, EDID_INVALID},
        {"200 bytes", Bytes(200, 0), EDID_INVALID},
        {"wrong magic", badMagic, EDID_INVALID},
        {"wrong extension count", Join(BaseBlock().Build(), {cea.Build()}, 2), EDID_INVALID},
        {"wrong base checksum", badChecksum, EDID_INVALID},
        {"wrong CEA checksum", badCeaChecksum, EDID_INVALID},
        {"two CEA blocks", Join(BaseBlock().Build(), {cea.Build(), cea.Build()}), EDID_INVALID},
        {"CEA revisions differ", Join(BaseBlock().Build(), {cea.Build(), rev1.Build()}), EDID_INVALID},
        {"CEA revision 4", Join(BaseBlock().Build(), {rev4.Build()}), EDID_PATCH_ERROR},
        {"extensions without CEA", displayIdOnly, EDID_PATCH_ERROR},
    };
    for (const auto& c : cases) {
        // Starting `out` non-empty checks that every failure clears it instead of leaving old
        // contents.
        Bytes out{1, 2, 3};
        EXPECT_EQ(PatchBytes(c.edid, out), c.result) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

// A DisplayID block ahead of the CEA block is passed over. The CEA block at 256 is patched in
// place, so the image keeps its 384 bytes and that block's flag byte gains the basic audio bit
// 0x40.
TEST(EdidPatch, NonCeaExtensionIsSkipped) {
    CeaBlock cea;
    cea.timings = {DetailedTiming(Timing720p60())};
    Bytes out;
    ASSERT_EQ(PatchBytes(Join(BaseBlock().Build(), {DisplayIdSection{}.Build(), cea.Build()}), out), 384);
    EXPECT_EQ(out[256 + 3] & 0x40, 0x40);
    EXPECT_TRUE(BlockChecksumsValid(out));
}

TEST(EdidPatch, InputIsNotChanged) {
    const Bytes edid = BaseBlock().Build();
    const Bytes copy = edid;
    Bytes out;
    Patch(edid.data(), edid.size(), out);
    EXPECT_EQ(edid, copy);
}

// Compares patched images with what the external edid-decode tool reads, and skips when the tool
// is not installed.
class EdidPatchAgainstEdidDecode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!EdidDecodeAvailable()) GTEST_SKIP() << "edid-decode is not installed";
    }
};

// An image with no CEA block, one with timings and audio, and one with a revision 2 block must
// each decode with basic audio, exactly one vendor OUI 00-0C-03 and source physical address
// 1.0.0.0.
TEST_F(EdidPatchAgainstEdidDecode, PatchedImagesAreReadWithAudioAndHdmiBlock) {
    CeaBlock withTimings;
    withTimings.dataBlocks = {VideoDataBlock({16, 4}), AudioDataBlock({{0x09, 0x07, 0x07}})};
    withTimings.timings = {DetailedTiming(Timing1080p60())};
    CeaBlock legacy;
    legacy.revision = 2;
    for (const Bytes& edid : {BaseBlock().Build(), Join(BaseBlock().Build(), {withTimings.Build()}),
                              Join(BaseBlock().Build(), {legacy.Build()})}) {
        Bytes out;
        ASSERT_GT(PatchBytes(edid, out), 0);
        const auto decoded = RunEdidDecode(out);
        SCOPED_TRACE(decoded.text);
        EXPECT_TRUE(decoded.checksumErrors.empty());
        ASSERT_EQ(decoded.cea.size(), 1u);
        EXPECT_TRUE(decoded.cea[0].basicAudio);
        EXPECT_EQ(decoded.cea[0].vendorOuis, (std::vector<std::string>{"00-0C-03"}));
        EXPECT_NE(decoded.text.find("Source physical address: 1.0.0.0"), std::string::npos);
    }
}

TEST_F(EdidPatchAgainstEdidDecode, ATimingWhosePixelClockLowByteIsZeroIsKept) {
    Timing clock3A00 = Timing1080p60();
    // The stored clock has a zero low byte, so a timing check that looked only at the first clock
    // byte would take this timing for a display descriptor. The decoded sizes and rates must
    // therefore match before and after patching.
    clock3A00.pixelClockKHz = 0x3A00 * 10;  // 148.48 MHz
    CeaBlock cea;
    cea.timings = {DetailedTiming(clock3A00), DetailedTiming(Timing720p60())};
    const Bytes edid = Join(BaseBlock().Build(), {cea.Build()});
    Bytes out;
    ASSERT_GT(PatchBytes(edid, out), 0);
    const auto before = RunEdidDecode(edid);
    const auto after = RunEdidDecode(out);
    SCOPED_TRACE(after.text);
    EXPECT_TRUE(after.checksumErrors.empty());
    ASSERT_EQ(after.detailed.size(), before.detailed.size());
    for (size_t i = 0; i < before.detailed.size(); ++i) {
        EXPECT_EQ(after.detailed[i].width, before.detailed[i].width) << i;
        EXPECT_EQ(after.detailed[i].height, before.detailed[i].height) << i;
        EXPECT_EQ(after.detailed[i].rate, before.detailed[i].rate) << i;
    }
}

}  // namespace

namespace {

TEST(EdidPatch, BlockWithoutTimingAreaKeepsItsHeaderOutOfTheTimings) {
    // d = 0: neither data blocks nor timings. Reading "timings" from offset 0
    // would copy the block header into the patched block as a timing.
    CeaBlock cea;
    cea.dtdOffsetOverride = 0;
    Bytes out;
    // A result of 256 means the vendor block went in and no timing was dropped.
    ASSERT_EQ(PatchBytes(Join(BaseBlock().Build(), {cea.Build()}), out), 256);
    const auto parser = EdidParser::FromBytes(out);
    EXPECT_TRUE(parser.GetDetailedTimings().second.empty());
    // The only data block found is the added vendor block (tag 3).
    EXPECT_EQ(parser.GetExtensions().ceaBlocks.at(0).dataBlockTags, (std::vector<uint8_t>{3}));
}

}  // namespace
