/* HEVC video, sequence and picture parameter set readers. */
#include <string.h>

#include "internal.h"
#include "tables.h"

/* Up-right diagonal scan position i of a blk x blk block, as a raster index. */
static int diag_to_raster(int blk, int i) {
    /* Walks the anti-diagonals d = x + y, each from its bottom-left end (largest y) to its
       top-right end, and counts the positions inside the block until the i-th is reached. For blk
       4, i 1 gives d 1, y 1, x 0, so raster 4; i 2 gives y 0, x 1, so raster 1. */
    int n = 0;
    for (int d = 0; d < 2 * blk - 1; d++) {
        for (int y = d; y >= 0; y--) {
            int x = d - y;
            if (x < blk && y < blk) {
                if (n == i) return y * blk + x;
                n++;
            }
        }
    }
    /* An index past the last position (i >= blk*blk) yields raster 0 rather than an error. */
    return 0;
}

/* Sets every matrix to the values used when no scaling data is coded, so that default or predicted
   references made later by read_scaling_list_data find defined values. */
void hevc_fill_default_scaling_list(hevc_scaling_t* sl) {
    memset(sl, 0, sizeof(*sl));
    /* The 4x4 lists (size_id 0) are flat: all 16 entries are 16. */
    for (int m = 0; m < 6; m++) memset(sl->ScalingList[0][m], 16, 16);
    for (int size_id = 1; size_id < 4; size_id++) {
        for (int m = 0; m < 6; m++) {
            /* Larger sizes each keep one 8x8 (64 entry) matrix; matrices 0 to 2 take the intra
               table and 3 to 5 the inter table. */
            memcpy(sl->ScalingList[size_id][m], m < 3 ? default_scaling_list_intra : default_scaling_list_inter, 64);
        }
    }
    /* Both DC arrays get 16 for all six matrices, including the 32x32 entries that the coded data
       never sets. */
    for (int m = 0; m < 6; m++) {
        sl->scaling_list_dc_coef_16x16[m] = 16;
        sl->scaling_list_dc_coef_32x32[m] = 16;
    }
}

/* scaling_list_data(): coefficients are coded in diagonal order and kept in
 * raster order. */
static int read_scaling_list_data(hevc_scaling_t* sl, bitbuf_t* b) {
    /* A failed NS_CHECK ends the read with earlier matrices already overwritten, which is why
       callers fill defaults first. */
    for (int size_id = 0; size_id < 4; size_id++) {
        /* Sizes 1 to 3 (8x8, 16x16, 32x32) are all coded as 8x8 matrices of 64 coefficients, and
           the two largest add a separate DC. */
        int blk = size_id == 0 ? 4 : 8;
        int coef_num = blk * blk;
        /* For 32x32 only matrices 0 and 3 are coded, so m steps by 3. */
        for (int m = 0; m < 6; m += (size_id == 3) ? 3 : 1) {
            uint8_t* list = sl->ScalingList[size_id][m];
            /* dc stays NULL for 4x4 and 8x8, which carry no DC value. */
            int32_t* dc = size_id == 2 ? &sl->scaling_list_dc_coef_16x16[m]
                          : size_id == 3 ? &sl->scaling_list_dc_coef_32x32[m]
                                         : NULL;
            uint32_t pred_mode_flag = bs_read_u1(b);
            if (!pred_mode_flag) {
                uint32_t delta = bs_read_ue(b);
                uint32_t step = size_id == 3 ? 3 : 1;
                /* The predicted matrix must be this one or an earlier one of the same size, so
                   delta may be at most m/step. For 32x32 with m 3, delta may be 0 or 1, and delta
                   1 picks ref 0. */
                NS_CHECK(delta > (uint32_t)m / step);
                /* delta 0 selects the default matrix, with a DC of 16. */
                if (delta == 0) {
                    if (size_id == 0) memset(list, 16, 16);
                    else memcpy(list, m < 3 ? default_scaling_list_intra : default_scaling_list_inter, 64);
                    if (dc) *dc = 16;
                } else {
                    /* ref counts back delta coded matrices, scaled by step so that for 32x32 it
                       lands on 0 or 3. */
                    int ref = m - (int)(delta * step);
                    /* coef_num bytes are copied: 16 for 4x4 and 64 otherwise. */
                    memcpy(list, sl->ScalingList[size_id][ref], (size_t)coef_num);
                    /* The DC comes from the reference as well, from the array that matches this
                       size. */
                    if (dc) *dc = size_id == 2 ? sl->scaling_list_dc_coef_16x16[ref] : sl->scaling_list_dc_coef_32x32[ref];
                }
            } else {
                /* Each coefficient is coded as a difference from the previous one. The chain
                   starts at 8, or at the DC value when one is present. */
                int next = 8;
                if (size_id > 1) {
                    int32_t dc_minus8 = bs_read_se(b);
                    /* Keeps the DC in 1..255, since dc_minus8 must lie in -7..247. */
                    NS_CHECK(dc_minus8 < -7 || dc_minus8 > 247);
                    next = dc_minus8 + 8;
                    *dc = next;
                }
                for (int i = 0; i < coef_num; i++) {
                    int32_t delta = bs_read_se(b);
                    NS_CHECK(delta < -128 || delta > 127);
                    /* Adding 256 before the modulo keeps the sum positive, because it is at least
                       -128, and wraps it into 0..255. For example, next 8 with delta -10 gives
                       254. */
                    next = (next + delta + 256) % 256;
                    /* The i-th coded value goes to its diagonal position, so the list ends up in
                       raster order. */
                    list[diag_to_raster(blk, i)] = (uint8_t)next;
                }
            }
            /* Overrun is checked once per matrix, after all of its reads. */
            NS_CHECK(bs_overrun(b));
        }
    }
    return 0;
}

int hevc_read_st_ref_pic_set(hevc_st_rps_t* rps, bitbuf_t* b, int idx, int num_sets, uint8_t* num_delta_pocs,
                             uint8_t* num_used_curr) {
    /* The start position is kept so that rps_bits can report how many bits this set took. */
    uint64_t start_bits = bs_bits_consumed(b);
    rps->inter_ref_pic_set_prediction_flag = 0;
    /* Set 0 cannot be predicted, so its flag is not coded and stays 0. */
    if (idx != 0) rps->inter_ref_pic_set_prediction_flag = (int32_t)bs_read_u1(b);
    int count = 0;
    int used = 0;
    if (rps->inter_ref_pic_set_prediction_flag) {
        uint32_t delta_idx_minus1 = 0;
        /* delta_idx_minus1 is coded only for the set at index num_sets, the set coded in a slice
           header. Sets inside the SPS always predict from the set just before them. */
        if (idx == num_sets) {
            delta_idx_minus1 = bs_read_ue(b);
            NS_CHECK(delta_idx_minus1 >= (uint32_t)idx);
        }
        rps->delta_idx_minus1 = (int32_t)delta_idx_minus1;
        /* The check above keeps ref in 0..idx-1. */
        int ref = idx - ((int)delta_idx_minus1 + 1);
        rps->delta_rps_sign = (int32_t)bs_read_u1(b);
        uint32_t abs_delta = bs_read_ue(b);
        NS_CHECK(abs_delta > 32767);
        rps->abs_delta_rps_minus1 = (int32_t)abs_delta;
        /* With no count table, the size of the reference comes from num_negative_pics and
           num_positive_pics. These are the values left in *rps by the last explicit set read into
           it. */
        int ref_count = num_delta_pocs ? num_delta_pocs[ref] : rps->num_negative_pics + rps->num_positive_pics;
        NS_CHECK(ref_count < 0 || ref_count > 16);
        /* Runs ref_count + 1 times: one flag pair for each picture of the reference set, plus one
           for the reference picture itself. */
        for (int j = 0; j <= ref_count; j++) {
            uint32_t used_by_curr = bs_read_u1(b);
            /* use_delta_flag is inferred as 1 when used_by_curr_pic_flag is set. */
            uint32_t use_delta = 1;
            if (!used_by_curr) use_delta = bs_read_u1(b);
            /* A set refers to at most 16 pictures; the 17th flag pair (the
             * reference set's own picture) is counted but has no slot. */
            if (j < 16) {
                rps->used_by_curr_pic_flag[j] = (int32_t)used_by_curr;
                rps->use_delta_flag[j] = (int32_t)use_delta;
            }
            /* A picture enters the new set when either flag is set, so count is the size of the
               new set and used is how many of them the current picture uses. */
            if (used_by_curr || use_delta) count++;
            if (used_by_curr) used++;
        }
        /* A predicted set may hold at most 16 pictures, although up to 17 flag pairs are read. */
        NS_CHECK(count > 16);
    } else {
        uint32_t neg = bs_read_ue(b);
        uint32_t pos = bs_read_ue(b);
        /* Each list and their sum are at most 16, which also bounds the two loops below. */
        NS_CHECK(neg > 16 || pos > 16 || neg + pos > 16);
        rps->num_negative_pics = (int32_t)neg;
        rps->num_positive_pics = (int32_t)pos;
        for (uint32_t i = 0; i < neg; i++) {
            rps->delta_poc_s0_minus1[i] = (int32_t)bs_read_ue(b);
            rps->used_by_curr_pic_s0_flag[i] = (int32_t)bs_read_u1(b);
            used += rps->used_by_curr_pic_s0_flag[i];
        }
        for (uint32_t i = 0; i < pos; i++) {
            rps->delta_poc_s1_minus1[i] = (int32_t)bs_read_ue(b);
            rps->used_by_curr_pic_s1_flag[i] = (int32_t)bs_read_u1(b);
            used += rps->used_by_curr_pic_s1_flag[i];
        }
        count = (int)(neg + pos);
    }
    /* Counts are saved per index so that a later predicted set can take its ref_count from the
       table. */
    if (num_delta_pocs) num_delta_pocs[idx] = (uint8_t)count;
    if (num_used_curr) num_used_curr[idx] = (uint8_t)used;
    rps->rps_bits = (int32_t)(bs_bits_consumed(b) - start_bits);
    return 0;
}

/* sub_layer_hrd_parameters(): nothing of it is kept. */
static int skip_sub_layer_hrd(bitbuf_t* b, uint32_t cpb_cnt_minus1, int sub_pic) {
    /* Reads one entry per CPB, cpb_cnt_minus1 + 1 in all. The two DU fields are present only with
       sub-picture parameters. */
    for (uint32_t k = 0; k <= cpb_cnt_minus1; k++) {
        (void)bs_read_ue(b); /* bit_rate_value_minus1 */
        (void)bs_read_ue(b); /* cpb_size_value_minus1 */
        if (sub_pic) {
            (void)bs_read_ue(b); /* cpb_size_du_value_minus1 */
            (void)bs_read_ue(b); /* bit_rate_du_value_minus1 */
        }
        (void)bs_read_u1(b); /* cbr_flag */
        /* Stops at the first CPB whose reads run past the data. */
        NS_CHECK(bs_overrun(b));
    }
    return 0;
}

/* hrd_parameters(1, max_sub_layers_minus1): read so that the fields after it
 * are found; the record keeps none of it. */
static int skip_hrd_parameters(bitbuf_t* b, int max_sub_layers_minus1) {
    /* nal and vcl select which of the two per-sub-layer CPB blocks follow. */
    uint32_t nal = bs_read_u1(b);
    uint32_t vcl = bs_read_u1(b);
    uint32_t sub_pic = 0;
    /* The shared header is coded only when at least one block is present; otherwise sub_pic stays
       0. */
    if (nal || vcl) {
        sub_pic = bs_read_u1(b);
        if (sub_pic) {
            (void)bs_read_u(b, 8); /* tick_divisor_minus2 */
            (void)bs_read_u(b, 5); /* du_cpb_removal_delay_increment_length_minus1 */
            (void)bs_read_u1(b);   /* sub_pic_cpb_params_in_pic_timing_sei_flag */
            (void)bs_read_u(b, 5); /* dpb_output_delay_du_length_minus1 */
        }
        (void)bs_read_u(b, 4); /* bit_rate_scale */
        (void)bs_read_u(b, 4); /* cpb_size_scale */
        if (sub_pic) (void)bs_read_u(b, 4); /* cpb_size_du_scale */
        (void)bs_read_u(b, 5); /* initial_cpb_removal_delay_length_minus1 */
        (void)bs_read_u(b, 5); /* au_cpb_removal_delay_length_minus1 */
        (void)bs_read_u(b, 5); /* dpb_output_delay_length_minus1 */
    }
    for (int i = 0; i <= max_sub_layers_minus1; i++) {
        uint32_t fixed_general = bs_read_u1(b);
        /* fixed_within_cvs is inferred as 1 when the general flag is set, so the elemental
           duration is then always read. */
        uint32_t fixed_within_cvs = 1;
        uint32_t low_delay = 0;
        uint32_t cpb_cnt_minus1 = 0;
        if (!fixed_general) fixed_within_cvs = bs_read_u1(b);
        if (fixed_within_cvs) (void)bs_read_ue(b); /* elemental_duration_in_tc_minus1 */
        else low_delay = bs_read_u1(b);
        /* low_delay is read only when the rate is not fixed within the CVS. When it is set,
           cpb_cnt_minus1 is not coded and stays 0, which means one CPB. */
        if (!low_delay) {
            cpb_cnt_minus1 = bs_read_ue(b);
            /* At most 32 CPBs per sub-layer. */
            NS_CHECK(cpb_cnt_minus1 > 31);
        }
        /* The NAL block comes before the VCL block, and each holds cpb_cnt_minus1 + 1 entries. */
        if (nal) NS_CHECK(skip_sub_layer_hrd(b, cpb_cnt_minus1, (int)sub_pic) < 0);
        if (vcl) NS_CHECK(skip_sub_layer_hrd(b, cpb_cnt_minus1, (int)sub_pic) < 0);
    }
    return 0;
}

/* True when idc lies in lo..hi or any compatibility flag in lo..hi is set; hi must stay below 32. */
static int profile_in(int idc, const int32_t* compat, int lo, int hi) {
    if (idc >= lo && idc <= hi) return 1;
    for (int j = lo; j <= hi; j++) {
        if (compat[j]) return 1;
    }
    return 0;
}

/* sps_max_sub_layers_minus1 must be set first, since it sizes the sub-layer part; parse_sps stores
   it before the call. */
static void read_profile_tier_level(hevc_sps_t* sps, bitbuf_t* b) {
    sps->general_profile_space = (int32_t)bs_read_u(b, 2);
    sps->general_tier_flag = (int32_t)bs_read_u1(b);
    sps->general_profile_idc = (int32_t)bs_read_u(b, 5);
    for (int j = 0; j < 32; j++) sps->general_profile_compatibility_flag[j] = (int32_t)bs_read_u1(b);
    sps->general_progressive_source_flag = (int32_t)bs_read_u1(b);
    sps->general_interlaced_source_flag = (int32_t)bs_read_u1(b);
    sps->general_non_packed_constraint_flag = (int32_t)bs_read_u1(b);
    sps->general_frame_only_constraint_flag = (int32_t)bs_read_u1(b);
    int idc = sps->general_profile_idc;
    const int32_t* compat = sps->general_profile_compatibility_flag;
    /* For profiles 4 to 10, the 43 bits after the four source flags carry constraint flags; for
       other profiles they are skipped whole. */
    if (profile_in(idc, compat, 4, 10)) {
        sps->general_max_12bit_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_max_10bit_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_max_8bit_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_max_422chroma_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_max_420chroma_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_max_monochrome_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_intra_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_one_picture_only_constraint_flag = (int32_t)bs_read_u1(b);
        sps->general_lower_bit_rate_constraint_flag = (int32_t)bs_read_u1(b);
        /* Profiles 5, 9 and 10 add the 14-bit flag. Nine flags plus 1 plus 33 skipped bits make
           43, and the other branch's 34 gives the same total. */
        if (idc == 5 || idc == 9 || idc == 10 || compat[5] || compat[9] || compat[10]) {
            sps->general_max_14bit_constraint_flag = (int32_t)bs_read_u1(b);
            (void)bs_read_u(b, 33);
        } else {
            (void)bs_read_u(b, 34);
        }
    } else {
        (void)bs_read_u(b, 43);
    }
    /* general_inbld_flag exists for profiles 1 to 5 and 9; otherwise the bit is reserved and
       dropped. */
    if (profile_in(idc, compat, 1, 5) || idc == 9 || compat[9]) {
        sps->general_inbld_flag = (int32_t)bs_read_u1(b);
    } else {
        (void)bs_read_u1(b);
    }
    sps->general_level_idc = (int32_t)bs_read_u8(b);

    /* Reads n present-flag pairs; for example, n 2 reads four bits. */
    int n = sps->sps_max_sub_layers_minus1;
    for (int i = 0; i < n; i++) {
        sps->sub_layer_profile_present_flag[i] = (int32_t)bs_read_u1(b);
        sps->sub_layer_level_present_flag[i] = (int32_t)bs_read_u1(b);
    }
    if (n > 0) {
        /* Pads the present-flag pairs to eight. With n 1, seven reserved 2-bit fields (14 bits)
           follow the one pair, making 16 bits in all. */
        for (int i = n; i < 8; i++) (void)bs_read_u(b, 2);
    }
    for (int i = 0; i < n; i++) {
        if (sps->sub_layer_profile_present_flag[i]) {
            sps->sub_layer_profile_space[i] = (int32_t)bs_read_u(b, 2);
            sps->sub_layer_tier_flag[i] = (int32_t)bs_read_u1(b);
            sps->sub_layer_profile_idc[i] = (int32_t)bs_read_u(b, 5);
            for (int j = 0; j < 32; j++) {
                sps->sub_layer_profile_compatibility_flag[i][j] = (int32_t)bs_read_u1(b);
            }
            sps->sub_layer_progressive_source_flag[i] = (int32_t)bs_read_u1(b);
            sps->sub_layer_interlaced_source_flag[i] = (int32_t)bs_read_u1(b);
            sps->sub_layer_non_packed_constraint_flag[i] = (int32_t)bs_read_u1(b);
            sps->sub_layer_frame_only_constraint_flag[i] = (int32_t)bs_read_u1(b);
            /* In this branch the 14-bit flag is read for every profile in 4 to 10. Nine flags plus
               1 plus 33 make 43 bits here too. */
            if (profile_in(sps->sub_layer_profile_idc[i], sps->sub_layer_profile_compatibility_flag[i], 4, 10)) {
                sps->sub_layer_max_12bit_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_max_10bit_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_max_8bit_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_max_422chroma_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_max_420chroma_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_max_monochrome_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_intra_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_one_picture_only_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_lower_bit_rate_constraint_flag[i] = (int32_t)bs_read_u1(b);
                sps->sub_layer_max_14bit_constraint_flag[i] = (int32_t)bs_read_u1(b);
                (void)bs_read_u(b, 33);
            } else {
                (void)bs_read_u(b, 43);
            }
            sps->sub_layer_inbld_flag[i] = (int32_t)bs_read_u1(b);
        }
        /* The level is read only when its flag is set; otherwise the field keeps the zero that
           parse_sps gave it. */
        if (sps->sub_layer_level_present_flag[i]) sps->sub_layer_level_idc[i] = (int32_t)bs_read_u8(b);
    }
}

static int read_vui(hevc_sps_t* sps, bitbuf_t* b) {
    __typeof__(sps->vui)* vui = &sps->vui;
    vui->aspect_ratio_info_present_flag = (int32_t)bs_read_u1(b);
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = (int32_t)bs_read_u8(b);
        /* aspect_ratio_idc 255 means the ratio is given explicitly as two 16-bit values. */
        if (vui->aspect_ratio_idc == 255) {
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
            vui->matrix_coeffs = (int32_t)bs_read_u8(b);
        }
    }
    vui->chroma_loc_info_present_flag = (int32_t)bs_read_u1(b);
    if (vui->chroma_loc_info_present_flag) {
        vui->chroma_sample_loc_type_top_field = (int32_t)bs_read_ue(b);
        vui->chroma_sample_loc_type_bottom_field = (int32_t)bs_read_ue(b);
    }
    vui->neutral_chroma_indication_flag = (int32_t)bs_read_u1(b);
    vui->field_seq_flag = (int32_t)bs_read_u1(b);
    vui->frame_field_info_present_flag = (int32_t)bs_read_u1(b);
    vui->default_display_window_flag = (int32_t)bs_read_u1(b);
    if (vui->default_display_window_flag) {
        vui->def_disp_win_left_offset = (int32_t)bs_read_ue(b);
        vui->def_disp_win_right_offset = (int32_t)bs_read_ue(b);
        vui->def_disp_win_top_offset = (int32_t)bs_read_ue(b);
        vui->def_disp_win_bottom_offset = (int32_t)bs_read_ue(b);
    }
    vui->vui_timing_info_present_flag = (int32_t)bs_read_u1(b);
    if (vui->vui_timing_info_present_flag) {
        vui->vui_num_units_in_tick = (int32_t)bs_read_u(b, 32);
        vui->vui_time_scale = (int32_t)bs_read_u(b, 32);
        vui->vui_poc_proportional_to_timing_flag = (int32_t)bs_read_u1(b);
        if (vui->vui_poc_proportional_to_timing_flag) {
            vui->vui_num_ticks_poc_diff_one_minus1 = (int32_t)bs_read_ue(b);
        }
        vui->vui_hrd_parameters_present_flag = (int32_t)bs_read_u1(b);
        if (vui->vui_hrd_parameters_present_flag) {
            /* Skips the HRD block using the sub-layer count already stored in sps. A failure there
               fails the whole VUI. */
            NS_CHECK(skip_hrd_parameters(b, sps->sps_max_sub_layers_minus1) < 0);
        }
    }
    vui->bitstream_restriction_flag = (int32_t)bs_read_u1(b);
    if (vui->bitstream_restriction_flag) {
        vui->tiles_fixed_structure_flag = (int32_t)bs_read_u1(b);
        vui->motion_vectors_over_pic_boundaries_flag = (int32_t)bs_read_u1(b);
        vui->restricted_ref_pic_lists_flag = (int32_t)bs_read_u1(b);
        vui->min_spatial_segmentation_idc = (int32_t)bs_read_ue(b);
        vui->max_bytes_per_pic_denom = (int32_t)bs_read_ue(b);
        vui->max_bits_per_min_cu_denom = (int32_t)bs_read_ue(b);
        vui->log2_max_mv_length_horizontal = (int32_t)bs_read_ue(b);
        vui->log2_max_mv_length_vertical = (int32_t)bs_read_ue(b);
    }
    /* Overrun inside the VUI is not tested here; parse_sps tests it once at its end. */
    return 0;
}

int hevc_read_video_parameter_set_rbsp(hevc_stream_t* h, bitbuf_t* b) {
    /* Only the 4-bit id is read; the rest of the VPS is ignored. */
    uint32_t id = bs_read_u(b, 4);
    /* Checked before the id indexes vps_table; the 4-bit read keeps the id within 0..15. */
    NS_CHECK(bs_overrun(b));
    /* A new VPS with the same id replaces the entry, leaving only its id set. */
    memset(&h->vps_table[id], 0, sizeof(hevc_vps_t));
    h->vps_table[id].vps_video_parameter_set_id = (int32_t)id;
    /* When reserved is NULL, no read flag is kept. */
    hevc_private_t* priv = h->reserved;
    if (priv) priv->vps_read[id] = 1;
    return 0;
}

/* Largest picture dimension accepted, in luma samples: far beyond every level,
 * small enough that the derived sizes cannot overflow. */
#define HEVC_MAX_DIM 65536

/* Fills *sps and writes per-set counts into num_delta_pocs and num_used_curr. These arrays need as
   many entries as there are short-term sets, up to 64. */
static int parse_sps(hevc_sps_t* sps, bitbuf_t* b, uint8_t* num_delta_pocs, uint8_t* num_used_curr) {
    /* Zeroed first so that every field the stream leaves out reads as 0. */
    memset(sps, 0, sizeof(*sps));
    (void)bs_read_u(b, 4); /* sps_video_parameter_set_id */
    uint32_t max_sub_layers_minus1 = bs_read_u(b, 3);
    /* Allows up to seven sub-layers; this also bounds the ordering-info loop and the sub-layer
       part of read_profile_tier_level. */
    NS_CHECK(max_sub_layers_minus1 > 6);
    sps->sps_max_sub_layers_minus1 = (int32_t)max_sub_layers_minus1;
    sps->sps_temporal_id_nesting_flag = (int32_t)bs_read_u1(b);
    read_profile_tier_level(sps, b);
    uint32_t id = bs_read_ue(b);
    /* Ids above 15 are refused, so the caller can use the id to index sps_table. */
    NS_CHECK(id > 15);
    sps->sps_seq_parameter_set_id = (int32_t)id;

    uint32_t chroma = bs_read_ue(b);
    NS_CHECK(chroma > 3);
    sps->chroma_format_idc = (int32_t)chroma;
    if (chroma == 3) {
        sps->separate_colour_plane_flag = (int32_t)bs_read_u1(b);
        /* With separate colour planes each plane is coded as monochrome, so chroma_format_idc is
           stored as 0 instead of 3. */
        if (sps->separate_colour_plane_flag) sps->chroma_format_idc = 0;
    }
    uint32_t width = bs_read_ue(b);
    uint32_t height = bs_read_ue(b);
    /* Sizes of zero or above HEVC_MAX_DIM are refused. */
    NS_CHECK(width == 0 || height == 0 || width > HEVC_MAX_DIM || height > HEVC_MAX_DIM);
    sps->pic_width_in_luma_samples = (int32_t)width;
    sps->pic_height_in_luma_samples = (int32_t)height;
    sps->conformance_window_flag = (int32_t)bs_read_u1(b);
    if (sps->conformance_window_flag) {
        sps->conf_win_left_offset = (int32_t)bs_read_ue(b);
        sps->conf_win_right_offset = (int32_t)bs_read_ue(b);
        sps->conf_win_top_offset = (int32_t)bs_read_ue(b);
        sps->conf_win_bottom_offset = (int32_t)bs_read_ue(b);
    }
    uint32_t depth_luma = bs_read_ue(b);
    uint32_t depth_chroma = bs_read_ue(b);
    /* Allows bit depths of up to 16. */
    NS_CHECK(depth_luma > 8 || depth_chroma > 8);
    sps->bit_depth_luma_minus8 = (int32_t)depth_luma;
    sps->bit_depth_chroma_minus8 = (int32_t)depth_chroma;
    uint32_t poc_lsb = bs_read_ue(b);
    /* poc_lsb + 4 is at most 16, and it is the bit width of the long-term LSBs read below. */
    NS_CHECK(poc_lsb > 12);
    sps->log2_max_pic_order_cnt_lsb_minus4 = (int32_t)poc_lsb;
    sps->sps_sub_layer_ordering_info_present_flag = (int32_t)bs_read_u1(b);
    /* Without ordering info for each sub-layer, only the highest index is coded and filled; the
       lower entries stay 0. */
    for (uint32_t i = sps->sps_sub_layer_ordering_info_present_flag ? 0 : max_sub_layers_minus1;
         i <= max_sub_layers_minus1; i++) {
        sps->sps_max_dec_pic_buffering_minus1[i] = (int32_t)bs_read_ue(b);
        sps->sps_max_num_reorder_pics[i] = (int32_t)bs_read_ue(b);
        sps->sps_max_latency_increase_plus1[i] = (int32_t)bs_read_ue(b);
    }
    /* For example, min_cb 0 with diff 3 gives blocks of 8 to 64 samples, while min_cb 3 with diff
       1 would reach log2 7 and is refused. */
    uint32_t min_cb_minus3 = bs_read_ue(b);
    uint32_t diff_cb = bs_read_ue(b);
    /* CtbLog2SizeY is 4 to 6; bounding both parts keeps the shifts defined. */
    NS_CHECK(min_cb_minus3 > 3 || diff_cb > 3 || min_cb_minus3 + 3 + diff_cb > 6);
    sps->log2_min_luma_coding_block_size_minus3 = (int32_t)min_cb_minus3;
    sps->log2_diff_max_min_luma_coding_block_size = (int32_t)diff_cb;
    sps->log2_min_luma_transform_block_size_minus2 = (int32_t)bs_read_ue(b);
    sps->log2_diff_max_min_luma_transform_block_size = (int32_t)bs_read_ue(b);
    sps->max_transform_hierarchy_depth_inter = (int32_t)bs_read_ue(b);
    sps->max_transform_hierarchy_depth_intra = (int32_t)bs_read_ue(b);
    sps->scaling_list_enabled_flag = (int32_t)bs_read_u1(b);
    if (sps->scaling_list_enabled_flag) {
        /* Defaults are filled first so that matrices left at default or predicted in the coded
           data, or all of them when no data follows, hold defined values. */
        hevc_fill_default_scaling_list(&sps->scaling);
        sps->sps_scaling_list_data_present_flag = (int32_t)bs_read_u1(b);
        if (sps->sps_scaling_list_data_present_flag) NS_CHECK(read_scaling_list_data(&sps->scaling, b) < 0);
    }
    sps->amp_enabled_flag = (int32_t)bs_read_u1(b);
    sps->sample_adaptive_offset_enabled_flag = (int32_t)bs_read_u1(b);
    sps->pcm_enabled_flag = (int32_t)bs_read_u1(b);
    if (sps->pcm_enabled_flag) {
        sps->pcm_sample_bit_depth_luma_minus1 = (int32_t)bs_read_u(b, 4);
        sps->pcm_sample_bit_depth_chroma_minus1 = (int32_t)bs_read_u(b, 4);
        sps->log2_min_pcm_luma_coding_block_size_minus3 = (int32_t)bs_read_ue(b);
        sps->log2_diff_max_min_pcm_luma_coding_block_size = (int32_t)bs_read_ue(b);
        sps->pcm_loop_filter_disabled_flag = (int32_t)bs_read_u1(b);
    }
    uint32_t num_sets = bs_read_ue(b);
    NS_CHECK(num_sets > 64);
    sps->num_short_term_ref_pic_sets = (int32_t)num_sets;
    /* Every set is parsed into the same sps->st_rps, so only the last set stays in the record; the
       per-set counts go to the two arrays. */
    for (uint32_t i = 0; i < num_sets; i++) {
        /* num_sets is passed as the total, so idx never equals it here and delta_idx_minus1 is
           never coded. */
        NS_CHECK(hevc_read_st_ref_pic_set(&sps->st_rps, b, (int)i, (int)num_sets, num_delta_pocs, num_used_curr) < 0);
        NS_CHECK(bs_overrun(b));
    }
    sps->long_term_ref_pics_present_flag = (int32_t)bs_read_u1(b);
    if (sps->long_term_ref_pics_present_flag) {
        uint32_t num_lt = bs_read_ue(b);
        /* At most 32 long-term pictures in the SPS. */
        NS_CHECK(num_lt > 32);
        sps->num_long_term_ref_pics_sps = (int32_t)num_lt;
        for (uint32_t i = 0; i < num_lt; i++) {
            sps->lt_ref_pic_poc_lsb_sps[i] = (int32_t)bs_read_u(b, (int)poc_lsb + 4);
            sps->used_by_curr_pic_lt_sps_flag[i] = (int32_t)bs_read_u1(b);
        }
    }
    sps->sps_temporal_mvp_enabled_flag = (int32_t)bs_read_u1(b);
    sps->strong_intra_smoothing_enabled_flag = (int32_t)bs_read_u1(b);
    sps->vui_parameters_present_flag = (int32_t)bs_read_u1(b);
    if (sps->vui_parameters_present_flag) NS_CHECK(read_vui(sps, b) < 0);
    sps->sps_extension_present_flag = (int32_t)bs_read_u1(b);
    /* The whole SPS fails if any read went past the data, even after its fields were stored. */
    return bs_overrun(b) ? -1 : 0;
}

/* A success replaces the entry for the parsed id and makes it the active SPS. */
int hevc_read_seq_parameter_set_rbsp(hevc_stream_t* h, bitbuf_t* b) {
    /* Parsed aside so that a bad or truncated SPS leaves its entry as it was. */
    hevc_sps_t scratch;
    /* Zeroed so that indices beyond the coded sets are copied as 0. */
    uint8_t num_delta_pocs[64] = {0};
    uint8_t num_used_curr[64] = {0};
    NS_CHECK(parse_sps(&scratch, b, num_delta_pocs, num_used_curr) < 0);
    int id = scratch.sps_seq_parameter_set_id;
    /* Copied only after a full, successful parse. */
    h->sps_table[id] = scratch;
    /* The SPS read most recently becomes active, whichever PPS refers to it. */
    h->active_sps = &h->sps_table[id];
    hevc_private_t* priv = h->reserved;
    if (priv) {
        priv->sps_read[id] = 1;
        /* sizeof covers the whole local array, 64 bytes each. */
        memcpy(priv->num_delta_pocs[id], num_delta_pocs, sizeof(num_delta_pocs));
        memcpy(priv->num_used_curr[id], num_used_curr, sizeof(num_used_curr));
    }
    return 0;
}

/* Zeros the record so that absent fields read as 0, and returns -1 if any read went past the data. */
static int parse_pps(hevc_pps_t* pps, bitbuf_t* b) {
    memset(pps, 0, sizeof(*pps));
    uint32_t id = bs_read_ue(b);
    /* The id is bounded to 0..63 because the caller uses it to index pps_table. */
    NS_CHECK(id > 63);
    pps->pps_pic_parameter_set_id = (int32_t)id;
    uint32_t sps_id = bs_read_ue(b);
    /* The SPS id is only range-checked; whether that SPS has been read is not tested here. */
    NS_CHECK(sps_id > 15);
    pps->pps_seq_parameter_set_id = (int32_t)sps_id;
    pps->dependent_slice_segments_enabled_flag = (int32_t)bs_read_u1(b);
    pps->output_flag_present_flag = (int32_t)bs_read_u1(b);
    pps->num_extra_slice_header_bits = (int32_t)bs_read_u(b, 3);
    pps->sign_data_hiding_enabled_flag = (int32_t)bs_read_u1(b);
    pps->cabac_init_present_flag = (int32_t)bs_read_u1(b);
    uint32_t l0 = bs_read_ue(b);
    uint32_t l1 = bs_read_ue(b);
    /* Allows up to 15 default active references per list. */
    NS_CHECK(l0 > 14 || l1 > 14);
    pps->num_ref_idx_l0_default_active_minus1 = (int32_t)l0;
    pps->num_ref_idx_l1_default_active_minus1 = (int32_t)l1;
    pps->init_qp_minus26 = bs_read_se(b);
    pps->constrained_intra_pred_flag = (int32_t)bs_read_u1(b);
    pps->transform_skip_enabled_flag = (int32_t)bs_read_u1(b);
    pps->cu_qp_delta_enabled_flag = (int32_t)bs_read_u1(b);
    /* diff_cu_qp_delta_depth stays 0 when CU QP deltas are off. */
    if (pps->cu_qp_delta_enabled_flag) pps->diff_cu_qp_delta_depth = (int32_t)bs_read_ue(b);
    pps->pps_cb_qp_offset = bs_read_se(b);
    pps->pps_cr_qp_offset = bs_read_se(b);
    pps->pps_slice_chroma_qp_offsets_present_flag = (int32_t)bs_read_u1(b);
    pps->weighted_pred_flag = (int32_t)bs_read_u1(b);
    pps->weighted_bipred_flag = (int32_t)bs_read_u1(b);
    pps->transquant_bypass_enabled_flag = (int32_t)bs_read_u1(b);
    pps->tiles_enabled_flag = (int32_t)bs_read_u1(b);
    pps->entropy_coding_sync_enabled_flag = (int32_t)bs_read_u1(b);
    if (pps->tiles_enabled_flag) {
        uint32_t cols = bs_read_ue(b);
        uint32_t rows = bs_read_ue(b);
        /* No level allows more than 20 columns or 22 rows. */
        NS_CHECK(cols > 19 || rows > 21);
        pps->num_tile_columns_minus1 = (int32_t)cols;
        pps->num_tile_rows_minus1 = (int32_t)rows;
        pps->uniform_spacing_flag = (int32_t)bs_read_u1(b);
        if (!pps->uniform_spacing_flag) {
            /* Only cols widths and rows heights are coded; the last column and the last row take
               what remains of the picture. */
            for (uint32_t i = 0; i < cols; i++) pps->column_width_minus1[i] = (int32_t)bs_read_ue(b);
            for (uint32_t i = 0; i < rows; i++) pps->row_height_minus1[i] = (int32_t)bs_read_ue(b);
        }
        pps->loop_filter_across_tiles_enabled_flag = (int32_t)bs_read_u1(b);
    }
    pps->pps_loop_filter_across_slices_enabled_flag = (int32_t)bs_read_u1(b);
    pps->deblocking_filter_control_present_flag = (int32_t)bs_read_u1(b);
    if (pps->deblocking_filter_control_present_flag) {
        pps->deblocking_filter_override_enabled_flag = (int32_t)bs_read_u1(b);
        pps->pps_deblocking_filter_disabled_flag = (int32_t)bs_read_u1(b);
        /* Offsets are coded only when deblocking is not disabled; otherwise they stay 0. */
        if (!pps->pps_deblocking_filter_disabled_flag) {
            pps->pps_beta_offset_div2 = bs_read_se(b);
            pps->pps_tc_offset_div2 = bs_read_se(b);
        }
    }
    pps->pps_scaling_list_data_present_flag = (int32_t)bs_read_u1(b);
    if (pps->pps_scaling_list_data_present_flag) {
        /* Defaults are filled first, as in parse_sps, so that default and predicted matrices
           resolve. */
        hevc_fill_default_scaling_list(&pps->scaling);
        NS_CHECK(read_scaling_list_data(&pps->scaling, b) < 0);
    }
    pps->lists_modification_present_flag = (int32_t)bs_read_u1(b);
    pps->log2_parallel_merge_level_minus2 = (int32_t)bs_read_ue(b);
    pps->slice_segment_header_extension_present_flag = (int32_t)bs_read_u1(b);
    pps->pps_extension_present_flag = (int32_t)bs_read_u1(b);
    return bs_overrun(b) ? -1 : 0;
}

/* Works like the SPS reader: the entry is overwritten only after a successful parse, and the new
   PPS becomes active. */
int hevc_read_pic_parameter_set_rbsp(hevc_stream_t* h, bitbuf_t* b) {
    hevc_pps_t scratch;
    NS_CHECK(parse_pps(&scratch, b) < 0);
    int id = scratch.pps_pic_parameter_set_id;
    h->pps_table[id] = scratch;
    h->active_pps = &h->pps_table[id];
    hevc_private_t* priv = h->reserved;
    if (priv) priv->pps_read[id] = 1;
    return 0;
}
