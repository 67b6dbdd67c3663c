// The FFmpeg decoder against ffmpeg's own decoding of the same streams: each
// published picture, hashed in its native format, equals its framemd5 row.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "testing/log_capture.h"
#include "video/src/av1/obu_parser.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/ffmpeg/vaapi_render_node.h"
#include "video/src/video_tcp_frame.h"
#include "video_test_support.h"

namespace {

using VideoTest::Bytes;

using VideoTest::FrameMd5;
using VideoTest::Md5Hex;
using VideoTest::Packed;

// Keeps the buffer list the decoder hands over, so a test can read a picture back by the slot
// index the index object gives.
class RecordingHandler : public SoftVideoBufferHandler {
  public:
    void SetBuffers(const std::vector<std::shared_ptr<SoftVideoBuffer>>& list) override { buffers = list; }
    std::vector<std::shared_ptr<SoftVideoBuffer>> buffers;
};

// One software decoder, plus the parser states that MakeFrame hands to every frame, so parsing
// state carries across units as it does in a channel.
struct Harness {
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<VideoBuffersIndex> index = std::make_shared<VideoBuffersIndex>();
    std::shared_ptr<h264_stream_t> h264{h264_new(), h264_free};
    std::shared_ptr<hevc_stream_t> hevc{hevc_new(), hevc_free};
    std::shared_ptr<AV1::ObuParser> av1 = std::make_shared<AV1::ObuParser>();
    FFMPEGVideoDecoder decoder{handler, index, nullptr, DecodingMode::Software, true};

};

// Puts one access or temporal unit behind a version-2 header carrying the codec (0 H.264, 1 HEVC,
// 2 AV1, as chosen in the tests), wraps it in a KTFP block and fills a VideoTcpFrame that has no
// stats record. A positive insert result is expected.
std::unique_ptr<VideoFrame> MakeFrame(Harness& h, const Bytes& unit, std::uint8_t codec) {
    auto frame = std::make_unique<VideoTcpFrame>(nullptr, h.h264, h.hevc, h.av1);
    const Bytes block = VideoTest::KtfpBlock(VideoTest::Concat(VideoTest::HeaderV2(codec, 0), unit), 2);
    EXPECT_GT(frame->insert(block.data(), block.size()), 0);
    return frame;
}

struct OracleCase {
    std::string name;
    std::string codec;
    std::string size;
    std::vector<std::string> extra;
};

class FfmpegDecoderOracleTest : public ::testing::TestWithParam<OracleCase> {};

// Encodes 12 frames with the case's encoder and asks ffmpeg for the framemd5 of each. Every unit
// must then yield exactly one published picture, whose packed planes hash to the same value in the
// same order.
TEST_P(FfmpegDecoderOracleTest, EveryPictureMatchesFfmpeg) {
    const auto& c = GetParam();
    PeerTest::ScratchDir dir;
    const bool hevc = c.codec == "libx265";
    const bool av1 = c.codec == "libaom-av1" || c.codec == "libsvtav1";
    const Bytes stream =
        av1 ? VideoTest::MakeAv1(dir, c.codec, c.size, 12, c.extra) : VideoTest::MakeAnnexB(dir, c.codec, c.size, 12, c.extra);
    ASSERT_FALSE(stream.empty());
    // The file name follows the codec: s.obu for AV1, s.hevc for HEVC, otherwise s.h264.
    const auto expected = FrameMd5(dir, dir.File(av1 ? "s.obu" : hevc ? "s.hevc" : "s.h264"));
    const auto units = av1 ? VideoTest::SplitTemporalUnits(stream) : VideoTest::SplitAccessUnits(stream, hevc);
    ASSERT_EQ(units.size(), expected.size());
    const std::uint8_t codec = av1 ? 2 : hevc ? 1 : 0;

    Harness h;
    ASSERT_EQ(h.decoder.Init(), 0);
    // Init hands the handler 5 buffers before anything is decoded.
    ASSERT_EQ(h.handler->buffers.size(), 5u);
    std::vector<std::string> got;
    for (const auto& unit : units) {
        auto frame = MakeFrame(h, unit, codec);
        ASSERT_EQ(h.decoder.Decode(frame), 0);
        // A negative index would mean this unit published no picture.
        const std::int32_t index = h.index->AcquireReadIndex(0, nullptr);
        ASSERT_GE(index, 0);
        auto& holder = static_cast<FFMPEGVideoBuffers&>(*h.handler->buffers[static_cast<std::size_t>(index)]);
        got.push_back(Md5Hex(Packed(*holder.GetFrame())));
    }
    EXPECT_EQ(got, expected);
    std::uint64_t decoded = 0;
    EXPECT_EQ(h.decoder.GetStats(&decoded), 0);
    EXPECT_EQ(decoded, units.size());
    // GetStats counts one decoded unit per Decode, and returns -1 when given a null out pointer.
    EXPECT_EQ(h.decoder.GetStats(nullptr), -1);
}

// No B-frames, here and through -bf 0 in the H.264 cases, so output order equals decode order and
// each unit can yield its picture at once.
const std::vector<std::string> kX265 = {"-x265-params", "log-level=error:bframes=0"};

// Appends b to a copy of a.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FfmpegDecoderOracleTest,
    ::testing::Values(OracleCase{"H264Baseline", "libx264", "320x240", {"-profile:v", "baseline"}},
                      OracleCase{"H264High", "libx264", "320x240", {"-profile:v", "high", "-bf", "0"}},
                      OracleCase{"H264High444OddSize", "libx264", "641x361", {"-pix_fmt", "yuv444p", "-bf", "0"}},
                      OracleCase{"HevcMain", "libx265", "320x240", kX265},
                      OracleCase{"HevcMain10", "libx265", "320x240", With({"-pix_fmt", "yuv420p10le"}, kX265)},
                      OracleCase{"Hevc444", "libx265", "320x240", With({"-pix_fmt", "yuv444p"}, kX265)},
                      OracleCase{"Av1AomOddSize", "libaom-av1", "641x361", {}},
                      OracleCase{"Av1Aom10Bit", "libaom-av1", "320x240", {"-pix_fmt", "yuv420p10le"}},
                      OracleCase{"Av1Svt", "libsvtav1", "320x240", {}},
                      OracleCase{"Av1Svt10Bit", "libsvtav1", "320x240", {"-pix_fmt", "yuv420p10le"}}),
    [](const auto& info) { return info.param.name; });

double Psnr(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(std::max<std::size_t>(a.size(), 1));
    return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A 10-bit picture reaches the painter as 8-bit YUV 4:2:0, close to what
// ffmpeg makes of it.
TEST(FfmpegDecoderTest, TenBitPicturesAreConvertedForThePainter) {
    PeerTest::ScratchDir dir;
    const Bytes stream = VideoTest::MakeAnnexB(dir, "libx265", "320x240", 4, With({"-pix_fmt", "yuv420p10le"}, kX265));
    const Bytes reference =
        VideoTest::RunFfmpeg(dir, {"-i", dir.File("s.hevc"), "-pix_fmt", "yuv420p", "-f", "rawvideo"}, "ref.yuv");
    // 320·240 luma bytes plus two 160·120 chroma planes: 115200 bytes per 8-bit 4:2:0 picture.
    const std::size_t frameSize = 320 * 240 * 3 / 2;
    ASSERT_EQ(reference.size(), 4 * frameSize);
    Harness h;
    ASSERT_EQ(h.decoder.Init(), 0);
    const auto units = VideoTest::SplitAccessUnits(stream, true);
    for (std::size_t k = 0; k < units.size(); ++k) {
        auto frame = MakeFrame(h, units[k], 1);
        ASSERT_EQ(h.decoder.Decode(frame), 0);
        const std::int32_t index = h.index->AcquireReadIndex(0, nullptr);
        auto& picture = *h.handler->buffers[static_cast<std::size_t>(index)];
        EXPECT_EQ(picture.GetFormat(), SoftVideoBuffer::kFormatYuv);
        const auto& infos = picture.GetBuffersInfos();
        ASSERT_EQ(infos.size(), 3u);
        // 4:2:0 chroma is half the luma width: 320 / 2 = 160.
        EXPECT_EQ(infos[1].width, 160);
        Bytes out(frameSize);
        // Y starts at offset 0, U at 76800 (320·240) and V at 96000 (320·240·5/4), matching
        // ffmpeg's rawvideo layout.
        std::uint8_t* planes[3] = {out.data(), out.data() + 320 * 240, out.data() + 320 * 240 * 5 / 4};
        const std::int32_t pitches[3] = {320, 160, 160};
        ASSERT_EQ(picture.CopyBuffers(planes, 3, pitches, 3), 0);
        const Bytes expected(reference.begin() + static_cast<std::ptrdiff_t>(k * frameSize),
                             reference.begin() + static_cast<std::ptrdiff_t>((k + 1) * frameSize));
        // A lossy 10-to-8-bit conversion is accepted when it stays above 40 dB against ffmpeg's
        // own.
        EXPECT_GT(Psnr(out, expected), 40.0) << k;
        // A plane count other than the picture's three is refused with -1.
        EXPECT_EQ(picture.CopyBuffers(planes, 2, pitches, 3), -1);
    }
}

// A non-key unit decoded first yields no picture size. A key frame grown with an H.264 filler NAL
// (start code, type 12, 0xFF payload, 0x80 trailing bit) must grow the packet to its size plus
// kPacketGrowth. The smaller unit that follows must leave that capacity unchanged.
TEST(FfmpegDecoderTest, NothingBeforeTheFirstKeyFrameAndThePacketGrows) {
    PeerTest::ScratchDir dir;
    const auto units = VideoTest::SplitAccessUnits(VideoTest::MakeAnnexB(dir, "libx264", "160x96", 2), false);
    ASSERT_EQ(units.size(), 2u);
    Harness h;
    ASSERT_EQ(h.decoder.Init(), 0);
    auto p = MakeFrame(h, units[1], 0);
    EXPECT_EQ(h.decoder.Decode(p), kVideoDecoderNoPictureSize);
    // A key frame with 70,000 bytes of filler behind it.
    Bytes big = units[0];
    Bytes filler = {0, 0, 0, 1, 12};
    filler.insert(filler.end(), 70000, 0xFF);
    filler.push_back(0x80);
    big = VideoTest::Concat(big, filler);
    auto idr = MakeFrame(h, big, 0);
    EXPECT_EQ(h.decoder.Decode(idr), 0);
    EXPECT_EQ(h.decoder.GetPacketCapacity(), big.size() + FFMPEGVideoDecoder::kPacketGrowth);
    auto next = MakeFrame(h, units[1], 0);
    EXPECT_EQ(h.decoder.Decode(next), 0);
    EXPECT_EQ(h.decoder.GetPacketCapacity(), big.size() + FFMPEGVideoDecoder::kPacketGrowth);
}

TEST(FfmpegDecoderTest, EverySlotHasADecoderAv1InSoftware) {
    Harness h;
    // Init's log is captured to check which decoder was found for AV1.
    const std::string log = KestroTest::CaptureLog([&] { ASSERT_EQ(h.decoder.Init(), 0); });
    EXPECT_EQ(h.decoder.GetDecoderName(VideoCodecEnum::H264), "h264");
    EXPECT_EQ(h.decoder.GetDecoderName(VideoCodecEnum::H265), "hevc");
    // FFmpeg's own AV1 decoder needs hardware: Debian's build puts libdav1d
    // first for the codec id.
    EXPECT_EQ(h.decoder.GetDecoderName(VideoCodecEnum::AV1), "libdav1d");
    EXPECT_TRUE(KestroTest::Contains(log, "Decoder found for av1")) << log;
}

struct CapabilityCase {
    std::string name;
    DecodingOptions request;
    int result;
    DecodingOptions chosen;
};

class FfmpegCapabilityTest : public ::testing::TestWithParam<CapabilityCase> {};

// CheckCapabilities fills the request's Default fields with the first fitting choice. For example,
// Default/Default/Default becomes H264/VC420/Software. On -1 the request is left as it was given.
TEST_P(FfmpegCapabilityTest, ChoosesTheFirstFittingCandidate) {
    if (FindVaapiRenderNode()) {
        GTEST_SKIP() << "the table assumes a machine without VAAPI";
    }
    DecodingOptions request = GetParam().request;
    EXPECT_EQ(FFMPEGVideoDecoder::CheckCapabilities(&request), GetParam().result);
    EXPECT_TRUE(request == GetParam().chosen);
}

using C = VideoCodecEnum;
using R = VideoChroma;
using M = DecodingMode;

INSTANTIATE_TEST_SUITE_P(
    NoVaapi, FfmpegCapabilityTest,
    ::testing::Values(
        CapabilityCase{"AnyIsH264Software", {C::Default, R::Default, M::Default}, 0, {C::H264, R::VC420, M::Software}},
        CapabilityCase{"Hevc444", {C::H265, R::VC444, M::Default}, 0, {C::H265, R::VC444, M::Software}},
        CapabilityCase{"Av1TestedInSoftware", {C::AV1, R::Default, M::Default}, 0, {C::AV1, R::VC420, M::Software}},
        CapabilityCase{"VaapiRefused", {C::H264, R::VC420, M::Vaapi}, -1, {C::H264, R::VC420, M::Vaapi}},
        CapabilityCase{"Av1444Refused", {C::AV1, R::VC444, M::Default}, -1, {C::AV1, R::VC444, M::Default}}),
    [](const auto& info) { return info.param.name; });

// Hardware decoding is checked only where a render node opens.
TEST(FfmpegDecoderTest, VaapiDecodesWhereARenderNodeOpens) {
    if (!FindVaapiRenderNode()) {
        GTEST_SKIP() << "no usable VAAPI render node (/dev/dri/renderD*)";
    }
    Harness h;
    FFMPEGVideoDecoder decoder(h.handler, h.index, nullptr, DecodingMode::Vaapi, false);
    ASSERT_EQ(decoder.Init(), 0);
    EXPECT_TRUE(decoder.IsHardwareDecoding(VideoCodecEnum::H264));
}

// Without a render node, VAAPI Init fails when the last argument is false. With true, Init
// succeeds and H.264 is decoded in software.
TEST(FfmpegDecoderTest, VaapiWithoutDeviceFallsBackWhenAllowed) {
    if (FindVaapiRenderNode()) {
        GTEST_SKIP() << "a VAAPI render node opens here";
    }
    Harness h;
    FFMPEGVideoDecoder strict(h.handler, h.index, nullptr, DecodingMode::Vaapi, false);
    EXPECT_EQ(strict.Init(), kVideoDecoderInitFailed);
    FFMPEGVideoDecoder lenient(h.handler, h.index, nullptr, DecodingMode::Vaapi, true);
    EXPECT_EQ(lenient.Init(), 0);
    EXPECT_FALSE(lenient.IsHardwareDecoding(VideoCodecEnum::H264));
}

}  // namespace
