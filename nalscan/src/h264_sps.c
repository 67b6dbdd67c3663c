/* H.264 sequence parameter set, scaling list, VUI and HRD readers. */
#include <string.h>

#include "internal.h"
#include "tables.h"

static int is_high_profile(int profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134:
            return 1;
        default:
            return 0;
    }
}

/* Default list for list index 0..11 (4x4 intra, 4x4 inter, then 8x8 intra and
 * inter alternating). */
void h264_fill_default_list(uint8_t* list, int size, int index) {
    const int32_t* src;
    /* Example: index 7 gives (7 - 6) % 2 == 1, so it takes kDefault8x8Inter, and index 2 takes
       kDefault4x4Intra. Only the first size entries of the chosen table are copied, each narrowed
       to a byte. */
    if (index < 3) src = kDefault4x4Intra;
    else if (index < 6) src = kDefault4x4Inter;
    else if ((index - 6) % 2 == 0) src = kDefault8x8Intra;
    else src = kDefault8x8Inter;
    for (int j = 0; j < size; j++) list[j] = (uint8_t)src[j];
}

/* Decodes a delta-coded list in which each entry is the previous scale plus a signed delta,
   wrapped into 0..255, starting from 8. A NULL list returns 0 without reading any bits. A NULL
   buffer or a size outside 0..64 returns -1. The caller's flag, when given, reports whether the
   list asked for the default matrix. */
int h264_read_scaling_list(bitbuf_t* b, uint8_t* scalingList, int sizeOfScalingList,
                           int* useDefaultScalingMatrixFlag) {
    if (scalingList == NULL) return 0;
    if (b == NULL || sizeOfScalingList < 0 || sizeOfScalingList > 64) return -1;
    int scratch = 0;
    /* A NULL flag pointer is replaced by a local so the loop can always write through use_default. */
    int* use_default = useDefaultScalingMatrixFlag ? useDefaultScalingMatrixFlag : &scratch;
    int last_scale = 8;
    int next_scale = 8;
    for (int j = 0; j < sizeOfScalingList; j++) {
        /* Once a delta brings next_scale to 0, no more deltas are read and every remaining entry
           repeats last_scale. For example, deltas +8 then -16 give 16 at j=0 and a zero scale at
           j=1, so entries 1 onward all stay 16. */
        if (next_scale != 0) {
            int32_t delta_scale = bs_read_se(b);
            /* Wraps into 0..255 even for negative sums: 8 + (-20) = -12, -12 % 256 is -12, and
               adding 256 gives 244. The 64-bit sum keeps a large delta from overflowing int. */
            next_scale = (int)((((int64_t)last_scale + delta_scale) % 256 + 256) % 256);
            *use_default = (j == 0 && next_scale == 0);
            /* A zero on the very first entry means "use the default matrix". The loop stops with
               the list unwritten, and the caller fills it, as h264_parse_sps does with
               h264_fill_default_list. */
            if (*use_default) break;
        }
        if (next_scale != 0) last_scale = next_scale;
        scalingList[j] = (uint8_t)last_scale;
    }
    return 0;
}

/* Reads HRD parameters into the given record. The count is refused above 31 before it drives the
   loop, so at most 32 entries of each per-CPB array are written. */
int h264_parse_hrd(h264_hrd_t* hrd, bitbuf_t* b) {
    uint32_t cpb_cnt_minus1 = bs_read_ue(b);
    NS_CHECK(cpb_cnt_minus1 > 31);
    hrd->cpb_cnt_minus1 = (int32_t)cpb_cnt_minus1;
    hrd->bit_rate_scale = (int32_t)bs_read_u(b, 4);
    hrd->cpb_size_scale = (int32_t)bs_read_u(b, 4);
    for (uint32_t i = 0; i <= cpb_cnt_minus1; i++) {
        hrd->bit_rate_value_minus1[i] = (int32_t)bs_read_ue(b);
        hrd->cpb_size_value_minus1[i] = (int32_t)bs_read_ue(b);
        hrd->cbr_flag[i] = (int32_t)bs_read_u1(b);
        /* Checked on each pass so that a truncated buffer stops the loop at the first pass that
           runs past the data. */
        NS_CHECK(bs_overrun(b));
    }
    hrd->initial_cpb_removal_delay_length_minus1 = (int32_t)bs_read_u(b, 5);
    hrd->cpb_removal_delay_length_minus1 = (int32_t)bs_read_u(b, 5);
    hrd->dpb_output_delay_length_minus1 = (int32_t)bs_read_u(b, 5);
    hrd->time_offset_length = (int32_t)bs_read_u(b, 5);
    return 0;
}

/* Reads the VUI fields into sps->vui in bitstream order. Each optional group is read only when its
   present flag is set, so the fields of absent groups keep what the record held before, which is
   zero after h264_parse_sps cleared it. */
int h264_parse_vui(h264_sps_t* sps, bitbuf_t* b) {
    h264_vui_t* vui = &sps->vui;
    vui->aspect_ratio_info_present_flag = (int32_t)bs_read_u1(b);
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = (int32_t)bs_read_u8(b);
        /* The two 16-bit sample aspect fields follow only for idc 255; any other idc carries no
           extra bits here. */
        if (vui->aspect_ratio_idc == 255) { /* Extended_SAR */
            vui->sar_width = (int32_t)bs_read_u(b, 16);
            vui->sar_height = (int32_t)bs_read_u(b, 16);
        }
    }
    vui->overscan_info_present_flag = (int32_t)bs_read_u1(b);
    if (vui->overscan_info_present_flag) vui->overscan_appropriate_flag = (int32_t)bs_read_u1(b);
    vui->video_signal_type_present_flag = (int32_t)bs_read_u1(b);
    if (vui->video_signal_type_present_flag) {
        vui->video_format = (int32_t)bs_read_u(b, 3);
        vui->video_full_range_flag = (int32_t)bs_read_u1(b);
        vui->colour_description_present_flag = (int32_t)bs_read_u1(b);
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = (int32_t)bs_read_u8(b);
            vui->transfer_characteristics = (int32_t)bs_read_u8(b);
            vui->matrix_coefficients = (int32_t)bs_read_u8(b);
        }
    }
    vui->chroma_loc_info_present_flag = (int32_t)bs_read_u1(b);
    if (vui->chroma_loc_info_present_flag) {
        vui->chroma_sample_loc_type_top_field = (int32_t)bs_read_ue(b);
        vui->chroma_sample_loc_type_bottom_field = (int32_t)bs_read_ue(b);
    }
    vui->timing_info_present_flag = (int32_t)bs_read_u1(b);
    if (vui->timing_info_present_flag) {
        vui->num_units_in_tick = (int32_t)bs_read_u(b, 32);
        vui->time_scale = (int32_t)bs_read_u(b, 32);
        vui->fixed_frame_rate_flag = (int32_t)bs_read_u1(b);
    }
    vui->nal_hrd_parameters_present_flag = (int32_t)bs_read_u1(b);
    /* The NAL and VCL HRD sets are both parsed into the single sps->hrd record, so when both flags
       are set the second read replaces the first. The writer emits that one record for each flag
       that is set. */
    if (vui->nal_hrd_parameters_present_flag) NS_CHECK(h264_parse_hrd(&sps->hrd, b) < 0);
    vui->vcl_hrd_parameters_present_flag = (int32_t)bs_read_u1(b);
    if (vui->vcl_hrd_parameters_present_flag) NS_CHECK(h264_parse_hrd(&sps->hrd, b) < 0);
    /* low_delay_hrd_flag is present only when at least one HRD set was present. */
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag) {
        vui->low_delay_hrd_flag = (int32_t)bs_read_u1(b);
    }
    vui->pic_struct_present_flag = (int32_t)bs_read_u1(b);
    vui->bitstream_restriction_flag = (int32_t)bs_read_u1(b);
    if (vui->bitstream_restriction_flag) {
        vui->motion_vectors_over_pic_boundaries_flag = (int32_t)bs_read_u1(b);
        vui->max_bytes_per_pic_denom = (int32_t)bs_read_ue(b);
        vui->max_bits_per_mb_denom = (int32_t)bs_read_ue(b);
        vui->log2_max_mv_length_horizontal = (int32_t)bs_read_ue(b);
        vui->log2_max_mv_length_vertical = (int32_t)bs_read_ue(b);
        vui->max_num_reorder_frames = (int32_t)bs_read_ue(b);
        vui->max_dec_frame_buffering = (int32_t)bs_read_ue(b);
    }
    return 0;
}

/* Picture dimensions beyond this many macroblocks minus one are refused: no
 * level allows them, and larger values would overflow the derived sizes. */
#define H264_MAX_DIM_MBS 0xFFFF

/* Parses one SPS into *sps. The leading fixed fields are read into locals before the memset, so an
   id outside 0..31 is refused without touching *sps. Profiles that are not high profiles get
   chroma_format_idc 1 and flat scaling lists of 16, and every field that is not read stays zero. */
int h264_parse_sps(h264_sps_t* sps, bitbuf_t* b) {
    int32_t profile_idc = (int32_t)bs_read_u8(b);
    int32_t flags[6];
    for (int i = 0; i < 6; i++) flags[i] = (int32_t)bs_read_u1(b);
    int32_t reserved_zero_2bits = (int32_t)bs_read_u(b, 2);
    int32_t level_idc = (int32_t)bs_read_u8(b);
    uint32_t sps_id = bs_read_ue(b);
    NS_CHECK(sps_id > 31);

    memset(sps, 0, sizeof(*sps));
    sps->chroma_format_idc = 1;
    memset(sps->ScalingList4x4, 16, sizeof(sps->ScalingList4x4));
    memset(sps->ScalingList8x8, 16, sizeof(sps->ScalingList8x8));
    sps->profile_idc = profile_idc;
    sps->constraint_set0_flag = flags[0];
    sps->constraint_set1_flag = flags[1];
    sps->constraint_set2_flag = flags[2];
    sps->constraint_set3_flag = flags[3];
    sps->constraint_set4_flag = flags[4];
    sps->constraint_set5_flag = flags[5];
    sps->reserved_zero_2bits = reserved_zero_2bits;
    sps->level_idc = level_idc;
    sps->seq_parameter_set_id = (int32_t)sps_id;

    if (is_high_profile(profile_idc)) {
        uint32_t chroma_format_idc = bs_read_ue(b);
        NS_CHECK(chroma_format_idc > 3);
        sps->chroma_format_idc = (int32_t)chroma_format_idc;
        /* separate_colour_plane_flag is coded only for chroma_format_idc 3; otherwise it stays 0
           from the memset. */
        if (chroma_format_idc == 3) sps->separate_colour_plane_flag = (int32_t)bs_read_u1(b);
        uint32_t depth_luma = bs_read_ue(b);
        uint32_t depth_chroma = bs_read_ue(b);
        /* Depths above 6, which is 14 bits once 8 is added, are refused. */
        NS_CHECK(depth_luma > 6 || depth_chroma > 6);
        sps->bit_depth_luma_minus8 = (int32_t)depth_luma;
        sps->bit_depth_chroma_minus8 = (int32_t)depth_chroma;
        sps->qpprime_y_zero_transform_bypass_flag = (int32_t)bs_read_u1(b);
        sps->seq_scaling_matrix_present_flag = (int32_t)bs_read_u1(b);
        if (sps->seq_scaling_matrix_present_flag) {
            /* Six 4x4 lists are always signalled, followed by two 8x8 lists, or six when
               chroma_format_idc is 3, giving 8 or 12 in total. A list whose flag is clear keeps
               the flat 16 from the memset. */
            int count = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < count; i++) {
                sps->seq_scaling_list_present_flag[i] = (int32_t)bs_read_u1(b);
                if (!sps->seq_scaling_list_present_flag[i]) continue;
                int use_default = 0;
                if (i < 6) {
                    /* The list index i also selects the default table. The 8x8 lists pass the full
                       index i, not i - 6, because h264_fill_default_list counts their indices from
                       6. */
                    h264_read_scaling_list(b, sps->ScalingList4x4[i], 16, &use_default);
                    if (use_default) h264_fill_default_list(sps->ScalingList4x4[i], 16, i);
                } else {
                    h264_read_scaling_list(b, sps->ScalingList8x8[i - 6], 64, &use_default);
                    if (use_default) h264_fill_default_list(sps->ScalingList8x8[i - 6], 64, i);
                }
                NS_CHECK(bs_overrun(b));
            }
        }
    }

    uint32_t log2_max_frame_num_minus4 = bs_read_ue(b);
    /* Caps frame_num at 16 bits (12 + 4). The slice-header writer later uses this width for
       frame_num. */
    NS_CHECK(log2_max_frame_num_minus4 > 12);
    sps->log2_max_frame_num_minus4 = (int32_t)log2_max_frame_num_minus4;
    uint32_t poc_type = bs_read_ue(b);
    NS_CHECK(poc_type > 2);
    sps->pic_order_cnt_type = (int32_t)poc_type;
    if (poc_type == 0) {
        uint32_t lsb = bs_read_ue(b);
        /* The same cap of 16 bits applies to the pic_order_cnt_lsb width used by the slice header. */
        NS_CHECK(lsb > 12);
        sps->log2_max_pic_order_cnt_lsb_minus4 = (int32_t)lsb;
    } else if (poc_type == 1) {
        sps->delta_pic_order_always_zero_flag = (int32_t)bs_read_u1(b);
        sps->offset_for_non_ref_pic = bs_read_se(b);
        sps->offset_for_top_to_bottom_field = bs_read_se(b);
        uint32_t cycle = bs_read_ue(b);
        /* Keeps the count within 0..255, so the loop below writes at most 255 entries of
           offset_for_ref_frame. */
        NS_CHECK(cycle > 255);
        sps->num_ref_frames_in_pic_order_cnt_cycle = (int32_t)cycle;
        for (uint32_t i = 0; i < cycle; i++) {
            sps->offset_for_ref_frame[i] = bs_read_se(b);
            NS_CHECK(bs_overrun(b));
        }
    }
    sps->max_num_ref_frames = (int32_t)bs_read_ue(b);
    sps->gaps_in_frame_num_value_allowed_flag = (int32_t)bs_read_u1(b);
    uint32_t width = bs_read_ue(b);
    uint32_t height = bs_read_ue(b);
    NS_CHECK(width > H264_MAX_DIM_MBS || height > H264_MAX_DIM_MBS);
    sps->pic_width_in_mbs_minus1 = (int32_t)width;
    sps->pic_height_in_map_units_minus1 = (int32_t)height;
    sps->frame_mbs_only_flag = (int32_t)bs_read_u1(b);
    if (!sps->frame_mbs_only_flag) sps->mb_adaptive_frame_field_flag = (int32_t)bs_read_u1(b);
    sps->direct_8x8_inference_flag = (int32_t)bs_read_u1(b);
    sps->frame_cropping_flag = (int32_t)bs_read_u1(b);
    if (sps->frame_cropping_flag) {
        sps->frame_crop_left_offset = (int32_t)bs_read_ue(b);
        sps->frame_crop_right_offset = (int32_t)bs_read_ue(b);
        sps->frame_crop_top_offset = (int32_t)bs_read_ue(b);
        sps->frame_crop_bottom_offset = (int32_t)bs_read_ue(b);
    }
    sps->vui_parameters_present_flag = (int32_t)bs_read_u1(b);
    if (sps->vui_parameters_present_flag) NS_CHECK(h264_parse_vui(sps, b) < 0);
    bs_skip_trailing(b);
    return 0;
}

/* Parses an SPS payload. On success it stores the SPS in sps_table under its own id and makes that
   entry the active SPS. */
int h264_read_seq_parameter_set_rbsp(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL) return -1;
    /* Parsed aside so that a bad or truncated SPS leaves the table entry as it was. */
    h264_sps_t scratch;
    /* An overrun that happened after the parser's last internal check still rejects the whole set
       here. */
    if (h264_parse_sps(&scratch, b) < 0 || bs_overrun(b)) return -1;
    /* The parser limits the id to 0..31 before it is used as this index. */
    h264_sps_t* entry = &h->sps_table[scratch.seq_parameter_set_id];
    *entry = scratch;
    h->active_sps = entry;
    return 0;
}

int h264_read_vui_parameters(h264_stream_t* h, bitbuf_t* b) {
    /* Re-reads the VUI directly into the active SPS table entry rather than into a scratch copy,
       so a failure partway leaves that entry partly updated. The call returns -1 when there is no
       active SPS. */
    if (h == NULL || b == NULL || h->active_sps == NULL) return -1;
    return h264_parse_vui(h->active_sps, b);
}

int h264_read_hrd_parameters(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL || h->active_sps == NULL) return -1;
    return h264_parse_hrd(&h->active_sps->hrd, b);
}
