// The AV1 header parser against ffmpeg's own reading of the same streams
// (trace_headers) for libaom and SVT-AV1 output, and its bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "video/src/av1/obu_parser.h"
#include "video/src/video_tcp_frame.h"
#include "video_test_support.h"

namespace {

using VideoTest::Bytes;

// Element name -> values in stream order, as ffmpeg's trace_headers prints
// them (its log goes to standard error: the peer process reads it through a
// log file).
std::map<std::string, std::vector<long long>> TraceHeaders(const PeerTest::ScratchDir& dir, const std::string& input) {
    const std::string log = dir.File("trace.log");
    {
        // ffmpeg writes its log to the report file named here (no shell).
        setenv("FFREPORT", ("file=" + log + ":level=32").c_str(), 1);
        PeerTest::PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "quiet", "-i", input,
                                      "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
        unsetenv("FFREPORT");
        ffmpeg.CloseStdin();
        ffmpeg.WaitForLine("\x01");
    }
    std::map<std::string, std::vector<long long>> values;
    const Bytes text = VideoTest::ReadFile(log);
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(lines, line)) {
        const auto close = line.find("] ");
        const auto equals = line.rfind(" = ");
        if (close == std::string::npos || equals == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 2, equals - close - 2));
        std::string position;
        std::string name;
        fields >> position >> name;
        values[name].push_back(std::stoll(line.substr(equals + 3)));
    }
    return values;
}

struct Av1Case {
    std::string name;
    std::string encoder;
    std::string size;
    std::vector<std::string> extra;
};

class ObuParserOracleTest : public ::testing::TestWithParam<Av1Case> {};

TEST_P(ObuParserOracleTest, HeadersMatchFfmpeg) {
    const auto& c = GetParam();
    PeerTest::ScratchDir dir;
    const Bytes stream = VideoTest::MakeAv1(dir, c.encoder, c.size, 6, c.extra);
    ASSERT_FALSE(stream.empty());
    auto trace = TraceHeaders(dir, dir.File("s.obu"));
    ASSERT_FALSE(trace["seq_profile"].empty());
    AV1::ObuParser parser;
    std::vector<long long> frameTypes;
    std::vector<long long> renderDifferent;
    for (const auto& unit : VideoTest::SplitTemporalUnits(stream)) {
        std::vector<std::shared_ptr<AV1::Obu>> obus;
        ASSERT_EQ(parser.ParseFrameHeader(unit.data(), unit.size(), obus), AV1::ObuParser::Result::Ok);
        for (const auto& obu : obus) {
            if (obu->header.type == AV1::OBU_FRAME) {
                const auto& h = static_cast<const AV1::ObuFrame&>(*obu).frameHeader;
                frameTypes.push_back(h.frame_type);
                renderDifferent.push_back(h.render_and_frame_size_different);
            }
        }
    }
    const auto sequence = parser.GetSequenceHeader();
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->seq_profile, trace["seq_profile"].back());
    EXPECT_EQ(sequence->high_bitdepth, trace["high_bitdepth"].back());
    EXPECT_EQ(sequence->max_frame_width_minus_1, trace["max_frame_width_minus_1"].back());
    EXPECT_EQ(sequence->max_frame_height_minus_1, trace["max_frame_height_minus_1"].back());
    EXPECT_EQ(sequence->enable_order_hint, trace["enable_order_hint"].back());
    EXPECT_EQ(sequence->enable_superres, trace["enable_superres"].back());
    if (!trace["subsampling_x"].empty()) {
        EXPECT_EQ(sequence->subsampling_x, trace["subsampling_x"].back());
    }
    if (!trace["timing_info_present_flag"].empty()) {
        EXPECT_EQ(sequence->timing_info_present_flag, trace["timing_info_present_flag"].back());
    }
    // Every frame OBU's type, in order (frame header OBUs are not frames).
    EXPECT_EQ(frameTypes, trace["frame_type"]);
    EXPECT_EQ(renderDifferent.front(), trace["render_and_frame_size_different"].front());
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, ObuParserOracleTest,
    ::testing::Values(Av1Case{"AomOddSize", "libaom-av1", "641x361", {}},
                      Av1Case{"Aom10Bit", "libaom-av1", "320x240", {"-pix_fmt", "yuv420p10le"}},
                      Av1Case{"Aom444", "libaom-av1", "320x240", {"-pix_fmt", "yuv444p"}},
                      Av1Case{"AomErrorResilient", "libaom-av1", "320x240", {"-error-resilience", "1"}},
                      Av1Case{"Svt", "libsvtav1", "320x240", {}},
                      Av1Case{"Svt10Bit", "libsvtav1", "320x240", {"-pix_fmt", "yuv420p10le"}}),
    [](const auto& info) { return info.param.name; });

// The video frame reads the key frame's size, depth and chroma from the
// stream's parser, with ffprobe's numbers.
TEST(ObuParserTest, KeyFrameAttributesOfTheVideoFrame) {
    PeerTest::ScratchDir dir;
    const auto units = VideoTest::SplitTemporalUnits(
        VideoTest::MakeAv1(dir, "libaom-av1", "641x361", 2, {"-pix_fmt", "yuv420p10le"}));
    ASSERT_EQ(units.size(), 2u);
    auto parser = std::make_shared<AV1::ObuParser>();
    auto frame = std::make_unique<VideoTcpFrame>(nullptr, nullptr, nullptr, parser);
    const Bytes payload = VideoTest::Concat(VideoTest::HeaderV2(2, 0), units[0]);
    ASSERT_EQ(frame->parse_frame_header(payload.data(), payload.size(), true), 6);
    EXPECT_TRUE(frame->IsIdr());
    EXPECT_EQ(frame->GetWidth(), 641u);
    EXPECT_EQ(frame->GetHeight(), 361u);
    EXPECT_EQ(frame->getBitDepth(), 10);
    EXPECT_EQ(frame->GetChromaFormat(), VideoFrame::kChroma420);
    auto next = std::make_unique<VideoTcpFrame>(nullptr, nullptr, nullptr, parser);
    const Bytes second = VideoTest::Concat(VideoTest::HeaderV2(2, 0), units[1]);
    ASSERT_EQ(next->parse_frame_header(second.data(), second.size(), true), 6);
    EXPECT_FALSE(next->IsIdr());
}

TEST(ObuParserTest, BoundsAndCutHeaders) {
    AV1::ObuParser parser;
    std::vector<std::shared_ptr<AV1::Obu>> obus;
    // A leb128 of nine bytes is refused.
    const Bytes longSize = {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    EXPECT_EQ(parser.ParseFrameHeader(longSize.data(), longSize.size(), obus), AV1::ObuParser::Result::Error);
    // A size of 2^32 or more is refused.
    const Bytes hugeSize = {0x32, 0x80, 0x80, 0x80, 0x80, 0x10};
    EXPECT_EQ(parser.ParseFrameHeader(hugeSize.data(), hugeSize.size(), obus), AV1::ObuParser::Result::Error);
    // A sequence header that claims more bytes than there are: more may come.
    const Bytes cut = {0x0A, 0x0B, 0x00, 0x00};
    EXPECT_EQ(parser.ParseFrameHeader(cut.data(), cut.size(), obus), AV1::ObuParser::Result::Incomplete);
    // One cut short inside the size it claims is corrupt.
    const Bytes corrupt = {0x0A, 0x01, 0x00};
    EXPECT_EQ(parser.ParseFrameHeader(corrupt.data(), corrupt.size(), obus), AV1::ObuParser::Result::Error);
    // A frame before any sequence header: listed with no type.
    const Bytes frame = {0x32, 0x01, 0x10};
    EXPECT_EQ(parser.ParseFrameHeader(frame.data(), frame.size(), obus), AV1::ObuParser::Result::Ok);
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(static_cast<const AV1::ObuFrame&>(*obus[0]).frameHeader.frame_type, 255);
    EXPECT_EQ(obus[0]->header.ToString(),
              "ObuHeader: Type OBU_FRAME, Header Size 1, Has Extension 0, Has Size Field 1, Size Field Size 1, Data "
              "Size 1, ");
}

}  // namespace
