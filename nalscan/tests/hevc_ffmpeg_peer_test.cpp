// HEVC streams made by ffmpeg/libx265 at test time: every NAL unit reads, the
// SPS matches the encoder settings and ffprobe, and every slice segment
// header ends exactly where byte_alignment() begins.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "nalscan/nalscan.h"
#include "nalscan_test_support.h"
#include "trace_headers.h"

using namespace nalscan_test;

namespace {

// The defaults describe the baseline clip: 8-bit 4:2:0 Main profile at 176x144, with one slice per
// picture, aspect_ratio_idc 1, no HRD and no custom scaling. Each Clip overrides only the fields
// its encoder settings change.
struct Expect {
    int profile_idc = 1;
    int chroma_format_idc = 1;
    int bit_depth_minus8 = 0;
    int width = 176, height = 144;
    int conformance_window = 0;
    int aspect_ratio_idc = 1;
    // These matter only with aspect_ratio_idc 255. For every other clip they stay 0, and the SPS
    // fields must then read 0 as well.
    int sar_w = 0, sar_h = 0;
    int max_sub_layers_minus1 = 0;
    // The test expects 12 times this many segments. It checks the WPP entry point count only when
    // the value is 1.
    int slices_per_picture = 1;
    bool wpp = true;              // x265's default
    bool hrd = false;
    bool custom_scaling = false;  // the list file written by the test
    bool open_gop_cra = false;
};

// The name becomes the test's suffix. x265_params is joined to log-level=error with ':', and args
// are extra ffmpeg options placed before the output options.
struct Clip {
    const char* name;
    std::string x265_params;
    std::vector<std::string> args;
    Expect expect;
};

// Custom scaling lists in the encoder's list-file format: flat lists, so
// that the coefficient order of the file does not matter.
std::string WriteScalingFile(const std::string& dir) {
    // Each list holds one value: 20 for intra and 30 for inter, plus 2 for chroma. For example,
    // INTER16X16_CHROMAU is 32 everywhere, with a DC value of 37. The SPS checks below use the
    // same numbers.
    std::string path = dir + "/scaling.txt";
    FILE* f = fopen(path.c_str(), "w");
    const char* sizes[] = {"4X4", "8X8", "16X16", "32X32"};
    for (int s = 0; s < 4; s++) {
        int n = s == 0 ? 16 : 64;
        for (const char* pred : {"INTRA", "INTER"}) {
            for (const char* comp : {"LUMA", "CHROMAU", "CHROMAV"}) {
                // 32x32 lists are written for luma only.
                if (s == 3 && std::string(comp) != "LUMA") continue;
                int v = (std::string(pred) == "INTRA" ? 20 : 30) + (std::string(comp) == "LUMA" ? 0 : 2);
                fprintf(f, "%s%s_%s =\n", pred, sizes[s], comp);
                // Values are comma-joined; only the first has no leading comma.
                for (int i = 0; i < n; i++) fprintf(f, i ? ",%d" : "%d", v);
                fprintf(f, "\n");
                // 16x16 and 32x32 lists also carry a DC value, five above the list value.
                if (s >= 2) fprintf(f, "%s%s_%s_DC =\n%d\n", pred, sizes[s], comp, v + 5);
            }
        }
    }
    fclose(f);
    return path;
}

class HevcClips : public ::testing::TestWithParam<Clip> {};

TEST_P(HevcClips, ReadsAndMatches) {
    // The test is skipped, not failed, when either tool cannot run with -version.
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    const Clip& clip = GetParam();
    const Expect& e = clip.expect;
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string file = dir.path() + "/clip.hevc";
    // Parameters always start with log-level=error. Clip parameters and the scaling file path
    // follow, each after a ':'.
    std::string params = "log-level=error" + (clip.x265_params.empty() ? "" : ":" + clip.x265_params);
    if (e.custom_scaling) params += ":scaling-list=" + WriteScalingFile(dir.path());
    // The encoder gets 12 frames of a generated pattern at 30 fps and the expected size. The later
    // checks for 12 pictures and for ffprobe's 30/1 rate depend on these values.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(e.width) + "x" + std::to_string(e.height) +
                                         ":rate=30",
                                     "-frames:v", "12", "-c:v", "libx265", "-x265-params", params};
    // Clip arguments go after the encoder options but before the raw hevc output options.
    argv.insert(argv.end(), clip.args.begin(), clip.args.end());
    argv.insert(argv.end(), {"-f", "hevc", file});
    ASSERT_EQ(nalscan_test::Run(argv), 0);
    std::vector<Bytes> nals = SplitAnnexB(ReadFile(file));
    // A stream needs the three parameter sets plus at least one slice.
    ASSERT_GT(nals.size(), 3u);
    // ffmpeg's own reading of every parameter set and slice segment header.
    const std::vector<TracedUnit> traced = TraceHeaders(file);
    ASSERT_FALSE(traced.empty()) << "ffmpeg -bsf:v trace_headers failed";
    // Traced units are used in stream order, so each compared NAL unit is paired with the next
    // traced unit that has the same title.
    size_t next_traced = 0;
    TraceComparison comparison;

    // hevc_free runs when the test returns, including after a failed ASSERT.
    std::unique_ptr<hevc_stream_t, void (*)(hevc_stream_t*)> h(hevc_new(), hevc_free);
    ASSERT_TRUE(h);
    int pictures = 0, segments = 0, cra = 0, idr = 0, max_tid = 0;
    for (Bytes& nal : nals) {
        // The read must consume every byte. The message takes the type from the first header byte
        // as (b >> 1) & 63.
        ASSERT_EQ(hevc_read_nal_unit(h.get(), nal.data(), static_cast<int>(nal.size())), static_cast<int>(nal.size()))
            << "nal type " << ((nal[0] >> 1) & 63);
        int type = h->nal->nal_unit_type;
        // Traced units with other titles are skipped until one matches this unit's title; running
        // out of traced units is a failure.
        if (const std::string title = HevcTraceTitle(type); !title.empty()) {
            while (next_traced < traced.size() && traced[next_traced].title != title) next_traced++;
            ASSERT_LT(next_traced, traced.size()) << "no traced unit left for nal type " << type;
            CompareHevc(traced[next_traced++], *h, comparison);
        }
        // This is the highest temporal id in the stream, later checked against
        // sps_max_sub_layers_minus1.
        max_tid = std::max(max_tid, h->nal->nuh_temporal_id_plus1 - 1);
        // Only types 0 to 9 and 16 to 21 go on to the slice checks.
        if (type > 21 || (type > 9 && type < 16)) continue;
        const hevc_slice_header_t& sh = *h->slice_header;
        // Type 21 is counted as a CRA, and hevc_is_irap must be 1 exactly for types 16 to 21.
        cra += type == 21;
        idr += hevc_is_idr(h.get());
        EXPECT_EQ(hevc_is_irap(h.get()), type >= 16 && type <= 21 ? 1 : 0);
        // Only the first segment of a picture counts as a picture, so 12 frames must give 12 here
        // however many slices each has.
        if (sh.first_slice_segment_in_pic_flag) pictures++;
        segments++;
        // byte_alignment(): a one bit, then zero bits up to the byte boundary.
        int bit = h->slice_data->header_bits - 16;
        const uint8_t* rbsp = h->nal->rbsp_bytes;
        // This bound is checked before BitAt reads the buffer.
        ASSERT_LT(bit / 8, static_cast<int>(h->nal->rbsp_length));
        ASSERT_EQ(BitAt(rbsp, static_cast<size_t>(bit)), 1) << "segment " << segments << " type " << type;
        // Example: with bit 37, bits 38 and 39 must be 0 and the loop stops at 40. With bit 39
        // there is nothing left to check.
        for (int i = bit + 1; i % 8; i++) ASSERT_EQ(BitAt(rbsp, static_cast<size_t>(i)), 0) << "segment " << segments;
        // Entry points lie inside the slice data.
        uint64_t data_bytes = h->nal->rbsp_length - static_cast<uint64_t>((bit + 8) / 8);
        uint64_t sum = 0;
        for (int i = 0; i < sh.num_entry_point_offsets; i++) sum += static_cast<uint64_t>(sh.entry_point_offset_minus1[i]) + 1;
        // The bound is deliberately loose: it allows one escape byte per RBSP byte, because the
        // RBSP has had its escapes removed while the offsets have not.
        EXPECT_LE(sum, data_bytes + h->nal->rbsp_length);  // offsets count escaped bytes
        // With WPP, a single independent segment per picture has one entry point for each CTB row
        // after the first. With two slices the rows are split between segments, so the count is
        // not checked.
        if (e.wpp && e.slices_per_picture == 1 && !sh.dependent_slice_segment_flag) {
            // Example: a minimum CB log2 size of 3 plus a difference of 3 gives a 64-sample CTB. A
            // height of 144 then spans (144+63)/64 = 3 rows, so 2 entry points are expected.
            int ctb = 1 << (h->active_sps->log2_min_luma_coding_block_size_minus3 + 3 +
                            h->active_sps->log2_diff_max_min_luma_coding_block_size);
            EXPECT_EQ(sh.num_entry_point_offsets, (e.height + ctb - 1) / ctb - 1);
        }
    }
    std::string differences, unknown;
    for (const auto& m : comparison.mismatches) differences += m + "\n";
    for (const auto& u : comparison.unknown) unknown += u + "\n";
    EXPECT_TRUE(comparison.mismatches.empty()) << differences;
    EXPECT_TRUE(comparison.unknown.empty()) << "traced syntax without a nalscan field:\n" << unknown;
    // Requiring more than 100 compared elements catches a trace that paired up but compared almost
    // nothing.
    EXPECT_GT(comparison.compared, 100);
    EXPECT_EQ(pictures, 12);
    EXPECT_EQ(segments, 12 * e.slices_per_picture);
    EXPECT_GE(idr, 1);
    // Only the open-GOP clip must contain a CRA; the others are not checked for one.
    if (e.open_gop_cra) {
        EXPECT_GE(cra, 1);
    }
    EXPECT_EQ(max_tid, e.max_sub_layers_minus1);

    // After the loop, these are the sets used by the last slice.
    const hevc_sps_t& s = *h->active_sps;
    const hevc_pps_t& p = *h->active_pps;
    EXPECT_EQ(s.general_profile_idc, e.profile_idc);
    EXPECT_EQ(s.general_profile_compatibility_flag[e.profile_idc], 1);
    EXPECT_EQ(s.chroma_format_idc, e.chroma_format_idc);
    EXPECT_EQ(s.bit_depth_luma_minus8, e.bit_depth_minus8);
    EXPECT_EQ(s.bit_depth_chroma_minus8, e.bit_depth_minus8);
    EXPECT_EQ(s.sps_max_sub_layers_minus1, e.max_sub_layers_minus1);
    // SubWidthC and SubHeightC are 2 and 2 for 4:2:0, 2 and 1 for 4:2:2, and 1 and 1 otherwise.
    // Window offsets are in these units, so a coded width of 184 with a right offset of 2 in 4:2:0
    // shows 184 - 2*2 = 180.
    int sub_w = s.chroma_format_idc == 1 || s.chroma_format_idc == 2 ? 2 : 1;
    int sub_h = s.chroma_format_idc == 1 ? 2 : 1;
    EXPECT_EQ(s.conformance_window_flag, e.conformance_window);
    EXPECT_EQ(s.pic_width_in_luma_samples - sub_w * (s.conf_win_left_offset + s.conf_win_right_offset), e.width);
    EXPECT_EQ(s.pic_height_in_luma_samples - sub_h * (s.conf_win_top_offset + s.conf_win_bottom_offset), e.height);
    // This is an ASSERT because every VUI check below would be meaningless without a VUI.
    ASSERT_EQ(s.vui_parameters_present_flag, 1);
    EXPECT_EQ(s.vui.aspect_ratio_info_present_flag, 1);
    EXPECT_EQ(s.vui.aspect_ratio_idc, e.aspect_ratio_idc);
    EXPECT_EQ(s.vui.sar_width, e.sar_w);
    EXPECT_EQ(s.vui.sar_height, e.sar_h);
    // Timing and everything after the HRD parameters are only right when the
    // HRD syntax was read through.
    ASSERT_EQ(s.vui.vui_timing_info_present_flag, 1);
    // Any tick length passes as long as it gives 30 fps, for example 1 and 30 or 1000 and 30000.
    EXPECT_EQ(s.vui.vui_time_scale, 30 * s.vui.vui_num_units_in_tick);
    EXPECT_EQ(s.vui.vui_hrd_parameters_present_flag, e.hrd ? 1 : 0);
    EXPECT_EQ(s.sps_extension_present_flag, 0);
    EXPECT_EQ(p.entropy_coding_sync_enabled_flag, e.wpp ? 1 : 0);
    EXPECT_EQ(s.scaling_list_enabled_flag, e.custom_scaling ? 1 : 0);
    if (e.custom_scaling) {
        EXPECT_EQ(s.sps_scaling_list_data_present_flag, 1);
        const hevc_scaling_t& sl = s.scaling;
        // The array is indexed by matrixId: 0 to 2 are intra Y, Cb and Cr, and 3 to 5 are the
        // inter ones. This matches the file's 20, 22, 30 and 32.
        const int want[6] = {20, 22, 22, 30, 32, 32};
        // Sizes 0 to 2 are checked in full. 32x32 is only sampled, at its luma matrices 0 and 3.
        for (int size_id = 0; size_id < 3; size_id++) {
            for (int m = 0; m < 6; m++) {
                int n = size_id == 0 ? 16 : 64;
                for (int i = 0; i < n; i++) ASSERT_EQ(sl.ScalingList[size_id][m][i], want[m]) << size_id << "/" << m;
            }
        }
        EXPECT_EQ(sl.ScalingList[3][0][63], 20);
        EXPECT_EQ(sl.ScalingList[3][3][0], 30);
        // DC values are the list value plus 5: intra luma 25, inter Cb (matrix 4) 37 and inter
        // luma 35.
        EXPECT_EQ(sl.scaling_list_dc_coef_16x16[0], 25);
        EXPECT_EQ(sl.scaling_list_dc_coef_16x16[4], 37);
        EXPECT_EQ(sl.scaling_list_dc_coef_32x32[0], 25);
        EXPECT_EQ(sl.scaling_list_dc_coef_32x32[3], 35);
    }

    auto probe = ProbeStream(file);
    EXPECT_EQ(probe["width"], std::to_string(e.width));
    EXPECT_EQ(probe["height"], std::to_string(e.height));
    // The level is taken from the parsed SPS, so no level is hard-coded and only nalscan's
    // agreement with ffprobe is tested.
    EXPECT_EQ(probe["level"], std::to_string(s.general_level_idc));
    EXPECT_EQ(probe["r_frame_rate"], "30/1");
    // The SAR is compared only in the extended case. In every other case sar_w and sar_h are 0 and
    // are not what ffprobe prints.
    if (e.aspect_ratio_idc == 255) {
        EXPECT_EQ(probe["sample_aspect_ratio"], std::to_string(e.sar_w) + ":" + std::to_string(e.sar_h));
    }
}

std::vector<Clip> Clips() {
    std::vector<Clip> clips;
    // keyint 6 with scenecut off gives key pictures at fixed intervals across the 12 frames, and
    // open-gop lets the later ones be CRA. The test asks for at least one CRA.
    clips.push_back({"main_wpp_open_gop", "open-gop=1:keyint=6:min-keyint=6:scenecut=0", {}, [] {
                         Expect e;
                         e.open_gop_cra = true;
                         return e;
                     }()});
    // 10-bit input gives profile 2 with a bit depth of 8 + 2.
    clips.push_back({"main10", "", {"-pix_fmt", "yuv420p10le"}, [] {
                         Expect e;
                         e.profile_idc = 2;
                         e.bit_depth_minus8 = 2;
                         return e;
                     }()});
    // 4:4:4 input gives profile 4 and chroma_format_idc 3.
    clips.push_back({"main444", "", {"-pix_fmt", "yuv444p"}, [] {
                         Expect e;
                         e.profile_idc = 4;
                         e.chroma_format_idc = 3;
                         return e;
                     }()});
    // Two temporal layers give sps_max_sub_layers_minus1 = 1. hrd=1 with VBV puts HRD parameters
    // in the VUI, which must be read through before the timing fields. Two slices per picture
    // double the segment count.
    clips.push_back({"temporal_layers_hrd_two_slices",
                     "temporal-layers=1:hrd=1:vbv-maxrate=300:vbv-bufsize=600:slices=2",
                     {},
                     [] {
                         Expect e;
                         e.max_sub_layers_minus1 = 1;
                         e.hrd = true;
                         e.slices_per_picture = 2;
                         return e;
                     }()});
    // 180x100 is expected to need a conformance window. 7:5 has no predefined aspect_ratio_idc, so
    // it must appear as 255 with 7 and 5. WPP is off, so entry points are not counted.
    clips.push_back({"cropped_extended_sar_no_wpp", "wpp=0", {"-vf", "setsar=7/5"}, [] {
                         Expect e;
                         e.width = 180;
                         e.height = 100;
                         e.conformance_window = 1;
                         e.aspect_ratio_idc = 255;
                         e.sar_w = 7;
                         e.sar_h = 5;
                         e.wpp = false;
                         return e;
                     }()});
    // The list file is written into the test's folder when the test runs.
    clips.push_back({"custom_scaling_lists", "", {}, [] {
                         Expect e;
                         e.custom_scaling = true;
                         return e;
                     }()});
    return clips;
}

// Each test is named after its Clip, for example X265/HevcClips.ReadsAndMatches/main10.
INSTANTIATE_TEST_SUITE_P(X265, HevcClips, ::testing::ValuesIn(Clips()),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace
