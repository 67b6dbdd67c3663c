// The media header in front of every video frame and the stream attributes
// read from the sequence parameter sets of ffmpeg-made streams.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/log_capture.h"
#include "video/src/video_tcp_frame.h"
#include "video/src/video_udp_frame.h"
#include "video_test_support.h"

namespace {

using VideoTest::Bytes;
using VideoTest::Concat;
using VideoTest::HeaderV2;
using VideoTest::Influx;

// Each pointer owns a fresh parser state and returns it to the matching free function when the
// last owner lets go.
std::shared_ptr<h264_stream_t> NewH264() { return {h264_new(), h264_free}; }
std::shared_ptr<hevc_stream_t> NewHevc() { return {hevc_new(), hevc_free}; }

// A fresh TCP frame per case, with its own H.264 and HEVC parser states and null in the first and
// last constructor arguments, so nothing parsed by one case can leak into the next.
std::unique_ptr<VideoTcpFrame> NewTcpFrame() {
    return std::make_unique<VideoTcpFrame>(nullptr, NewH264(), NewHevc(), nullptr);
}

// One row of the header table: length is the expected return of parse_frame_header, which is the
// header's size in bytes.
struct HeaderCase {
    std::string name;
    Bytes bytes;
    std::int64_t length;  // -1: refused
    std::int32_t codec;
    std::size_t extensions;
    std::string log;  // a line the parse must log, or empty
};

class VideoHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// Every row is parsed with the final argument true, as the first chunk of a frame. IsIdr must stay
// false because none of these buffers carries picture data after its header.
TEST_P(VideoHeaderTest, ParsesOrRefuses) {
    const auto& c = GetParam();
    auto frame = NewTcpFrame();
    std::int64_t length = 0;
    const std::string log = KestroTest::CaptureLog(
        [&] { length = frame->parse_frame_header(c.bytes.data(), c.bytes.size(), true); });
    EXPECT_EQ(length, c.length);
    if (c.length >= 0) {
        EXPECT_EQ(frame->GetCodec(), c.codec);
        EXPECT_EQ(frame->GetExtensions().size(), c.extensions);
        EXPECT_FALSE(frame->IsIdr());
    }
    // An empty log field means the row makes no claim about logging, not that nothing may be
    // logged.
    if (!c.log.empty()) {
        EXPECT_TRUE(KestroTest::Contains(log, c.log)) << log;
    }
}

// Version 1 is five bytes: low nibble 1, codec in the high nibble, then four more bytes. HeaderV2
// adds a count byte for six. V1(1) starts with 0x11.
Bytes V1(std::uint8_t codec) { return {static_cast<std::uint8_t>(1 | (codec << 4)), 1, 2, 3, 4}; }

// One extension of type 1, version 1, with a ten-byte Influx payload: 6 header bytes + 3 extension
// header bytes + 10 = 19, and the buffer ends exactly where the payload does.
Bytes ExactExtension() { return HeaderV2(0, 7, {{1, 1, Influx(60.0f)}}); }

Bytes ExtensionOneShort() {
    Bytes bytes = ExactExtension();
    bytes.pop_back();
    return bytes;
}

// Worked rows: V1 nibble 2 reports codec 2 like nibble 0, and so does version-2 codec 9. Count
// byte 0xF0 gives zero extensions. The 9- and 11-byte Influx payloads are consumed but not kept: 6
// + 12 + 14 = 32. The version-2 Influx is consumed but not kept: 6 + 3 + 10 = 19. The 60-byte
// type-0 extension is kept: 6 + 3 + 60 = 69. A count of 3 with nothing after it is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoHeaderTest,
    ::testing::Values(
        HeaderCase{"V1H264", V1(0), 5, 2, 0, ""}, HeaderCase{"V1Hevc", V1(1), 5, 3, 0, ""},
        // AV1 cannot be said in version 1.
        HeaderCase{"V1Av1NibbleStaysH264", V1(2), 5, 2, 0, ""},
        HeaderCase{"V2Hevc", HeaderV2(1, 0), 6, 3, 0, ""}, HeaderCase{"V2Av1", HeaderV2(2, 0), 6, 4, 0, ""},
        HeaderCase{"V2UnknownCodecStaysH264", HeaderV2(9, 0), 6, 2, 0, ""},
        HeaderCase{"V2HighNibbleOfCountIgnored", {0x02, 0, 0, 0, 0, 0xF0}, 6, 2, 0, ""},
        HeaderCase{"Empty", {}, -1, 0, 0, "video: header size 5 exceeds chunk size 0"},
        HeaderCase{"ShortV1", {0x01, 0, 0, 0}, -1, 0, 0, "exceeds chunk size 4"},
        HeaderCase{"ShortV2", {0x02, 0, 0, 0, 0}, -1, 0, 0, "video: header size 6 exceeds chunk size 5"},
        HeaderCase{"UnknownVersion", {0x03, 0, 0, 0, 0, 0}, -1, 0, 0, "Unknown video header version 3"},
        HeaderCase{"ExtensionEndsAtBufferEnd", ExactExtension(), 19, 2, 1, ""},
        HeaderCase{"ExtensionPayloadOneShort",
                   ExtensionOneShort(), -1, 0, 0,
                   "video: extension payload 0 overflows chunk (offset 6 + 13 > 18)"},
        HeaderCase{"ExtensionHeaderCut", {0x02, 0, 0, 0, 0, 0x01, 0x11, 0x0A}, -1, 0, 0,
                   "video: extension header 0 overflows chunk (offset 6 + 3 > 8)"},
        HeaderCase{"InfluxWrongLengthSkipped", HeaderV2(0, 0, {{1, 1, Bytes(9, 0)}, {1, 1, Bytes(11, 0)}}), 32, 2,
                   0, ""},
        HeaderCase{"InfluxVersion2NotImplemented", HeaderV2(0, 0, {{1, 2, Bytes(10, 0)}}), 19, 2, 0,
                   "Video header extension Influx version 2 is not implemented"},
        HeaderCase{"VrTracking", HeaderV2(0, 0, {{0, 1, Bytes(60, 0xAB)}}), 69, 2, 1, ""},
        HeaderCase{"CountAboveWhatFollows", {0x02, 0, 0, 0, 0, 0x03}, -1, 0, 0, ""}),
    [](const auto& info) { return info.param.name; });

// Influx puts the float's bytes at payload offsets 4 to 7, and 7 and 9 at offsets 0 and 8. With no
// parameter set after the header, GetFrameRate returns the extension's 59.94, and the two getters
// return the 7 and 9 Influx wrote.
TEST(VideoFrameTest, InfluxFrameRateStandsInForAMissingStreamRate) {
    auto frame = NewTcpFrame();
    const Bytes header = HeaderV2(0, 0, {{1, 1, Influx(59.94f)}});
    ASSERT_EQ(frame->parse_frame_header(header.data(), header.size(), true), 19);
    EXPECT_FLOAT_EQ(frame->GetFrameRate(), 59.94f);
    const auto& influx = static_cast<const v1::VideoInfluxExtensionHeader&>(*frame->GetExtensions().at(0));
    EXPECT_EQ(influx.GetValue0(), 7);
    EXPECT_EQ(influx.GetValue3(), 9);
}

// One encoder run: ffmpeg encoder name, test source size and extra encoder arguments, then the
// attributes the first access unit must report.
struct StreamCase {
    std::string name;
    std::string codec;
    std::string size;
    std::vector<std::string> extra;
    std::uint64_t width, height, codedWidth, codedHeight;
    float rate;
    float aspect;
    std::int32_t chroma;  // HEVC only
    std::uint8_t lumaDepth;
};

class VideoAttributesTest : public ::testing::TestWithParam<StreamCase> {};

// The first access unit of a stream made by ffmpeg carries the SPS; its
// attributes are what the encoder was told.
TEST_P(VideoAttributesTest, KeyFrameCarriesTheEncodedFormat) {
    const auto& c = GetParam();
    PeerTest::ScratchDir dir;
    const bool hevc = c.codec == "libx265";
    // Two frames are encoded, so units[0] is the key frame with its parameter sets and units[1] a
    // later picture.
    auto units = VideoTest::SplitAccessUnits(VideoTest::MakeAnnexB(dir, c.codec, c.size, 2, c.extra), hevc);
    ASSERT_GE(units.size(), 2u);
    const Bytes payload = Concat(HeaderV2(hevc ? 1 : 0, 0), units[0]);
    auto frame = NewTcpFrame();
    // The return is still the 6-byte header length; the attributes come from scanning the access
    // unit behind it.
    ASSERT_EQ(frame->parse_frame_header(payload.data(), payload.size(), true), 6);
    ASSERT_TRUE(frame->IsIdr());
    EXPECT_EQ(frame->GetWidth(), c.width);
    EXPECT_EQ(frame->GetHeight(), c.height);
    // Coded sizes are the dimensions before cropping: 1080 rows are coded as 1088 = 68 × 16, and
    // the odd 642x362 HEVC picture as 648x368, both multiples of 8.
    EXPECT_EQ(frame->GetCodedWidth(), c.codedWidth);
    EXPECT_EQ(frame->GetCodedHeight(), c.codedHeight);
    EXPECT_NEAR(frame->GetFrameRate(), c.rate, 0.01);
    EXPECT_NEAR(frame->GetAspectRatio(), c.aspect, 0.001);
    EXPECT_EQ(frame->GetChromaFormat(), c.chroma);
    EXPECT_EQ(frame->getLumaBitDepth(), c.lumaDepth);

    // The next access unit has no SPS: no attributes, still accepted.
    const Bytes next = Concat(HeaderV2(hevc ? 1 : 0, 0), units[1]);
    auto second = NewTcpFrame();
    EXPECT_EQ(second->parse_frame_header(next.data(), next.size(), true), 6);
    EXPECT_FALSE(second->IsIdr());
}

// Every row runs at 30 frames per second. The H.264 rows expect chroma 0 because that field is
// only filled for HEVC, and only the yuv420p10le row expects luma depth 10.
INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, VideoAttributesTest,
    ::testing::Values(
        StreamCase{"H264Cropped1080", "libx264", "1920x1080", {}, 1920, 1080, 1920, 1088, 30.0f, 1.0f, 0, 8},
        // 10:11 is a real ratio, not the integer quotient 0.
        StreamCase{"H264Sar10to11", "libx264", "352x288", {"-vf", "setsar=10/11"}, 352, 288, 352, 288, 30.0f,
                   10.0f / 11.0f, 0, 8},
        StreamCase{"H264High444", "libx264", "320x240", {"-pix_fmt", "yuv444p"}, 320, 240, 320, 240, 30.0f, 1.0f, 0,
                   8},
        StreamCase{"HevcMain", "libx265", "640x360", {"-x265-params", "log-level=error"}, 640, 360, 640, 360, 30.0f,
                   1.0f, 3, 8},
        StreamCase{"HevcMain10", "libx265", "640x360",
                   {"-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"}, 640, 360, 640, 360, 30.0f, 1.0f,
                   3, 10},
        StreamCase{"Hevc444OddSize", "libx265", "642x362",
                   {"-pix_fmt", "yuv444p", "-x265-params", "log-level=error"}, 642, 362, 648, 368, 30.0f, 1.0f, 1,
                   8}),
    [](const auto& info) { return info.param.name; });

// A sequence parameter set behind a long SEI or filler is still found: the
// search runs to the first picture NAL unit, not over a fixed window.
TEST(VideoFrameTest, SpsBehindLongFillerIsRead) {
    PeerTest::ScratchDir dir;
    auto units = VideoTest::SplitAccessUnits(VideoTest::MakeAnnexB(dir, "libx264", "320x240", 1), false);
    ASSERT_FALSE(units.empty());
    // A four-byte start code, one NAL header byte, 400 bytes of 0xFF and a closing 0x80: 406 bytes
    // placed before the access unit.
    Bytes filler = {0, 0, 0, 1, 12};
    filler.insert(filler.end(), 400, 0xFF);
    filler.push_back(0x80);
    const Bytes payload = Concat(Concat(HeaderV2(0, 0), filler), units[0]);
    auto frame = NewTcpFrame();
    ASSERT_EQ(frame->parse_frame_header(payload.data(), payload.size(), true), 6);
    EXPECT_TRUE(frame->IsIdr());
    EXPECT_EQ(frame->GetWidth(), 320u);
}

// Over UDP the sequence parameter set may run past chunk 0: the rest comes
// through the continuation and the attributes are read once it is whole.
TEST(VideoFrameTest, UdpSequenceHeaderAcrossChunks) {
    PeerTest::ScratchDir dir;
    auto units = VideoTest::SplitAccessUnits(VideoTest::MakeAnnexB(dir, "libx264", "1280x720", 1), false);
    ASSERT_FALSE(units.empty());
    const Bytes payload = Concat(HeaderV2(0, 0), units[0]);
    // Cut points run from one byte past the header to 40 bytes. At each one the first chunk ends
    // before the attributes can be read.
    for (const std::size_t cut : {std::size_t{7}, std::size_t{12}, std::size_t{20}, std::size_t{40}}) {
        VideoUdpFrame frame(1, 1, 1, nullptr, NewH264(), NewHevc(), nullptr);
        ASSERT_EQ(frame.parse_frame_header(payload.data(), cut, true), 6) << cut;
        EXPECT_TRUE(frame.NeedsHeaderContinuation()) << cut;
        // The remainder is passed with the chunk-0 flag false, as a continuation, and its return
        // is not checked. The attributes are only read when FinishAttributes runs afterwards.
        frame.parse_frame_header(payload.data() + cut, payload.size() - cut, false);
        EXPECT_TRUE(frame.FinishAttributes());
        EXPECT_TRUE(frame.IsIdr()) << cut;
        EXPECT_EQ(frame.GetWidth(), 1280u);
        EXPECT_EQ(frame.GetHeight(), 720u);
    }
}

TEST(VideoFrameTest, BrokenSpsRefusesTheFrame) {
    const Bytes payload = Concat(HeaderV2(0, 0), Bytes{0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                       0xFF, 0, 0, 0, 1, 0x65, 0x88});
    auto frame = NewTcpFrame();
    // An unreadable parameter set refuses the whole frame with -1, rather than returning the
    // header length with empty attributes.
    EXPECT_EQ(frame->parse_frame_header(payload.data(), payload.size(), true), -1);
}

TEST(VideoFrameTest, BitDepthGettersWarnOnTheOtherCodecs) {
    auto frame = NewTcpFrame();
    const Bytes header = HeaderV2(2, 0);
    ASSERT_EQ(frame->parse_frame_header(header.data(), header.size(), true), 6);
    const std::string log = KestroTest::CaptureLog([&] { (void)frame->getLumaBitDepth(); });
    EXPECT_TRUE(KestroTest::Contains(log, "Trying to get luma bit depth for non-H264/H265 frame"));
    EXPECT_TRUE(frame->IsAv1());
}

}  // namespace
