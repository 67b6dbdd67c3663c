/* H.264 writers: each writes exactly what its reader reads. Records come from
 * callers, so every count that sizes a loop or a field width is checked
 * before use and a record the syntax cannot express makes the writer fail. */
#include <stdlib.h>

#include "internal.h"

/* Slice kinds are slice_type % 5. Values 5..9 name the same kinds, so every test below reduces
   slice_type first. */
enum { SLICE_P = 0, SLICE_B = 1, SLICE_I = 2, SLICE_SP = 3, SLICE_SI = 4 };

/* u(n) of a record field whose width comes from another record field. */
static int write_u_checked(bitbuf_t* b, int n, int32_t v) {
    /* Example: log2_max_frame_num_minus4 = 12 gives n = 16. A record value of 40 or -1 puts n
       outside 0..32, and the write is refused before any bit is emitted. */
    if (n < 0 || n > 32) return -1;
    bs_write_u(b, n, (uint32_t)v);
    return 0;
}

/* Encodes the list as signed deltas starting from 8, each entry relative to the previous one.
   Example: entries 16, 16, 20 give deltas 8, 0, 4. When the flag asks for the default, the first
   delta is -8, so the reader's first scale becomes 0 and it stops. */
int h264_write_scaling_list(bitbuf_t* b, uint8_t* scalingList, int sizeOfScalingList,
                            int* useDefaultScalingMatrixFlag) {
    if (b == NULL || scalingList == NULL || sizeOfScalingList < 0 || sizeOfScalingList > 64) return -1;
    int use_default = useDefaultScalingMatrixFlag ? *useDefaultScalingMatrixFlag : 0;
    int last_scale = 8;
    int next_scale = 8;
    for (int j = 0; j < sizeOfScalingList; j++) {
        if (next_scale != 0) {
            /* The delta is not wrapped: going from 8 to 200 writes 192, and from 200 to 8 writes
               -192. Both lie within -255..255, and the reader's modulo 256 still recovers the
               entry. */
            int16_t delta = (int16_t)(use_default ? -last_scale : scalingList[j] - last_scale);
            bs_write_se(b, delta);
            /* After a zero scale nothing more is written; the loop goes on walking the list only
               to keep last_scale current. */
            next_scale = use_default ? 0 : scalingList[j];
        }
        last_scale = scalingList[j];
    }
    return 0;
}

/* Writes sps->hrd. The count is bounded to 0..31 before it drives the per-CPB loop, the same limit
   the reader uses. */
int h264_write_hrd_parameters(h264_sps_t* sps, bitbuf_t* b) {
    if (sps == NULL || b == NULL) return -1;
    const h264_hrd_t* hrd = &sps->hrd;
    if (hrd->cpb_cnt_minus1 < 0 || hrd->cpb_cnt_minus1 > 31) return -1;
    bs_write_ue(b, (uint32_t)hrd->cpb_cnt_minus1);
    bs_write_u(b, 4, (uint32_t)hrd->bit_rate_scale);
    bs_write_u(b, 4, (uint32_t)hrd->cpb_size_scale);
    for (int i = 0; i <= hrd->cpb_cnt_minus1; i++) {
        bs_write_ue(b, (uint32_t)hrd->bit_rate_value_minus1[i]);
        bs_write_ue(b, (uint32_t)hrd->cpb_size_value_minus1[i]);
        bs_write_u1(b, (uint32_t)hrd->cbr_flag[i]);
    }
    bs_write_u(b, 5, (uint32_t)hrd->initial_cpb_removal_delay_length_minus1);
    bs_write_u(b, 5, (uint32_t)hrd->cpb_removal_delay_length_minus1);
    bs_write_u(b, 5, (uint32_t)hrd->dpb_output_delay_length_minus1);
    bs_write_u(b, 5, (uint32_t)hrd->time_offset_length);
    return 0;
}

int h264_write_vui_parameters(h264_sps_t* sps, bitbuf_t* b) {
    if (sps == NULL || b == NULL) return -1;
    const h264_vui_t* vui = &sps->vui;
    bs_write_u1(b, (uint32_t)vui->aspect_ratio_info_present_flag);
    if (vui->aspect_ratio_info_present_flag) {
        bs_write_u(b, 8, (uint32_t)vui->aspect_ratio_idc);
        /* Only the low 8 bits are tested, which is the part a u(8) field can carry, so the SAR
           fields follow whenever the byte the reader sees is 255. */
        if ((vui->aspect_ratio_idc & 0xFF) == 255) {
            bs_write_u(b, 16, (uint32_t)vui->sar_width);
            bs_write_u(b, 16, (uint32_t)vui->sar_height);
        }
    }
    bs_write_u1(b, (uint32_t)vui->overscan_info_present_flag);
    if (vui->overscan_info_present_flag) bs_write_u1(b, (uint32_t)vui->overscan_appropriate_flag);
    bs_write_u1(b, (uint32_t)vui->video_signal_type_present_flag);
    if (vui->video_signal_type_present_flag) {
        bs_write_u(b, 3, (uint32_t)vui->video_format);
        bs_write_u1(b, (uint32_t)vui->video_full_range_flag);
        bs_write_u1(b, (uint32_t)vui->colour_description_present_flag);
        if (vui->colour_description_present_flag) {
            bs_write_u(b, 8, (uint32_t)vui->colour_primaries);
            bs_write_u(b, 8, (uint32_t)vui->transfer_characteristics);
            bs_write_u(b, 8, (uint32_t)vui->matrix_coefficients);
        }
    }
    bs_write_u1(b, (uint32_t)vui->chroma_loc_info_present_flag);
    if (vui->chroma_loc_info_present_flag) {
        bs_write_ue(b, (uint32_t)vui->chroma_sample_loc_type_top_field);
        bs_write_ue(b, (uint32_t)vui->chroma_sample_loc_type_bottom_field);
    }
    bs_write_u1(b, (uint32_t)vui->timing_info_present_flag);
    if (vui->timing_info_present_flag) {
        bs_write_u(b, 32, (uint32_t)vui->num_units_in_tick);
        bs_write_u(b, 32, (uint32_t)vui->time_scale);
        bs_write_u1(b, (uint32_t)vui->fixed_frame_rate_flag);
    }
    bs_write_u1(b, (uint32_t)vui->nal_hrd_parameters_present_flag);
    /* Both flags write the same sps->hrd record, just as the reader fills one record for both. */
    if (vui->nal_hrd_parameters_present_flag) NS_CHECK(h264_write_hrd_parameters(sps, b) < 0);
    bs_write_u1(b, (uint32_t)vui->vcl_hrd_parameters_present_flag);
    if (vui->vcl_hrd_parameters_present_flag) NS_CHECK(h264_write_hrd_parameters(sps, b) < 0);
    /* The flag is written only when at least one HRD set was written, which matches the reader. */
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag) {
        bs_write_u1(b, (uint32_t)vui->low_delay_hrd_flag);
    }
    bs_write_u1(b, (uint32_t)vui->pic_struct_present_flag);
    bs_write_u1(b, (uint32_t)vui->bitstream_restriction_flag);
    if (vui->bitstream_restriction_flag) {
        bs_write_u1(b, (uint32_t)vui->motion_vectors_over_pic_boundaries_flag);
        bs_write_ue(b, (uint32_t)vui->max_bytes_per_pic_denom);
        bs_write_ue(b, (uint32_t)vui->max_bits_per_mb_denom);
        bs_write_ue(b, (uint32_t)vui->log2_max_mv_length_horizontal);
        bs_write_ue(b, (uint32_t)vui->log2_max_mv_length_vertical);
        bs_write_ue(b, (uint32_t)vui->max_num_reorder_frames);
        bs_write_ue(b, (uint32_t)vui->max_dec_frame_buffering);
    }
    return 0;
}

/* Writes count present flags. For each flag that is set, it writes the 4x4 list when i is below 6,
   or else the 8x8 list at i - 6. The default flags are copied into an int because the list writer
   takes int* while the records hold int32_t. Always returns 0. */
static int write_lists(bitbuf_t* b, int count, int32_t* present, uint8_t (*l4)[16], int32_t* d4, uint8_t (*l8)[64],
                       int32_t* d8) {
    for (int i = 0; i < count; i++) {
        bs_write_u1(b, (uint32_t)present[i]);
        if (!present[i]) continue;
        if (i < 6) {
            int use_default = d4[i];
            h264_write_scaling_list(b, l4[i], 16, &use_default);
        } else {
            int use_default = d8[i - 6];
            h264_write_scaling_list(b, l8[i - 6], 64, &use_default);
        }
    }
    return 0;
}

/* Must list the same profiles as the reader in h264_sps.c, because membership decides whether the
   chroma, bit depth and scaling-matrix fields are in the bitstream at all. */
static int is_high_profile(int profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134:
            return 1;
        default:
            return 0;
    }
}

int h264_write_seq_parameter_set_rbsp(h264_sps_t* sps, bitbuf_t* b) {
    if (sps == NULL || b == NULL) return -1;
    bs_write_u(b, 8, (uint32_t)sps->profile_idc);
    bs_write_u1(b, (uint32_t)sps->constraint_set0_flag);
    bs_write_u1(b, (uint32_t)sps->constraint_set1_flag);
    bs_write_u1(b, (uint32_t)sps->constraint_set2_flag);
    bs_write_u1(b, (uint32_t)sps->constraint_set3_flag);
    bs_write_u1(b, (uint32_t)sps->constraint_set4_flag);
    bs_write_u1(b, (uint32_t)sps->constraint_set5_flag);
    /* The two reserved bits are always written as 0, whatever reserved_zero_2bits holds. */
    bs_write_u(b, 2, 0);
    bs_write_u(b, 8, (uint32_t)sps->level_idc);
    bs_write_ue(b, (uint32_t)sps->seq_parameter_set_id);
    if (is_high_profile(sps->profile_idc)) {
        /* These fields are written only for the listed profiles. For the other profiles the reader
           sets chroma_format_idc to 1 itself. */
        bs_write_ue(b, (uint32_t)sps->chroma_format_idc);
        if (sps->chroma_format_idc == 3) bs_write_u1(b, (uint32_t)sps->separate_colour_plane_flag);
        bs_write_ue(b, (uint32_t)sps->bit_depth_luma_minus8);
        bs_write_ue(b, (uint32_t)sps->bit_depth_chroma_minus8);
        bs_write_u1(b, (uint32_t)sps->qpprime_y_zero_transform_bypass_flag);
        bs_write_u1(b, (uint32_t)sps->seq_scaling_matrix_present_flag);
        if (sps->seq_scaling_matrix_present_flag) {
            /* Writes 12 lists for chroma_format_idc 3 and 8 otherwise, the same count the reader
               uses. */
            write_lists(b, sps->chroma_format_idc == 3 ? 12 : 8, sps->seq_scaling_list_present_flag,
                        sps->ScalingList4x4, sps->UseDefaultScalingMatrix4x4Flag, sps->ScalingList8x8,
                        sps->UseDefaultScalingMatrix8x8Flag);
        }
    }
    bs_write_ue(b, (uint32_t)sps->log2_max_frame_num_minus4);
    bs_write_ue(b, (uint32_t)sps->pic_order_cnt_type);
    if (sps->pic_order_cnt_type == 0) {
        bs_write_ue(b, (uint32_t)sps->log2_max_pic_order_cnt_lsb_minus4);
    } else if (sps->pic_order_cnt_type == 1) {
        bs_write_u1(b, (uint32_t)sps->delta_pic_order_always_zero_flag);
        bs_write_se(b, sps->offset_for_non_ref_pic);
        bs_write_se(b, sps->offset_for_top_to_bottom_field);
        /* Values outside 0..256 are refused before the count sizes the loop over
           offset_for_ref_frame. */
        NS_CHECK(sps->num_ref_frames_in_pic_order_cnt_cycle < 0 || sps->num_ref_frames_in_pic_order_cnt_cycle > 256);
        bs_write_ue(b, (uint32_t)sps->num_ref_frames_in_pic_order_cnt_cycle);
        for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; i++) {
            bs_write_se(b, sps->offset_for_ref_frame[i]);
        }
    }
    bs_write_ue(b, (uint32_t)sps->max_num_ref_frames);
    bs_write_u1(b, (uint32_t)sps->gaps_in_frame_num_value_allowed_flag);
    bs_write_ue(b, (uint32_t)sps->pic_width_in_mbs_minus1);
    bs_write_ue(b, (uint32_t)sps->pic_height_in_map_units_minus1);
    bs_write_u1(b, (uint32_t)sps->frame_mbs_only_flag);
    if (!sps->frame_mbs_only_flag) bs_write_u1(b, (uint32_t)sps->mb_adaptive_frame_field_flag);
    bs_write_u1(b, (uint32_t)sps->direct_8x8_inference_flag);
    bs_write_u1(b, (uint32_t)sps->frame_cropping_flag);
    if (sps->frame_cropping_flag) {
        bs_write_ue(b, (uint32_t)sps->frame_crop_left_offset);
        bs_write_ue(b, (uint32_t)sps->frame_crop_right_offset);
        bs_write_ue(b, (uint32_t)sps->frame_crop_top_offset);
        bs_write_ue(b, (uint32_t)sps->frame_crop_bottom_offset);
    }
    bs_write_u1(b, (uint32_t)sps->vui_parameters_present_flag);
    if (sps->vui_parameters_present_flag) NS_CHECK(h264_write_vui_parameters(sps, b) < 0);
    bs_write_trailing(b);
    return 0;
}

/* The SPS is needed only for its chroma_format_idc, which sets how many 8x8 lists the optional PPS
   scaling matrix holds. */
int h264_write_pic_parameter_set_rbsp(h264_sps_t* sps, h264_pps_t* pps, bitbuf_t* b) {
    if (sps == NULL || pps == NULL || b == NULL) return -1;
    bs_write_ue(b, (uint32_t)pps->pic_parameter_set_id);
    bs_write_ue(b, (uint32_t)pps->seq_parameter_set_id);
    bs_write_u1(b, (uint32_t)pps->entropy_coding_mode_flag);
    bs_write_u1(b, (uint32_t)pps->bottom_field_pic_order_in_frame_present_flag);
    /* Allows at most 8 slice groups. n also bounds the run_length_minus1, top_left and
       bottom_right loops below. */
    NS_CHECK(pps->num_slice_groups_minus1 < 0 || pps->num_slice_groups_minus1 > 7);
    bs_write_ue(b, (uint32_t)pps->num_slice_groups_minus1);
    if (pps->num_slice_groups_minus1 > 0) {
        int n = pps->num_slice_groups_minus1;
        bs_write_ue(b, (uint32_t)pps->slice_group_map_type);
        /* Type 0 sends one run length per group (n + 1 of them). Type 2 sends a rectangle for
           every group but the last (n of them). Types 3..5 send a direction and a rate. Type 6
           sends a group id per map unit. Type 1 and any other value add nothing. */
        if (pps->slice_group_map_type == 0) {
            for (int i = 0; i <= n; i++) bs_write_ue(b, (uint32_t)pps->run_length_minus1[i]);
        } else if (pps->slice_group_map_type == 2) {
            for (int i = 0; i < n; i++) {
                bs_write_ue(b, (uint32_t)pps->top_left[i]);
                bs_write_ue(b, (uint32_t)pps->bottom_right[i]);
            }
        } else if (pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
            bs_write_u1(b, (uint32_t)pps->slice_group_change_direction_flag);
            bs_write_ue(b, (uint32_t)pps->slice_group_change_rate_minus1);
        } else if (pps->slice_group_map_type == 6) {
            NS_CHECK(pps->pic_size_in_map_units_minus1 < 0 || pps->pic_size_in_map_units_minus1 > 255);
            bs_write_ue(b, (uint32_t)pps->pic_size_in_map_units_minus1);
            /* Each id takes ceil(log2(n + 1)) bits: 3 groups (n = 2) take 2 bits, 2 groups take 1
               bit and 8 groups take 3 bits. */
            int bits = ceil_log2_u64((uint64_t)n + 1);
            for (int i = 0; i <= pps->pic_size_in_map_units_minus1; i++) {
                bs_write_u(b, bits, (uint32_t)pps->slice_group_id[i]);
            }
        }
    }
    bs_write_ue(b, (uint32_t)pps->num_ref_idx_l0_default_active_minus1);
    bs_write_ue(b, (uint32_t)pps->num_ref_idx_l1_default_active_minus1);
    bs_write_u1(b, (uint32_t)pps->weighted_pred_flag);
    bs_write_u(b, 2, (uint32_t)pps->weighted_bipred_idc);
    bs_write_se(b, pps->pic_init_qp_minus26);
    bs_write_se(b, pps->pic_init_qs_minus26);
    bs_write_se(b, pps->chroma_qp_index_offset);
    bs_write_u1(b, (uint32_t)pps->deblocking_filter_control_present_flag);
    bs_write_u1(b, (uint32_t)pps->constrained_intra_pred_flag);
    bs_write_u1(b, (uint32_t)pps->redundant_pic_cnt_present_flag);
    /* The fields from transform_8x8_mode_flag onward are optional, and this record flag says
       whether they are present. */
    if (pps->more_rbsp_data_present) {
        bs_write_u1(b, (uint32_t)pps->transform_8x8_mode_flag);
        bs_write_u1(b, (uint32_t)pps->pic_scaling_matrix_present_flag);
        if (pps->pic_scaling_matrix_present_flag) {
            /* Six 4x4 lists, plus 8x8 lists only when the 8x8 transform flag is set: 6 of them for
               chroma_format_idc 3 and 2 otherwise. Example: chroma_format_idc 1 with the flag set
               gives 8; without the flag it gives 6. */
            int count = 6 + (sps->chroma_format_idc == 3 ? 6 : 2) * (pps->transform_8x8_mode_flag ? 1 : 0);
            write_lists(b, count, pps->pic_scaling_list_present_flag, pps->ScalingList4x4,
                        pps->UseDefaultScalingMatrix4x4Flag, pps->ScalingList8x8, pps->UseDefaultScalingMatrix8x8Flag);
        }
        bs_write_se(b, pps->second_chroma_qp_index_offset);
    }
    bs_write_trailing(b);
    return 0;
}

int h264_write_access_unit_delimiter_rbsp(h264_aud_t* aud, bitbuf_t* b) {
    if (aud == NULL || b == NULL) return -1;
    /* The AUD payload is only the 3-bit primary_pic_type. */
    bs_write_u(b, 3, (uint32_t)aud->primary_pic_type);
    bs_write_trailing(b);
    return 0;
}

/* The parameter sets a slice header record names, without touching the
 * stream's active pointers. */
static int named_sets(h264_stream_t* h, h264_pps_t** pps, h264_sps_t** sps) {
    /* The slice header's pps id must be 0..255 and that PPS's sps id 0..31. The pointers index the
       tables directly, so a slice can be written against sets other than the active ones. */
    if (h == NULL || h->slice_header == NULL) return -1;
    int pps_id = h->slice_header->pic_parameter_set_id;
    if (pps_id < 0 || pps_id > 255) return -1;
    *pps = &h->pps_table[pps_id];
    int sps_id = (*pps)->seq_parameter_set_id;
    if (sps_id < 0 || sps_id > 31) return -1;
    *sps = &h->sps_table[sps_id];
    return 0;
}

/* Writes entries up to and including the one whose idc is 3, which ends the list. Idc 0 and 1
   carry a pic num difference and idc 2 a long-term pic num. At most 64 entries are written. */
static int write_reorder_list(bitbuf_t* b, const h264_reorder_list_t* list) {
    for (int n = 0; n < 64; n++) {
        int idc = list->reordering_of_pic_nums_idc[n];
        bs_write_ue(b, (uint32_t)idc);
        if (idc == 0 || idc == 1) bs_write_ue(b, (uint32_t)list->abs_diff_pic_num_minus1[n]);
        else if (idc == 2) bs_write_ue(b, (uint32_t)list->long_term_pic_num[n]);
        if (idc == 3) break;
    }
    return 0;
}

int h264_write_ref_pic_list_reordering(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL || h->slice_header == NULL) return -1;
    const h264_slice_header_t* sh = h->slice_header;
    /* The double modulo keeps negative record values within 0..4: -3 % 5 is -3, and adding 5 gives
       2, which reads as I. */
    int kind = ((sh->slice_type % 5) + 5) % 5;
    /* List 0 exists for P, SP and B slices; list 1 exists only for B. */
    if (kind != SLICE_I && kind != SLICE_SI) {
        bs_write_u1(b, (uint32_t)sh->reorder.ref_pic_list_reordering_flag_l0);
        if (sh->reorder.ref_pic_list_reordering_flag_l0) write_reorder_list(b, &sh->reorder.reorder_l0);
    }
    if (kind == SLICE_B) {
        bs_write_u1(b, (uint32_t)sh->reorder.ref_pic_list_reordering_flag_l1);
        if (sh->reorder.ref_pic_list_reordering_flag_l1) write_reorder_list(b, &sh->reorder.reorder_l1);
    }
    return 0;
}

/* Picks the slice's own count when the override flag is set and the PPS default otherwise, for
   list 0 or list 1. Any value outside 0..31 comes back as -1, which the callers refuse. */
static int active_minus1(const h264_slice_header_t* sh, const h264_pps_t* pps, int list) {
    int v;
    if (sh->num_ref_idx_active_override_flag) {
        v = list ? sh->num_ref_idx_l1_active_minus1 : sh->num_ref_idx_l0_active_minus1;
    } else {
        v = list ? pps->num_ref_idx_l1_default_active_minus1 : pps->num_ref_idx_l0_default_active_minus1;
    }
    return (v < 0 || v > 31) ? -1 : v;
}

int h264_write_pred_weight_table(h264_stream_t* h, bitbuf_t* b) {
    h264_pps_t* pps;
    h264_sps_t* sps;
    if (b == NULL || named_sets(h, &pps, &sps) < 0) return -1;
    const h264_slice_header_t* sh = h->slice_header;
    const h264_weights_t* w = &sh->weights;
    /* Chroma weights are present unless chroma_format_idc is 0. */
    int chroma = sps->chroma_format_idc != 0;
    int n0 = active_minus1(sh, pps, 0);
    int n1 = active_minus1(sh, pps, 1);
    /* Both counts are checked here, before any bit is written, whichever lists the slice uses. */
    NS_CHECK(n0 < 0 || n1 < 0);
    bs_write_ue(b, (uint32_t)w->luma_log2_weight_denom);
    if (chroma) bs_write_ue(b, (uint32_t)w->chroma_log2_weight_denom);
    /* Each entry writes a luma flag, followed by a weight and an offset when the flag is set. With
       chroma it then writes a chroma flag and, when that is set, two weight-offset pairs. n0 = 2
       writes three entries. */
    for (int i = 0; i <= n0; i++) {
        bs_write_u1(b, (uint32_t)w->luma_weight_l0_flag[i]);
        if (w->luma_weight_l0_flag[i]) {
            bs_write_se(b, w->luma_weight_l0[i]);
            bs_write_se(b, w->luma_offset_l0[i]);
        }
        if (chroma) {
            bs_write_u1(b, (uint32_t)w->chroma_weight_l0_flag[i]);
            if (w->chroma_weight_l0_flag[i]) {
                for (int j = 0; j < 2; j++) {
                    bs_write_se(b, w->chroma_weight_l0[i][j]);
                    bs_write_se(b, w->chroma_offset_l0[i][j]);
                }
            }
        }
    }
    if (((sh->slice_type % 5) + 5) % 5 == SLICE_B) {
        for (int i = 0; i <= n1; i++) {
            bs_write_u1(b, (uint32_t)w->luma_weight_l1_flag[i]);
            if (w->luma_weight_l1_flag[i]) {
                bs_write_se(b, w->luma_weight_l1[i]);
                bs_write_se(b, w->luma_offset_l1[i]);
            }
            if (chroma) {
                bs_write_u1(b, (uint32_t)w->chroma_weight_l1_flag[i]);
                if (w->chroma_weight_l1_flag[i]) {
                    for (int j = 0; j < 2; j++) {
                        bs_write_se(b, w->chroma_weight_l1[i][j]);
                        bs_write_se(b, w->chroma_offset_l1[i][j]);
                    }
                }
            }
        }
    }
    return 0;
}

/* IDR slices (nal_unit_type 5) carry only the two flags. Other slices write the adaptive flag and,
   when it is set, a list of operations ended by op 0. Without a NAL record the type counts as 0,
   so the non-IDR path is taken. */
int h264_write_dec_ref_pic_marking(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL || h->slice_header == NULL) return -1;
    const h264_marking_t* m = &h->slice_header->marking;
    int nal_unit_type = h->nal ? h->nal->nal_unit_type : 0;
    if (nal_unit_type == 5) {
        bs_write_u1(b, (uint32_t)m->no_output_of_prior_pics_flag);
        bs_write_u1(b, (uint32_t)m->long_term_reference_flag);
        return 0;
    }
    bs_write_u1(b, (uint32_t)m->adaptive_ref_pic_marking_mode_flag);
    if (!m->adaptive_ref_pic_marking_mode_flag) return 0;
    for (int n = 0; n < 64; n++) {
        int op = m->memory_management_control_operation[n];
        bs_write_ue(b, (uint32_t)op);
        /* Op 3 carries two values, a pic num difference and a long-term frame index, while op 5
           and op 0 carry none. At most 64 ops are written. */
        if (op == 1 || op == 3) bs_write_ue(b, (uint32_t)m->difference_of_pic_nums_minus1[n]);
        if (op == 2) bs_write_ue(b, (uint32_t)m->long_term_pic_num[n]);
        if (op == 3 || op == 6) bs_write_ue(b, (uint32_t)m->long_term_frame_idx[n]);
        if (op == 4) bs_write_ue(b, (uint32_t)m->max_long_term_frame_idx_plus1[n]);
        if (op == 0) break;
    }
    return 0;
}

/* Writes the header fields in reader order. Field widths and presence come from the PPS and SPS
   named by the slice header. nal_unit_type and nal_ref_idc come from the stream's NAL record and
   are taken as 0 when there is none. */
int h264_write_slice_header(h264_stream_t* h, bitbuf_t* b) {
    h264_pps_t* pps;
    h264_sps_t* sps;
    if (b == NULL || named_sets(h, &pps, &sps) < 0) return -1;
    const h264_slice_header_t* sh = h->slice_header;
    int nal_unit_type = h->nal ? h->nal->nal_unit_type : 0;
    int nal_ref_idc = h->nal ? h->nal->nal_ref_idc : 0;

    bs_write_ue(b, (uint32_t)sh->first_mb_in_slice);
    bs_write_ue(b, (uint32_t)sh->slice_type);
    bs_write_ue(b, (uint32_t)sh->pic_parameter_set_id);
    if (sps->separate_colour_plane_flag) bs_write_u(b, 2, (uint32_t)sh->colour_plane_id);
    /* frame_num takes log2_max_frame_num_minus4 + 4 bits; for example, a value of 4 gives 8 bits. */
    NS_CHECK(write_u_checked(b, sps->log2_max_frame_num_minus4 + 4, sh->frame_num) < 0);
    if (!sps->frame_mbs_only_flag) {
        bs_write_u1(b, (uint32_t)sh->field_pic_flag);
        if (sh->field_pic_flag) bs_write_u1(b, (uint32_t)sh->bottom_field_flag);
    }
    /* idr_pic_id is present only in IDR slices. */
    if (nal_unit_type == 5) bs_write_ue(b, (uint32_t)sh->idr_pic_id);
    if (sps->pic_order_cnt_type == 0) {
        NS_CHECK(write_u_checked(b, sps->log2_max_pic_order_cnt_lsb_minus4 + 4, sh->pic_order_cnt_lsb) < 0);
        /* The bottom delta follows only for frame pictures, and only when the PPS enables it. */
        if (pps->bottom_field_pic_order_in_frame_present_flag && !sh->field_pic_flag) {
            bs_write_se(b, sh->delta_pic_order_cnt_bottom);
        }
    }
    if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        bs_write_se(b, sh->delta_pic_order_cnt[0]);
        if (pps->bottom_field_pic_order_in_frame_present_flag && !sh->field_pic_flag) {
            bs_write_se(b, sh->delta_pic_order_cnt[1]);
        }
    }
    if (pps->redundant_pic_cnt_present_flag) bs_write_ue(b, (uint32_t)sh->redundant_pic_cnt);
    int kind = ((sh->slice_type % 5) + 5) % 5;
    if (kind == SLICE_B) bs_write_u1(b, (uint32_t)sh->direct_spatial_mv_pred_flag);
    if (kind == SLICE_P || kind == SLICE_SP || kind == SLICE_B) {
        bs_write_u1(b, (uint32_t)sh->num_ref_idx_active_override_flag);
        if (sh->num_ref_idx_active_override_flag) {
            bs_write_ue(b, (uint32_t)sh->num_ref_idx_l0_active_minus1);
            if (kind == SLICE_B) bs_write_ue(b, (uint32_t)sh->num_ref_idx_l1_active_minus1);
        }
    }
    /* The remaining sections are written in the order the reader reads them: reordering, weights,
       marking, CABAC init, then the QP fields. */
    NS_CHECK(h264_write_ref_pic_list_reordering(h, b) < 0);
    /* Weights are written for P and SP slices when weighted_pred_flag is set, and for B slices
       only when weighted_bipred_idc is 1. Idc 0 and 2 write no table. */
    if ((pps->weighted_pred_flag && (kind == SLICE_P || kind == SLICE_SP)) ||
        (pps->weighted_bipred_idc == 1 && kind == SLICE_B)) {
        NS_CHECK(h264_write_pred_weight_table(h, b) < 0);
    }
    /* Marking appears only in slices with a nonzero nal_ref_idc. */
    if (nal_ref_idc != 0) NS_CHECK(h264_write_dec_ref_pic_marking(h, b) < 0);
    if (pps->entropy_coding_mode_flag && kind != SLICE_I && kind != SLICE_SI) {
        bs_write_ue(b, (uint32_t)sh->cabac_init_idc);
    }
    bs_write_se(b, sh->slice_qp_delta);
    if (kind == SLICE_SP || kind == SLICE_SI) {
        if (kind == SLICE_SP) bs_write_u1(b, (uint32_t)sh->sp_for_switch_flag);
        bs_write_se(b, sh->slice_qs_delta);
    }
    if (pps->deblocking_filter_control_present_flag) {
        bs_write_ue(b, (uint32_t)sh->disable_deblocking_filter_idc);
        /* Idc 1 omits both filter offsets. */
        if (sh->disable_deblocking_filter_idc != 1) {
            bs_write_se(b, sh->slice_alpha_c0_offset_div2);
            bs_write_se(b, sh->slice_beta_offset_div2);
        }
    }
    if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
        uint64_t size = ((uint64_t)(uint32_t)sps->pic_width_in_mbs_minus1 + 1) *
                        ((uint64_t)(uint32_t)sps->pic_height_in_map_units_minus1 + 1);
        uint64_t rate = (uint64_t)(uint32_t)pps->slice_group_change_rate_minus1 + 1;
        /* The width of slice_group_change_cycle is the smallest bits for which 2^bits * rate >=
           size + rate, that is ceil(log2(size / rate + 1)). Example: 11 x 9 = 99 map units at rate
           1 need 2^bits >= 100, which gives 7. The loop stops by 33, and write_u_checked refuses
           33. */
        int bits = 0;
        while (bits <= 32 && ((uint64_t)1 << bits) * rate < size + rate) bits++;
        NS_CHECK(write_u_checked(b, bits, sh->slice_group_change_cycle) < 0);
    }
    return 0;
}

int h264_write_rbsp_slice_trailing_bits(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    if (b == NULL) return -1;
    bs_write_trailing(b);
    return 0;
}

/* Writes the slice header. When slice data is present and the active PPS enables CABAC, it pads
   with one bits to a byte boundary. When there is no slice data, it ends the RBSP with trailing
   bits. No macroblock data is written. */
int h264_write_slice_layer_rbsp(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL) return -1;
    NS_CHECK(h264_write_slice_header(h, b) < 0);
    if (h->slice_data != NULL) {
        if (h->active_pps != NULL && h->active_pps->entropy_coding_mode_flag) {
            while (b->bits_left != 8) bs_write_u1(b, 1); /* cabac_alignment_one_bit */
        }
    } else {
        bs_write_trailing(b);
    }
    return 0;
}

int h264_write_rbsp_trailing_bits(bitbuf_t* b) {
    if (b == NULL) return -1;
    bs_write_trailing(b);
    return 0;
}

/* The loop stops at the buffer end, so it writes at most end - pos bytes of 0xFF before the
   trailing bits. */
int h264_write_filler_data_rbsp(bitbuf_t* b) {
    if (b == NULL) return -1;
    while (b->pos < b->end && bs_next_bits(b) == 0xFF) bs_write_u(b, 8, 0xFF);
    bs_write_trailing(b);
    return 0;
}

/* End of sequence, like end of stream below, has an empty RBSP, so nothing is written. */
int h264_write_end_of_seq_rbsp(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    (void)b;
    return 0;
}

int h264_write_end_of_stream_rbsp(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    (void)b;
    return 0;
}

/* Escapes the RBSP written by fill() behind the header byte. */
static int write_nal(uint8_t header, uint8_t* buf, int capacity, int (*fill)(void*, bitbuf_t*), void* ctx) {
    /* Puts the header at buf[0], lets fill() write the RBSP into scratch memory, then escapes it
       into buf through rbsp_to_nal and returns that call's result. */
    if (buf == NULL || capacity <= 0) return -1;
    buf[0] = header;
    /* The RBSP gets three quarters of the capacity, which leaves room for emulation-prevention
       bytes at no more than one per three RBSP bytes; a capacity of 100 gives 75. The 64-bit
       product keeps capacity * 3 from overflowing int. */
    size_t scratch_size = (size_t)((int64_t)capacity * 3 / 4);
    /* A zero size (capacity 1) still allocates one byte, but the cursor is given zero bytes. */
    uint8_t* scratch = calloc(scratch_size ? scratch_size : 1, 1);
    if (scratch == NULL) return -1;
    bitbuf_t cursor;
    bs_init(&cursor, scratch, scratch_size);
    int rc = fill(ctx, &cursor);
    /* An overrun means the RBSP did not fit in the scratch space. At this point nothing past the
       header has been written to buf. */
    if (rc < 0 || bs_overrun(&cursor)) {
        free(scratch);
        return -1;
    }
    int rbsp_size = (int)(cursor.pos - cursor.start);
    int end = capacity;
    int result = rbsp_to_nal(scratch, &rbsp_size, 1, buf, &end);
    free(scratch);
    return result;
}

/* Chooses the writer by nal_unit_type, taking parameter sets from the active pointers. Types 2..4
   and every other type write an empty RBSP and succeed. */
static int fill_stream(void* ctx, bitbuf_t* b) {
    h264_stream_t* h = ctx;
    switch (h->nal->nal_unit_type) {
        case 1: case 5: case 19:
            return h264_write_slice_layer_rbsp(h, b);
        case 7:
            return h264_write_seq_parameter_set_rbsp(h->active_sps, b);
        case 8:
            return h264_write_pic_parameter_set_rbsp(h->active_sps, h->active_pps, b);
        case 9:
            return h264_write_access_unit_delimiter_rbsp(h->aud, b);
        default:
            return 0;
    }
}

/* Builds the header byte from the NAL record, masking each field to its width. Example:
   forbidden_zero_bit 0, nal_ref_idc 3 and nal_unit_type 5 give 0x65. */
int h264_write_nal_unit(h264_stream_t* h, uint8_t* buf, int size) {
    if (h == NULL || h->nal == NULL) return -1;
    const h264_nal_t* nal = h->nal;
    uint8_t header =
        (uint8_t)(((nal->forbidden_zero_bit & 1) << 7) | ((nal->nal_ref_idc & 3) << 5) | (nal->nal_unit_type & 31));
    return write_nal(header, buf, size, fill_stream, h);
}

/* Carries the sets to fill_sps and fill_pps through write_nal's void pointer. */
typedef struct {
    h264_sps_t* sps;
    h264_pps_t* pps;
} sets_t;

static int fill_sps(void* ctx, bitbuf_t* b) { return h264_write_seq_parameter_set_rbsp(((sets_t*)ctx)->sps, b); }
static int fill_pps(void* ctx, bitbuf_t* b) {
    return h264_write_pic_parameter_set_rbsp(((sets_t*)ctx)->sps, ((sets_t*)ctx)->pps, b);
}

int h264_write_sps_nal_unit(h264_sps_t* sps, uint8_t* buf, int size) {
    sets_t sets = {sps, NULL};
    /* In the header layout used by h264_write_nal_unit, 0x67 is forbidden_zero_bit 0, nal_ref_idc
       3 and nal_unit_type 7. */
    return write_nal(0x67, buf, size, fill_sps, &sets);
}

int h264_write_pps_nal_unit(h264_sps_t* sps, h264_pps_t* pps, uint8_t* buf, int size) {
    sets_t sets = {sps, pps};
    /* 0x68 is the same header as 0x67 but with nal_unit_type 8. */
    return write_nal(0x68, buf, size, fill_pps, &sets);
}
