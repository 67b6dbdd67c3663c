// H.264 streams made by ffmpeg/libx264 at test time: every NAL unit reads,
// the parameter sets match the encoder settings and ffprobe, the writers
// reproduce parameter sets and slice headers bit for bit, and a stream
// rewritten through the writers decodes to the same frames.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "nalscan/nalscan.h"
#include "nalscan_test_support.h"
#include "trace_headers.h"

using namespace nalscan_test;

namespace {

// The values the stream must show for one clip. The defaults describe a progressive 4:2:0 8-bit
// CABAC clip with one slice per picture and no B slices.
struct Expect {
    int profile_idc = -1;
    int chroma_format_idc = 1;
    int bit_depth_minus8 = 0;
    int width = 0, height = 0;
    int frame_mbs_only = 1;
    int cropping = 0;
    int aspect_ratio_idc = 1;  // ffmpeg passes its 1:1 default on
    int sar_w = 0, sar_h = 0;
    int entropy = 1;
    int scaling_matrix = 0;
    bool flat_cqm = false;       // lists 0 and 7 coded as flat 20 and 24
    bool pps_identical = true;   // false when lists are coded with the repeat shortcut
    int slices_per_picture = 1;
    int nal_hrd = 0;
    bool b_slices = false;
    int weighted_pred = 1;  // x264's default weightp for every profile but baseline
};

struct Clip {
    const char* name;
    std::vector<std::string> args;  // encoder options
    Expect expect;
};

// Owns one h264_stream_t and releases it with h264_free.
std::unique_ptr<h264_stream_t, void (*)(h264_stream_t*)> NewStream() {
    return {h264_new(), h264_free};
}

// Display size from the SPS, cropping applied.
void DisplaySize(const h264_sps_t& s, int* w, int* h) {
    int sub_w = s.chroma_format_idc == 3 ? 1 : 2;
    int sub_h = s.chroma_format_idc == 1 ? 2 : 1;
    int crop_x = s.chroma_format_idc == 0 ? 1 : sub_w;
    int crop_y = (s.chroma_format_idc == 0 ? 1 : sub_h) * (2 - s.frame_mbs_only_flag);
    *w = (s.pic_width_in_mbs_minus1 + 1) * 16 - crop_x * (s.frame_crop_left_offset + s.frame_crop_right_offset);
    *h = (2 - s.frame_mbs_only_flag) * (s.pic_height_in_map_units_minus1 + 1) * 16 -
         crop_y * (s.frame_crop_top_offset + s.frame_crop_bottom_offset);
}

// Copies bits [from, end) of src after the bits already in dst.
void AppendBits(Bytes* dst, size_t* dst_bits, const uint8_t* src, size_t from, size_t end) {
    // A zero byte is appended at each byte boundary and bits fill it MSB first; with *dst_bits at
    // 3, the bit lands on mask 0x10.
    for (size_t i = from; i < end; i++) {
        if (*dst_bits % 8 == 0) dst->push_back(0);
        if (BitAt(src, i)) dst->back() |= static_cast<uint8_t>(1 << (7 - *dst_bits % 8));
        (*dst_bits)++;
    }
}

// An escape byte needs two zeros before it, so the RBSP can grow by at most half; 8 more bytes
// cover the header. A failed escape gives an empty result.
Bytes Escape(uint8_t header, const Bytes& rbsp) {
    Bytes out(rbsp.size() * 3 / 2 + 8);
    out[0] = header;
    int size = static_cast<int>(rbsp.size());
    int cap = static_cast<int>(out.size());
    int end = rbsp_to_nal(rbsp.data(), &size, 1, out.data(), &cap);
    out.resize(end < 0 ? 0 : static_cast<size_t>(end));
    return out;
}

class H264Clips : public ::testing::TestWithParam<Clip> {};

// Encodes 12 testsrc2 frames to raw Annex B and splits them into NAL units, each starting at its
// header byte. It reads every unit with nalscan and checks it against trace_headers. It rewrites
// the SPS, PPS and slice headers through the writers and reassembles the stream, then requires
// both streams to decode to the same frame hashes.
TEST_P(H264Clips, ReadsMatchesAndRewrites) {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    const Clip& clip = GetParam();
    const Expect& e = clip.expect;
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string file = dir.path() + "/clip.h264";
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(e.width) + "x" + std::to_string(e.height) +
                                         ":rate=30",
                                     "-frames:v", "12", "-c:v", "libx264"};
    argv.insert(argv.end(), clip.args.begin(), clip.args.end());
    argv.insert(argv.end(), {"-f", "h264", file});
    ASSERT_EQ(nalscan_test::Run(argv), 0);
    Bytes stream = ReadFile(file);
    std::vector<Bytes> nals = SplitAnnexB(stream);
    ASSERT_GT(nals.size(), 3u);
    // ffmpeg's own reading of every parameter set and slice header.
    const std::vector<TracedUnit> traced = TraceHeaders(file);
    ASSERT_FALSE(traced.empty()) << "ffmpeg -bsf:v trace_headers failed";
    size_t next_traced = 0;
    TraceComparison comparison;

    auto h = NewStream();
    auto again = NewStream();  // reads what the writers wrote
    ASSERT_TRUE(h && again);
    Bytes rewritten;
    std::map<int, int> slices_per_frame;  // frame_num/poc key -> slice count
    int frames = 0, sps_count = 0, pps_count = 0;
    bool saw_b = false;
    for (Bytes& nal : nals) {
        Bytes original = nal;
        // Every unit must be consumed whole.
        ASSERT_EQ(h264_read_nal_unit(h.get(), nal.data(), static_cast<int>(nal.size())), static_cast<int>(nal.size()))
            << "nal type " << (nal[0] & 31);
        Bytes out_nal = original;
        int type = h->nal->nal_unit_type;
        if (const std::string title = H264TraceTitle(type); !title.empty()) {
            while (next_traced < traced.size() && traced[next_traced].title != title) next_traced++;
            ASSERT_LT(next_traced, traced.size()) << "no traced unit left for nal type " << type;
            CompareH264(traced[next_traced++], *h, comparison);
        }
        const uint8_t* rbsp = h->nal->rbsp_bytes;
        if (type == 7) {
            sps_count++;
            Bytes buf(original.size() + 64, 0);
            // The written SPS must equal the original byte for byte. Reading it into `again` must
            // then give a struct that memcmp finds identical.
            int n = h264_write_sps_nal_unit(h->active_sps, buf.data(), static_cast<int>(buf.size()));
            ASSERT_GT(n, 0);
            buf.resize(static_cast<size_t>(n));
            EXPECT_EQ(buf, original) << "SPS written back differs";
            ASSERT_EQ(h264_read_nal_unit(again.get(), buf.data(), n), n);
            EXPECT_EQ(memcmp(again->active_sps, h->active_sps, sizeof(h264_sps_t)), 0);
            out_nal = buf;
        } else if (type == 8) {
            pps_count++;
            Bytes buf(original.size() + 64, 0);
            int n = h264_write_pps_nal_unit(h->active_sps, h->active_pps, buf.data(), static_cast<int>(buf.size()));
            ASSERT_GT(n, 0);
            buf.resize(static_cast<size_t>(n));
            // With the repeat shortcut the writer may code the lists differently, so only the
            // parsed PPS is compared.
            if (e.pps_identical) {
                EXPECT_EQ(buf, original) << "PPS written back differs";
            }
            ASSERT_EQ(h264_read_nal_unit(again.get(), buf.data(), n), n);
            EXPECT_EQ(memcmp(again->active_pps, h->active_pps, sizeof(h264_pps_t)), 0);
            out_nal = buf;
        } else if (type == 1 || type == 5) {
            const h264_slice_header_t& sh = *h->slice_header;
            // header_bits is the number of RBSP bits the slice header occupied.
            int bits = h->slice_data->header_bits;
            // The writer reproduces the slice header bit for bit.
            Bytes hdr(static_cast<size_t>(bits / 8 + 64), 0);
            bitbuf_t b{hdr.data(), hdr.data(), hdr.data() + hdr.size(), 8};
            ASSERT_EQ(h264_write_slice_header(h.get(), &b), 0);
            // Bits written are the full bytes times 8 plus the used part of the current byte (8 -
            // bits_left).
            ASSERT_EQ(static_cast<int>((b.pos - b.start) * 8 + 8 - b.bits_left), bits);
            for (int i = 0; i < bits; i++) ASSERT_EQ(BitAt(hdr.data(), i), BitAt(rbsp, i)) << "slice header bit " << i;
            // CABAC slice data starts byte-aligned after cabac_alignment_one_bit.
            if (h->active_pps->entropy_coding_mode_flag) {
                // When the header ends mid-byte, every bit up to the boundary must be 1; on an
                // exact boundary the loop does not run.
                for (int i = bits; i % 8; i++) ASSERT_EQ(BitAt(rbsp, i), 1) << "alignment bit " << i;
            }
            // Rewritten NAL: new header bits, then the original slice data.
            Bytes body;
            size_t body_bits = 0;
            AppendBits(&body, &body_bits, hdr.data(), 0, static_cast<size_t>(bits));
            // Slice data is copied from bit `bits` to the end of the RBSP, then re-escaped behind
            // the original header byte.
            AppendBits(&body, &body_bits, rbsp, static_cast<size_t>(bits), h->nal->rbsp_length * 8);
            out_nal = Escape(original[0], body);
            // slice_type % 5 folds 5..9 onto 0..4, where 1 is B.
            int kind = sh.slice_type % 5;
            saw_b |= kind == 1;
            // A slice with first_mb_in_slice 0 opens a new picture, so the map is keyed by picture
            // count and counts the slices in each picture.
            if (sh.first_mb_in_slice == 0) frames++;
            slices_per_frame[frames]++;
        }
        // Every unit is re-framed with a four-byte start code.
        rewritten.insert(rewritten.end(), {0, 0, 0, 1});
        rewritten.insert(rewritten.end(), out_nal.begin(), out_nal.end());
    }
    EXPECT_GE(sps_count, 1);
    EXPECT_GE(pps_count, 1);
    std::string differences, unknown;
    for (const auto& m : comparison.mismatches) differences += m + "\n";
    for (const auto& u : comparison.unknown) unknown += u + "\n";
    EXPECT_TRUE(comparison.mismatches.empty()) << differences;
    EXPECT_TRUE(comparison.unknown.empty()) << "traced syntax without a nalscan field:\n" << unknown;
    // Requiring more than 100 compared fields catches a comparison that silently matched nothing.
    EXPECT_GT(comparison.compared, 100);
    EXPECT_EQ(frames, 12);
    for (auto& [frame, count] : slices_per_frame) EXPECT_EQ(count, e.slices_per_picture) << "frame " << frame;
    EXPECT_EQ(saw_b, e.b_slices);

    // Parameter sets against the encoder settings.
    const h264_sps_t& s = *h->active_sps;
    const h264_pps_t& p = *h->active_pps;
    EXPECT_EQ(s.profile_idc, e.profile_idc);
    EXPECT_EQ(s.chroma_format_idc, e.chroma_format_idc);
    EXPECT_EQ(s.bit_depth_luma_minus8, e.bit_depth_minus8);
    EXPECT_EQ(s.bit_depth_chroma_minus8, e.bit_depth_minus8);
    int w = 0, hgt = 0;
    DisplaySize(s, &w, &hgt);
    EXPECT_EQ(w, e.width);
    EXPECT_EQ(hgt, e.height);
    EXPECT_EQ(s.frame_cropping_flag, e.cropping);
    EXPECT_EQ(s.frame_mbs_only_flag, e.frame_mbs_only);
    EXPECT_EQ(s.mb_adaptive_frame_field_flag, 1 - e.frame_mbs_only);
    ASSERT_EQ(s.vui_parameters_present_flag, 1);
    EXPECT_EQ(s.vui.aspect_ratio_info_present_flag, 1);
    EXPECT_EQ(s.vui.aspect_ratio_idc, e.aspect_ratio_idc);
    EXPECT_EQ(s.vui.sar_width, e.sar_w);
    EXPECT_EQ(s.vui.sar_height, e.sar_h);
    EXPECT_EQ(s.vui.timing_info_present_flag, 1);
    // A 30 fps rate coded as two ticks per frame: time_scale = 2 × 30 × num_units_in_tick.
    EXPECT_EQ(static_cast<uint32_t>(s.vui.time_scale), 2u * 30 * static_cast<uint32_t>(s.vui.num_units_in_tick));
    EXPECT_EQ(s.vui.nal_hrd_parameters_present_flag, e.nal_hrd);
    if (e.nal_hrd) {
        EXPECT_EQ(s.hrd.cpb_cnt_minus1, 0);
        EXPECT_GT(s.hrd.bit_rate_value_minus1[0], 0);
    }
    EXPECT_EQ(p.entropy_coding_mode_flag, e.entropy);
    EXPECT_EQ(p.weighted_pred_flag, e.weighted_pred);
    EXPECT_EQ(s.seq_scaling_matrix_present_flag || p.pic_scaling_matrix_present_flag, e.scaling_matrix);
    if (e.flat_cqm) {
        // Coded as one delta and then the repeat shortcut (nextScale 0).
        for (int j = 0; j < 16; j++) EXPECT_EQ(p.ScalingList4x4[0][j], 20) << j;
        // List 3 is expected flat at 16, while 8x8 list 1 carries the 24s.
        for (int j = 0; j < 16; j++) EXPECT_EQ(p.ScalingList4x4[3][j], 16) << j;
        for (int j = 0; j < 64; j++) EXPECT_EQ(p.ScalingList8x8[1][j], 24) << j;
        EXPECT_EQ(s.ScalingList4x4[0][0], 16);  // the SPS keeps flat lists
    }

    // ... and against ffprobe.
    auto probe = ProbeStream(file);
    EXPECT_EQ(probe["width"], std::to_string(e.width));
    EXPECT_EQ(probe["height"], std::to_string(e.height));
    EXPECT_EQ(probe["level"], std::to_string(s.level_idc));
    if (s.vui.bitstream_restriction_flag) {
        // has_b_frames is checked only when the SPS carries the bitstream restriction that holds
        // max_num_reorder_frames.
        EXPECT_EQ(probe["has_b_frames"], std::to_string(s.vui.max_num_reorder_frames));
    }
    if (e.aspect_ratio_idc == 255) {
        EXPECT_EQ(probe["sample_aspect_ratio"], std::to_string(e.sar_w) + ":" + std::to_string(e.sar_h));
    }
    EXPECT_EQ(probe["r_frame_rate"], "30/1");

    // The rewritten stream decodes to the same pictures.
    std::string rewritten_file = dir.path() + "/rewritten.h264";
    {
        FILE* f = fopen(rewritten_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(rewritten.data(), 1, rewritten.size(), f);
        fclose(f);
    }
    // Keeps only the text after the last comma of each framemd5 line, skipping '#' header lines,
    // so only the per-frame hashes are compared. The exit status is ignored; a failed decode gives
    // short or empty output, and EXPECT_FALSE(a.empty()) catches that for the original.
    auto md5 = [](const std::string& f) {
        std::string out;
        nalscan_test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", f, "-f", "framemd5", "-"}, &out);
        std::string lines;
        for (size_t pos = 0; pos < out.size();) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (!line.empty() && line[0] != '#') lines += line.substr(line.rfind(',') + 1) + "\n";
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return lines;
    };
    std::string a = md5(file), b = md5(rewritten_file);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

// An Expect with profile and size set and every other field at its default.
Expect Base(int profile, int w, int h) {
    Expect e;
    e.profile_idc = profile;
    e.width = w;
    e.height = h;
    return e;
}

// One clip per encoder configuration; profile_idc 66, 77, 100, 110 and 244 are H.264's Baseline,
// Main, High, High 10 and High 4:4:4 Predictive.
std::vector<Clip> Clips() {
    std::vector<Clip> clips;
    {
        Expect e = Base(66, 176, 144);
        e.entropy = 0;
        e.weighted_pred = 0;
        clips.push_back({"baseline_cavlc", {"-profile:v", "baseline", "-pix_fmt", "yuv420p"}, e});
    }
    {
        Expect e = Base(77, 320, 240);
        e.b_slices = true;
        clips.push_back({"main_bpyramid_weightp_refs",
                         {"-profile:v", "main", "-pix_fmt", "yuv420p", "-x264-params",
                          "bframes=3:b-pyramid=normal:weightp=2:ref=4:scenecut=0:keyint=12"},
                         e});
    }
    {
        Expect e = Base(100, 208, 128);
        e.scaling_matrix = 1;
        e.b_slices = true;
        clips.push_back({"high_cqm_jvt", {"-profile:v", "high", "-pix_fmt", "yuv420p", "-x264-params", "cqm=jvt"}, e});
    }
    {
        Expect e = Base(100, 176, 144);
        e.scaling_matrix = 1;
        e.flat_cqm = true;
        e.pps_identical = false;
        e.b_slices = true;
        std::string v16, v64;
        // Builds "20,20,…" with 16 values and "24,24,…" with 64 values.
        for (int i = 0; i < 16; i++) v16 += i ? ",20" : "20";
        for (int i = 0; i < 64; i++) v64 += i ? ",24" : "24";
        clips.push_back({"high_custom_cqm", {"-pix_fmt", "yuv420p", "-x264-params", "cqm4i=" + v16 + ":cqm8p=" + v64}, e});
    }
    {
        Expect e = Base(110, 176, 144);
        e.bit_depth_minus8 = 2;
        e.b_slices = true;
        clips.push_back({"high10", {"-profile:v", "high10", "-pix_fmt", "yuv420p10le"}, e});
    }
    {
        Expect e = Base(244, 176, 144);
        e.chroma_format_idc = 3;
        e.b_slices = true;
        clips.push_back({"high444", {"-profile:v", "high444", "-pix_fmt", "yuv444p"}, e});
    }
    {
        Expect e = Base(100, 320, 256);
        e.frame_mbs_only = 0;
        e.weighted_pred = 0;  // x264 has no weighted P with interlacing
        e.b_slices = true;
        clips.push_back({"interlaced_mbaff", {"-pix_fmt", "yuv420p", "-x264-params", "interlaced=1"}, e});
    }
    {
        Expect e = Base(100, 320, 240);
        e.slices_per_picture = 4;
        e.b_slices = true;
        clips.push_back({"four_slices", {"-pix_fmt", "yuv420p", "-x264-params", "slices=4"}, e});
    }
    {
        Expect e = Base(100, 176, 144);
        e.nal_hrd = 1;
        e.b_slices = true;
        clips.push_back({"nal_hrd", {"-pix_fmt", "yuv420p", "-b:v", "300k", "-x264-params",
                                      "nal-hrd=vbr:vbv-maxrate=400:vbv-bufsize=800"}, e});
    }
    {
        // 178x100 is not a multiple of 16 in either direction, so the SPS must crop.
        Expect e = Base(100, 178, 100);
        e.cropping = 1;
        e.aspect_ratio_idc = 14;  // 4:3 is in the table
        e.b_slices = true;
        clips.push_back({"cropped_sar_table", {"-pix_fmt", "yuv420p", "-vf", "setsar=4/3"}, e});
    }
    {
        Expect e = Base(100, 176, 144);
        e.aspect_ratio_idc = 255;  // Extended_SAR
        e.sar_w = 7;
        e.sar_h = 5;
        e.b_slices = true;
        clips.push_back({"extended_sar", {"-pix_fmt", "yuv420p", "-vf", "setsar=7/5"}, e});
    }
    return clips;
}

// Each instance is named after its clip's name.
INSTANTIATE_TEST_SUITE_P(X264, H264Clips, ::testing::ValuesIn(Clips()),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace
