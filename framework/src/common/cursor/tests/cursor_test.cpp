// Cursor headers of both versions over KTFP, the ".cursor" dumper, and the
// conversion of every shape kind into ARGB, with hostile sizes.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cursor/src/cursor_frame.h"
#include "cursor/src/cursor_frame_dumper.h"
#include "cursor/src/cursor_processor.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixels = std::vector<std::uint32_t>;

void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void PutShape(Bytes& out, const cursor_dxgi_pointer_shape_info_t& s) {
    // Hotspots are cast to 32 bits, so a negative hotspot goes on the wire as its two's-complement
    // word.
    for (std::uint32_t v : {s.type, s.width, s.height, s.pitch, static_cast<std::uint32_t>(s.hotSpotX),
                            static_cast<std::uint32_t>(s.hotSpotY)}) {
        PutU32(out, v);
    }
}

Bytes HeaderV4(std::uint8_t screen, bool visible, std::uint32_t payloadSize,
               const cursor_dxgi_pointer_shape_info_t& shape) {
    // A 36-byte version-4 header: an 8-byte word starting with version, screen and visible, then a
    // 4-byte payload size, then 24 bytes of shape.
    Bytes out{4, screen, static_cast<std::uint8_t>(visible ? 1 : 0), 0, 0, 0, 0, 0};
    PutU32(out, payloadSize);
    PutShape(out, shape);
    return out;
}

// A KTFP version-2 I-frame around `body`.
Bytes Ktfp(const Bytes& body) {
    Bytes out;
    Ktfp::AppendHeader(out, Ktfp::Header{2, 1, 7, static_cast<std::uint32_t>(body.size()), 0});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct HeaderCase {
    std::string name;
    Bytes bytes;
    // The expected return of parse_frame_header: the header length on success, -1 otherwise.
    std::int64_t result;
    std::uint8_t version;
    bool visible;
    bool fullscreen;
    std::uint8_t screen;
    std::string log;
};

class CursorHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CursorHeaderTest, Parses) {
    const auto& c = GetParam();
    CursorTcpFrame frame;
    std::int64_t result = 0;
    const std::string log =
        KestroTest::CaptureLog([&] { result = frame.parse_frame_header(c.bytes.data(), c.bytes.size(), true); });
    EXPECT_EQ(result, c.result);
    // Accessors are only checked when parsing succeeded.
    if (result > 0) {
        EXPECT_EQ(frame.GetVersion(), c.version);
        EXPECT_EQ(frame.IsVisible(), c.visible);
        EXPECT_EQ(frame.IsFullscreen(), c.fullscreen);
        EXPECT_EQ(frame.GetScreenIndex(), c.screen);
    }
    if (!c.log.empty()) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

Bytes Padded(Bytes b, std::size_t size) {
    b.resize(size, 0);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CursorHeaderTest,
    ::testing::Values(HeaderCase{"V4", Padded({4, 2, 1, 0}, 36), 36, 4, true, false, 2, ""},
                      HeaderCase{"V3", Padded({3, 3, 0, 0}, 32), 32, 3, true, true, 255, ""},
                      HeaderCase{"HighBitsKept", Padded({0x13, 0x01}, 32), 32, 0x13, true, false, 255, ""},
                      HeaderCase{"Unknown", Padded({5}, 40), -1, 0, false, false, 0,
                                 "unknown cursor header version 5"},
                      HeaderCase{"V4Short", Padded({4, 2, 1}, 35), -1, 0, false, false, 0, ""},
                      HeaderCase{"V3Short", Padded({3}, 31), -1, 0, false, false, 0, ""},
                      HeaderCase{"Empty", {}, -1, 0, false, false, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST(CursorHeaderTest, HeaderValueAndPayloadSizeAndText) {
    Bytes v4(36, 0);
    v4[0] = 4;
    // header value 0xABCD at bits 18-33 of the 64-bit word, visible bit 16
    const std::uint64_t word = 4 | (1ULL << 16) | (0xABCDULL << 18);
    for (int i = 0; i < 8; ++i) {
        v4[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    v4[8] = 0x10;  // payload size 16
    CursorTcpFrame frame;
    ASSERT_EQ(frame.parse_frame_header(v4.data(), v4.size(), true), 36);
    EXPECT_EQ(frame.GetHeaderValue(), 0xABCD);
    EXPECT_EQ(frame.GetHeaderPayloadSize(), 16u);
    EXPECT_EQ(frame.ToString(), " version: 4 isVisible: 1 isFullscreen: 0 s:16");
}

TEST(CursorFrameTest, KtfpFrameGivesARecordNeverLargerThanItsBody) {
    const cursor_dxgi_pointer_shape_info_t shape{2, 1, 1, 4, 3, 4};
    // The payload size announces 0xFFFFFFFF, but only four bytes follow. The record must hold just
    // those bytes, 33 22 11 80, which the processor then reads as the 1×1 colour word 0x80112233.
    Bytes body = HeaderV4(1, true, 0xFFFFFFFF, shape);  // announces 4 GiB, holds 4 bytes
    PutU32(body, 0x80112233);
    CursorTcpFrame frame;
    const Bytes block = Ktfp(body);
    ASSERT_EQ(frame.insert(block.data(), block.size()), static_cast<std::int64_t>(block.size()));
    EXPECT_TRUE(frame.IsKeyFrame());
    const CursorFrameRecord record = frame.ToRecord();
    EXPECT_EQ(record.payload, (Bytes{0x33, 0x22, 0x11, 0x80}));
    EXPECT_EQ(record.shapeInfo, shape);
    EXPECT_EQ(record.screenIndex, 1);

    Pixels delivered;
    int calls = 0;
    CursorProcessor processor([&](bool, std::uint8_t, Pixels p, cursor_dxgi_pointer_shape_info_t) {
        ++calls;
        delivered = std::move(p);
    });
    CursorFrameRecord copy = record;
    processor.process(copy);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(delivered, Pixels{0x80112233});
}

TEST(CursorFrameDumperTest, WritesNumberedPrivateFiles) {
    KestroTest::TempDir dir;
    const std::string folder = dir.File("dumps");
    CursorFrameDumper dumper(folder);
    CursorTcpFrame frame;
    Bytes body = HeaderV4(0, true, 3, {});
    body.insert(body.end(), {7, 8, 9});
    const Bytes block = Ktfp(body);
    ASSERT_EQ(frame.insert(block.data(), block.size()), static_cast<std::int64_t>(block.size()));

    // write fails with -1 before init. After init, files are numbered from 0, so the third write
    // lands in 2.cursor.
    EXPECT_EQ(dumper.write(frame), -1) << "not initialised";
    ASSERT_EQ(dumper.init(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dumper.write(frame), 0);
    }
    const std::string third = folder + "/2.cursor";
    std::ifstream in(third, std::ios::binary);
    // The file holds only the payload bytes, not the headers. The file is created 0600 and its
    // folder 0700.
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), (Bytes{7, 8, 9}));
    struct stat st {};
    ASSERT_EQ(::stat(third.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs the processor on one record; the delivery, if any.
struct Delivery {
    bool visible = false;
    std::uint8_t screen = 0;
    Pixels pixels;
    cursor_dxgi_pointer_shape_info_t shape;
};

std::optional<Delivery> Process(CursorFrameRecord record, std::string* log = nullptr) {
    std::optional<Delivery> out;
    // A fresh processor is made for each record so drop counts never carry over. The callback
    // fails the test if it runs twice.
    CursorProcessor processor([&](bool v, std::uint8_t s, Pixels p, cursor_dxgi_pointer_shape_info_t i) {
        EXPECT_FALSE(out.has_value()) << "called twice";
        out = Delivery{v, s, std::move(p), i};
    });
    const std::string text = KestroTest::CaptureLog([&] { processor.process(record); });
    if (log != nullptr) {
        *log = text;
    }
    return out;
}

CursorFrameRecord Record(std::uint32_t type, std::uint32_t w, std::uint32_t h, std::uint32_t pitch, Bytes payload) {
    // Records are visible on screen 3 with zero hotspots, and payloadSize always equals the
    // payload's length.
    CursorFrameRecord r;
    r.isVisible = true;
    r.screenIndex = 3;
    r.shapeInfo = {type, w, h, pitch, 0, 0};
    r.payloadSize = payload.size();
    r.payload = std::move(payload);
    return r;
}

Bytes Words(const Pixels& words) {
    Bytes out;
    for (auto w : words) {
        PutU32(out, w);
    }
    return out;
}

constexpr std::uint32_t B = 0xFF000000;  // opaque black
constexpr std::uint32_t W = 0xFFFFFFFF;  // opaque white

TEST(CursorProcessorTest, MonochromeOnePixelGetsAWhiteEdge) {
    // AND rows E0 A0 E0, XOR rows 0: one black pixel at (1, 1).
    auto d = Process(Record(1, 3, 3, 1, {0xE0, 0xA0, 0xE0, 0, 0, 0}));
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->visible);
    EXPECT_EQ(d->pixels, (Pixels{0, 0, 0, 0, B, W, 0, W, 0}));
    // After conversion the pitch is the ARGB row size: 3 pixels × 4 bytes = 12.
    EXPECT_EQ(d->shape.pitch, 12u);
}

TEST(CursorProcessorTest, MonochromeCornerPixelMarksAboveAndLeft) {
    Bytes masks(10, 0xF8);  // AND all set (transparent), 5 rows of pitch 1
    masks[4] = 0xF0;        // (4, 4) drawn: A 0, X 0 → black
    for (int i = 5; i < 10; ++i) {
        masks[i] = 0;
    }
    // Five AND rows of F8 (all five pixels transparent), except row 4 at F0, which draws (4, 4).
    // Marks go only above it (index 19) and left of it (index 23), since right and below fall
    // outside the image.
    auto d = Process(Record(1, 5, 5, 1, masks));
    ASSERT_TRUE(d.has_value());
    Pixels expected(25, 0);
    expected[24] = B;
    expected[19] = W;
    expected[23] = W;
    EXPECT_EQ(d->pixels, expected);
}

TEST(CursorProcessorTest, MonochromeXorWhiteAndInvert) {
    // 8 × 1: A=0 X=1 → white; A=1 X=1 → black.
    auto d = Process(Record(1, 2, 1, 1, {0x40, 0xC0}));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->pixels, (Pixels{W, B}));
}

TEST(CursorProcessorTest, MonochromeSizeMismatchIsHiddenWithPitchUnchanged) {
    // Seven bytes where 3 × 3 with pitch 1 needs six. The frame is still delivered, but hidden,
    // empty, and with its pitch left at 1 instead of 12.
    auto r = Record(1, 3, 3, 1, {0xE0, 0xA0, 0xE0, 0, 0, 0, 0});
    auto d = Process(r);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->visible);
    EXPECT_TRUE(d->pixels.empty());
    EXPECT_EQ(d->shape.pitch, 1u);
}

TEST(CursorProcessorTest, MaskedColourConversion) {
    const Pixels in{0x00123456, 0xFF123456, 0x01FFFFFF, 0x00000000, 0x80000000, 0x00FFFFFF};
    // Worked cases: top byte 0 gives the colour made opaque (0x00123456 → 0xFF123456). With a
    // non-zero top byte, RGB 0 gives transparent, RGB 0xFFFFFF gives opaque black, and 0x123456
    // gives transparent.
    auto d = Process(Record(4, 6, 1, 24, Words(in)));
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->visible);
    EXPECT_EQ(d->pixels, (Pixels{0xFF123456, 0, 0xFF000000, 0xFF000000, 0, 0xFFFFFFFF}));
}

TEST(CursorProcessorTest, MaskedColourPaddingKeptAndAllTransparentIsHidden) {
    // 1 × 2 with a pitch of 8: the padding word stays as received.
    auto d = Process(Record(4, 1, 2, 8, Words({0x00000001, 0xDEADBEEF, 0x01000000, 0x12345678})));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->pixels, (Pixels{0xFF000001, 0xDEADBEEF, 0, 0x12345678}));

    // Both pixels convert to transparent, so the frame is delivered hidden with no pixels.
    auto hidden = Process(Record(4, 2, 1, 8, Words({0x01000001, 0xFF123456})));
    ASSERT_TRUE(hidden.has_value());
    EXPECT_FALSE(hidden->visible);
    EXPECT_TRUE(hidden->pixels.empty());
}

TEST(CursorProcessorTest, ColourNeedsOneVisiblePixel) {
    // Colour pixels pass through unchanged. The frame is visible only if some pixel inside the row
    // width has a non-zero top byte.
    auto hidden = Process(Record(2, 2, 1, 8, Words({0x00FFFFFF, 0x00123456})));
    ASSERT_TRUE(hidden.has_value());
    EXPECT_FALSE(hidden->visible);
    auto shown = Process(Record(2, 2, 1, 8, Words({0x00FFFFFF, 0x01000000})));
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->visible);
    EXPECT_EQ(shown->pixels, (Pixels{0x00FFFFFF, 0x01000000}));
    // A visible word past the row's width (padding) does not count.
    auto padding = Process(Record(2, 1, 1, 8, Words({0, 0xFF000000})));
    ASSERT_TRUE(padding.has_value());
    EXPECT_FALSE(padding->visible);
}

TEST(CursorProcessorTest, HiddenFrameDeliveredWithScreenAndShape) {
    // A hidden frame with no payload is still delivered, keeping its screen index and shape.
    auto r = Record(2, 5, 6, 20, {});
    r.isVisible = false;
    auto d = Process(r);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->visible);
    EXPECT_EQ(d->screen, 3);
    EXPECT_EQ(d->shape.height, 6u);
}

struct DropCase {
    std::string name;
    CursorFrameRecord record;
    std::string log;
};

class CursorDropTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(CursorDropTest, NothingDelivered) {
    std::string log;
    // No delivery, and the log must contain the case's text. UnknownType's empty text matches any
    // log.
    EXPECT_FALSE(Process(GetParam().record, &log).has_value());
    EXPECT_NE(log.find(GetParam().log), std::string::npos) << log;
}

CursorFrameRecord VisibleEmpty() {
    auto r = Record(2, 1, 1, 4, {});
    r.isVisible = true;
    return r;
}

// PitchWrapsIn32Bits: 0x200000 × 1024 = 2^31 per mask, and two masks make 2^32, which would be 0
// in 32 bits. The size check must still see it as too large. ColourPitchBelowRow: 4 pixels need 16
// bytes per row, not 1. MonochromePitchBelowRow: 17 pixels need 3 bytes per row, not 2.
INSTANTIATE_TEST_SUITE_P(
    Hostile, CursorDropTest,
    ::testing::Values(
        DropCase{"VisibleWithoutPayload", VisibleEmpty(), "frame is visible but size is 0"},
        DropCase{"ZeroWidth", Record(2, 0, 1, 4, Bytes(4, 0xFF)), "height or width was zero... [1,0]"},
        DropCase{"UnknownType", Record(3, 1, 1, 4, Bytes(4, 0xFF)), ""},
        DropCase{"HugeSides", Record(2, 0xFFFFFFFF, 0xFFFFFFFF, 1, Bytes(64, 0xFF)), "too large"},
        DropCase{"PitchWrapsIn32Bits", Record(1, 8, 1024, 0x200000, Bytes(64, 0xFF)), "payload shorter"},
        DropCase{"ColourPitchBelowRow", Record(2, 4, 2, 1, Bytes(64, 0xFF)), "pitch below the row"},
        DropCase{"MaskedShortPayload", Record(4, 4, 4, 16, Bytes(63, 0xFF)), "payload shorter"},
        DropCase{"MonochromePitchBelowRow", Record(1, 17, 1, 2, Bytes(4, 0)), "pitch below the row"},
        DropCase{"MonochromeShortPayload", Record(1, 8, 4, 1, Bytes(7, 0)), "payload shorter"}),
    [](const auto& info) { return info.param.name; });

TEST(CursorProcessorTest, DropsAreCountedAndLogThrottled) {
    int calls = 0;
    CursorProcessor processor([&](bool, std::uint8_t, Pixels, cursor_dxgi_pointer_shape_info_t) { ++calls; });
    const std::string log = KestroTest::CaptureLog([&] {
        for (int i = 0; i < 50; ++i) {
            // A 2000-pixel colour row needs 8000 bytes, but only 16 arrive, so every frame is
            // dropped. All 50 are counted, but only one "cursor: dropped" line is logged.
            auto r = Record(2, 2000, 1, 8000, Bytes(16, 0xFF));
            processor.process(r);
        }
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(processor.GetDroppedCount(), 50u);
    std::size_t lines = 0;
    for (auto at = log.find("cursor: dropped"); at != std::string::npos; at = log.find("cursor: dropped", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u);
}

}  // namespace
