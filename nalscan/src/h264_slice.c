/* H.264 picture parameter set and slice header readers. */
#include <stdio.h>
#include <string.h>

#include "internal.h"

/* Values of slice_type % 5; slice_type values 5 to 9 fold onto the same five kinds, so 7 is
   treated as SLICE_I. */
enum { SLICE_P = 0, SLICE_B = 1, SLICE_I = 2, SLICE_SP = 3, SLICE_SI = 4 };

/* PicSizeInMapUnits is computed in 64 bits so the product of two SPS sizes cannot wrap; for
   example, 120 by 68 map units gives 8160. */
static uint64_t pic_size_in_map_units(const h264_sps_t* sps) {
    return ((uint64_t)sps->pic_width_in_mbs_minus1 + 1) * ((uint64_t)sps->pic_height_in_map_units_minus1 + 1);
}

/* Parses into a local record, and writes pps_table[pps_id] and the active pointers only after the
   final overrun check, so a PPS that fails a check never replaces the stored entry. */
int h264_read_pic_parameter_set_rbsp(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL) return -1;
    uint32_t pps_id = bs_read_ue(b);
    uint32_t sps_id = bs_read_ue(b);
    /* Both ids are range-checked before sps_id is used to index sps_table. */
    NS_CHECK(pps_id > 255 || sps_id > 31);
    h264_sps_t* sps = &h->sps_table[sps_id];
    /* The PPS syntax depends on its SPS (chroma format, picture size). */
    NS_CHECK(!h264_sps_was_read(sps));

    h264_pps_t pps;
    /* Zeroing makes the fields of optional syntax that is absent read as 0, rather than as stack
       contents, once the record is copied into the table. */
    memset(&pps, 0, sizeof(pps));
    pps.pic_parameter_set_id = (int32_t)pps_id;
    pps.seq_parameter_set_id = (int32_t)sps_id;
    pps.entropy_coding_mode_flag = (int32_t)bs_read_u1(b);
    pps.bottom_field_pic_order_in_frame_present_flag = (int32_t)bs_read_u1(b);
    /* Up to 8 slice groups; groups_minus1 also bounds the per-group loops below. */
    uint32_t groups_minus1 = bs_read_ue(b);
    NS_CHECK(groups_minus1 > 7);
    pps.num_slice_groups_minus1 = (int32_t)groups_minus1;
    if (groups_minus1 > 0) {
        uint32_t map_type = bs_read_ue(b);
        NS_CHECK(map_type > 6);
        pps.slice_group_map_type = (int32_t)map_type;
        if (map_type == 0) {
            /* Map type 0 reads one run length per group, which is groups_minus1 + 1 values, while
               type 2 reads only groups_minus1 rectangles. */
            for (uint32_t i = 0; i <= groups_minus1; i++) pps.run_length_minus1[i] = (int32_t)bs_read_ue(b);
        } else if (map_type == 2) {
            for (uint32_t i = 0; i < groups_minus1; i++) {
                pps.top_left[i] = (int32_t)bs_read_ue(b);
                pps.bottom_right[i] = (int32_t)bs_read_ue(b);
            }
        } else if (map_type >= 3 && map_type <= 5) {
            pps.slice_group_change_direction_flag = (int32_t)bs_read_u1(b);
            uint32_t rate_minus1 = bs_read_ue(b);
            /* The change rate must be below the picture's map unit count; the slice header later
               divides the picture size by this rate to size slice_group_change_cycle. */
            NS_CHECK(rate_minus1 >= pic_size_in_map_units(sps));
            pps.slice_group_change_rate_minus1 = (int32_t)rate_minus1;
        } else if (map_type == 6) {
            uint32_t units_minus1 = bs_read_ue(b);
            NS_CHECK(units_minus1 > 255); /* the record holds 256 slice group ids */
            pps.pic_size_in_map_units_minus1 = (int32_t)units_minus1;
            /* Each slice_group_id is Ceil(Log2(groups)) bits. With 3 groups (groups_minus1 = 2),
               ceil_log2_u64(3) gives 2 bits; this branch is only reached with at least 2 groups,
               so the width is never 0. */
            int bits = ceil_log2_u64((uint64_t)groups_minus1 + 1);
            for (uint32_t i = 0; i <= units_minus1; i++) pps.slice_group_id[i] = (int32_t)bs_read_u(b, bits);
        }
    }
    uint32_t l0 = bs_read_ue(b);
    uint32_t l1 = bs_read_ue(b);
    /* Each default count is capped at 31 (32 entries); active_minus1 checks the same bound again
       before the weight table loops use it. */
    NS_CHECK(l0 > 31 || l1 > 31);
    pps.num_ref_idx_l0_default_active_minus1 = (int32_t)l0;
    pps.num_ref_idx_l1_default_active_minus1 = (int32_t)l1;
    pps.weighted_pred_flag = (int32_t)bs_read_u1(b);
    pps.weighted_bipred_idc = (int32_t)bs_read_u(b, 2);
    pps.pic_init_qp_minus26 = bs_read_se(b);
    pps.pic_init_qs_minus26 = bs_read_se(b);
    pps.chroma_qp_index_offset = bs_read_se(b);
    pps.deblocking_filter_control_present_flag = (int32_t)bs_read_u1(b);
    pps.constrained_intra_pred_flag = (int32_t)bs_read_u1(b);
    pps.redundant_pic_cnt_present_flag = (int32_t)bs_read_u1(b);

    /* The PPS starts from the SPS scaling lists, so any list the PPS does not send keeps the
       sequence-level values; lists that are present overwrite them below. */
    memcpy(pps.ScalingList4x4, sps->ScalingList4x4, sizeof(pps.ScalingList4x4));
    memcpy(pps.ScalingList8x8, sps->ScalingList8x8, sizeof(pps.ScalingList8x8));

    /* transform_8x8_mode_flag and the fields after it exist only when data remains before the
       trailing bits; otherwise they stay 0 from the memset. */
    if (h264_more_rbsp_data(h, b)) {
        pps.more_rbsp_data_present = 1;
        pps.transform_8x8_mode_flag = (int32_t)bs_read_u1(b);
        pps.pic_scaling_matrix_present_flag = (int32_t)bs_read_u1(b);
        if (pps.pic_scaling_matrix_present_flag) {
            /* Six 4x4 lists, plus 8x8 lists only when transform_8x8_mode_flag is 1: two of them,
               or six for chroma_format_idc 3. For example, 4:2:0 with the flag set gives 8 lists. */
            int count = 6 + (sps->chroma_format_idc == 3 ? 6 : 2) * pps.transform_8x8_mode_flag;
            for (int i = 0; i < count; i++) {
                pps.pic_scaling_list_present_flag[i] = (int32_t)bs_read_u1(b);
                if (!pps.pic_scaling_list_present_flag[i]) continue;
                int use_default = 0;
                if (i < 6) {
                    /* When the coded list signals use of the default, it is replaced by the
                       default chosen from list index i. */
                    h264_read_scaling_list(b, pps.ScalingList4x4[i], 16, &use_default);
                    if (use_default) h264_fill_default_list(pps.ScalingList4x4[i], 16, i);
                } else {
                    h264_read_scaling_list(b, pps.ScalingList8x8[i - 6], 64, &use_default);
                    if (use_default) h264_fill_default_list(pps.ScalingList8x8[i - 6], 64, i);
                }
                /* Stops at the first overrun, so a truncated PPS does not keep reading zero bits
                   through the remaining lists. */
                NS_CHECK(bs_overrun(b));
            }
        }
        pps.second_chroma_qp_index_offset = bs_read_se(b);
    }
    /* Skips the rest of the byte holding the stop bit; the overrun check that follows catches a
       PPS whose syntax ran past the buffer. */
    bs_skip_trailing(b);
    NS_CHECK(bs_overrun(b));

    h264_pps_t* entry = &h->pps_table[pps_id];
    *entry = pps;
    /* Reading a PPS also switches the active SPS to the one that PPS names. */
    h->active_sps = sps;
    h->active_pps = entry;
    return 0;
}

int h264_read_access_unit_delimiter_rbsp(h264_stream_t* h, bitbuf_t* b) {
    /* The caller must attach an aud record; primary_pic_type is 3 bits, giving values 0 to 7. */
    if (h == NULL || b == NULL || h->aud == NULL) return -1;
    h->aud->primary_pic_type = (int32_t)bs_read_u(b, 3);
    bs_skip_trailing(b);
    return 0;
}

/* With no NAL header attached, both values read as 0, so a slice takes the non-IDR paths and skips
   dec_ref_pic_marking. */
static int nal_unit_type_of(const h264_stream_t* h) { return h->nal ? h->nal->nal_unit_type : 0; }
static int nal_ref_idc_of(const h264_stream_t* h) { return h->nal ? h->nal->nal_ref_idc : 0; }

/* The PPS and SPS a slice header names, or -1 when either was never read. */
static int select_parameter_sets(h264_stream_t* h, int pps_id) {
    if (pps_id < 0 || pps_id > 255) return -1;
    h264_pps_t* pps = &h->pps_table[pps_id];
    if (!h264_pps_was_read(pps)) return -1;
    /* The SPS id comes from the stored PPS, whose id was range-checked when that PPS was read. */
    h264_sps_t* sps = &h->sps_table[pps->seq_parameter_set_id];
    if (!h264_sps_was_read(sps)) return -1;
    /* The active pointers change only once both sets are known to exist. */
    h->active_pps = pps;
    h->active_sps = sps;
    return 0;
}

/* Stores each idc, including the terminating 3. The 64-entry cap bounds the arrays, and bs_eof
   ends a truncated list that never sends 3, so the loop cannot run forever on zero bits. */
static int read_reorder_list(bitbuf_t* b, h264_reorder_list_t* list) {
    for (int n = 0;; n++) {
        NS_CHECK(n >= 64);
        uint32_t idc = bs_read_ue(b);
        list->reordering_of_pic_nums_idc[n] = (int32_t)idc;
        if (idc == 0 || idc == 1) list->abs_diff_pic_num_minus1[n] = (int32_t)bs_read_ue(b);
        else if (idc == 2) list->long_term_pic_num[n] = (int32_t)bs_read_ue(b);
        if (idc == 3 || bs_eof(b)) return 0;
    }
}

int h264_read_ref_pic_list_reordering(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL || h->slice_header == NULL) return -1;
    h264_slice_header_t* sh = h->slice_header;
    /* slice_type was limited to 0 to 9 by the header reader; % 5 maps 5 to 9 onto the five kinds. */
    int kind = sh->slice_type % 5;
    h264_reorder_t* r = &sh->reorder;
    /* P, SP and B slices carry list 0 modifications; only B slices carry list 1. */
    if (kind != SLICE_I && kind != SLICE_SI) {
        r->ref_pic_list_reordering_flag_l0 = (int32_t)bs_read_u1(b);
        if (r->ref_pic_list_reordering_flag_l0) NS_CHECK(read_reorder_list(b, &r->reorder_l0) < 0);
    }
    if (kind == SLICE_B) {
        r->ref_pic_list_reordering_flag_l1 = (int32_t)bs_read_u1(b);
        if (r->ref_pic_list_reordering_flag_l1) NS_CHECK(read_reorder_list(b, &r->reorder_l1) < 0);
    }
    return 0;
}

/* Active reference count minus one of list 0 or 1, checked against the record. */
static int active_minus1(const h264_slice_header_t* sh, const h264_pps_t* pps, int list) {
    int v;
    if (sh->num_ref_idx_active_override_flag) {
        v = list ? sh->num_ref_idx_l1_active_minus1 : sh->num_ref_idx_l0_active_minus1;
    } else {
        v = list ? pps->num_ref_idx_l1_default_active_minus1 : pps->num_ref_idx_l0_default_active_minus1;
    }
    /* Override values were range-checked when read, but PPS defaults are checked again here
       because the weight arrays hold 32 entries. */
    return (v < 0 || v > 31) ? -1 : v;
}

int h264_read_pred_weight_table(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL || h->slice_header == NULL || h->active_sps == NULL || h->active_pps == NULL) {
        return -1;
    }
    h264_slice_header_t* sh = h->slice_header;
    h264_weights_t* w = &sh->weights;
    /* chroma_format_idc 0 is monochrome, which omits the chroma denominator and all chroma
       weights. */
    int chroma = h->active_sps->chroma_format_idc != 0;
    int n0 = active_minus1(sh, h->active_pps, 0);
    int n1 = active_minus1(sh, h->active_pps, 1);
    NS_CHECK(n0 < 0 || n1 < 0);
    w->luma_log2_weight_denom = (int32_t)bs_read_ue(b);
    if (chroma) w->chroma_log2_weight_denom = (int32_t)bs_read_ue(b);
    /* n0 is a minus-one count, so the loop is inclusive: n0 = 2 reads three entries. */
    for (int i = 0; i <= n0; i++) {
        w->luma_weight_l0_flag[i] = (int32_t)bs_read_u1(b);
        if (w->luma_weight_l0_flag[i]) {
            w->luma_weight_l0[i] = bs_read_se(b);
            w->luma_offset_l0[i] = bs_read_se(b);
        }
        if (chroma) {
            w->chroma_weight_l0_flag[i] = (int32_t)bs_read_u1(b);
            if (w->chroma_weight_l0_flag[i]) {
                for (int j = 0; j < 2; j++) {
                    w->chroma_weight_l0[i][j] = bs_read_se(b);
                    w->chroma_offset_l0[i][j] = bs_read_se(b);
                }
            }
        }
    }
    /* List 1 weights exist only for B slices, even though n1 is computed and checked for every
       slice type. */
    if (sh->slice_type % 5 == SLICE_B) {
        for (int i = 0; i <= n1; i++) {
            w->luma_weight_l1_flag[i] = (int32_t)bs_read_u1(b);
            if (w->luma_weight_l1_flag[i]) {
                w->luma_weight_l1[i] = bs_read_se(b);
                w->luma_offset_l1[i] = bs_read_se(b);
            }
            if (chroma) {
                w->chroma_weight_l1_flag[i] = (int32_t)bs_read_u1(b);
                if (w->chroma_weight_l1_flag[i]) {
                    for (int j = 0; j < 2; j++) {
                        w->chroma_weight_l1[i][j] = bs_read_se(b);
                        w->chroma_offset_l1[i][j] = bs_read_se(b);
                    }
                }
            }
        }
    }
    return 0;
}

int h264_read_dec_ref_pic_marking(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL || h->slice_header == NULL) return -1;
    h264_marking_t* m = &h->slice_header->marking;
    /* Type 5 is an IDR slice: only the two IDR flags are present, and the memory management
       operations are not read. */
    if (nal_unit_type_of(h) == 5) {
        m->no_output_of_prior_pics_flag = (int32_t)bs_read_u1(b);
        m->long_term_reference_flag = (int32_t)bs_read_u1(b);
        return 0;
    }
    m->adaptive_ref_pic_marking_mode_flag = (int32_t)bs_read_u1(b);
    if (!m->adaptive_ref_pic_marking_mode_flag) return 0;
    /* Each operation reads only its own operands: 1 and 3 a picture number difference, 2 a
       long-term picture number, 3 and 6 a long-term frame index, and 4 a maximum index. Op 0 is
       stored as the terminator, and bs_eof ends a truncated list. */
    for (int n = 0;; n++) {
        NS_CHECK(n >= 64);
        uint32_t op = bs_read_ue(b);
        NS_CHECK(op > 6);
        m->memory_management_control_operation[n] = (int32_t)op;
        if (op == 1 || op == 3) m->difference_of_pic_nums_minus1[n] = (int32_t)bs_read_ue(b);
        if (op == 2) m->long_term_pic_num[n] = (int32_t)bs_read_ue(b);
        if (op == 3 || op == 6) m->long_term_frame_idx[n] = (int32_t)bs_read_ue(b);
        if (op == 4) m->max_long_term_frame_idx_plus1[n] = (int32_t)bs_read_ue(b);
        if (op == 0 || bs_eof(b)) return 0;
    }
}

/* The whole header is zeroed first, so every field that is absent from this slice reads as 0
   instead of keeping the previous slice's value. Optional fields are then gated by the active SPS
   and PPS flags. */
int h264_read_slice_header(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL || h->slice_header == NULL) return -1;
    h264_slice_header_t* sh = h->slice_header;
    memset(sh, 0, sizeof(*sh));
    int nal_unit_type = nal_unit_type_of(h);

    sh->first_mb_in_slice = (int32_t)bs_read_ue(b);
    uint32_t slice_type = bs_read_ue(b);
    NS_CHECK(slice_type > 9);
    sh->slice_type = (int32_t)slice_type;
    uint32_t pps_id = bs_read_ue(b);
    NS_CHECK(pps_id > 255);
    sh->pic_parameter_set_id = (int32_t)pps_id;
    /* A slice cannot be read without the parameter sets it names. */
    NS_CHECK(select_parameter_sets(h, (int)pps_id) < 0);
    /* select_parameter_sets has just set both pointers, so neither is null here. */
    const h264_sps_t* sps = h->active_sps;
    const h264_pps_t* pps = h->active_pps;

    if (sps->separate_colour_plane_flag) sh->colour_plane_id = (int32_t)bs_read_u(b, 2);
    /* The frame_num width comes from the SPS, for example log2_max_frame_num_minus4 = 0 gives 4
       bits. */
    sh->frame_num = (int32_t)bs_read_u(b, sps->log2_max_frame_num_minus4 + 4);
    if (!sps->frame_mbs_only_flag) {
        sh->field_pic_flag = (int32_t)bs_read_u1(b);
        if (sh->field_pic_flag) sh->bottom_field_flag = (int32_t)bs_read_u1(b);
    }
    if (nal_unit_type == 5) sh->idr_pic_id = (int32_t)bs_read_ue(b);
    if (sps->pic_order_cnt_type == 0) {
        sh->pic_order_cnt_lsb = (int32_t)bs_read_u(b, sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        /* The bottom-field delta is sent only for frame pictures, not for a single field. */
        if (pps->bottom_field_pic_order_in_frame_present_flag && !sh->field_pic_flag) {
            sh->delta_pic_order_cnt_bottom = bs_read_se(b);
        }
    }
    if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        sh->delta_pic_order_cnt[0] = bs_read_se(b);
        if (pps->bottom_field_pic_order_in_frame_present_flag && !sh->field_pic_flag) {
            sh->delta_pic_order_cnt[1] = bs_read_se(b);
        }
    }
    if (pps->redundant_pic_cnt_present_flag) sh->redundant_pic_cnt = (int32_t)bs_read_ue(b);

    int kind = (int)(slice_type % 5);
    if (kind == SLICE_B) sh->direct_spatial_mv_pred_flag = (int32_t)bs_read_u1(b);
    if (kind == SLICE_P || kind == SLICE_SP || kind == SLICE_B) {
        sh->num_ref_idx_active_override_flag = (int32_t)bs_read_u1(b);
        if (sh->num_ref_idx_active_override_flag) {
            uint32_t l0 = bs_read_ue(b);
            NS_CHECK(l0 > 31);
            sh->num_ref_idx_l0_active_minus1 = (int32_t)l0;
            if (kind == SLICE_B) {
                uint32_t l1 = bs_read_ue(b);
                NS_CHECK(l1 > 31);
                sh->num_ref_idx_l1_active_minus1 = (int32_t)l1;
            }
        }
    }
    /* For types 20 and 21 the reordering syntax is not read; a message is printed to stdout and
       parsing continues with the weight table test. */
    if (nal_unit_type == 20 || nal_unit_type == 21) {
        printf("h264 bitstream parser encounted a NALU type not availlable (%d)", nal_unit_type);
    } else {
        NS_CHECK(h264_read_ref_pic_list_reordering(h, b) < 0);
    }
    /* An explicit weight table is sent for P and SP slices when weighted_pred_flag is set, and for
       B slices only when weighted_bipred_idc is 1. */
    if ((pps->weighted_pred_flag && (kind == SLICE_P || kind == SLICE_SP)) ||
        (pps->weighted_bipred_idc == 1 && kind == SLICE_B)) {
        NS_CHECK(h264_read_pred_weight_table(h, b) < 0);
    }
    /* Marking syntax is present only for reference pictures, that is, when nal_ref_idc is nonzero. */
    if (nal_ref_idc_of(h) != 0) NS_CHECK(h264_read_dec_ref_pic_marking(h, b) < 0);
    /* cabac_init_idc is sent only with CABAC, and only for slice kinds that use inter prediction. */
    if (pps->entropy_coding_mode_flag && kind != SLICE_I && kind != SLICE_SI) {
        sh->cabac_init_idc = (int32_t)bs_read_ue(b);
    }
    sh->slice_qp_delta = bs_read_se(b);
    if (kind == SLICE_SP || kind == SLICE_SI) {
        if (kind == SLICE_SP) sh->sp_for_switch_flag = (int32_t)bs_read_u1(b);
        sh->slice_qs_delta = bs_read_se(b);
    }
    if (pps->deblocking_filter_control_present_flag) {
        sh->disable_deblocking_filter_idc = (int32_t)bs_read_ue(b);
        /* Value 1 disables the filter, so the two offsets follow only for other values. */
        if (sh->disable_deblocking_filter_idc != 1) {
            sh->slice_alpha_c0_offset_div2 = bs_read_se(b);
            sh->slice_beta_offset_div2 = bs_read_se(b);
        }
    }
    if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
        /* Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)) with exact
         * division: the smallest n with 2^n * rate >= size + rate. */
        uint64_t size = pic_size_in_map_units(sps);
        /* The rate is at least 1, and the PPS reader kept it no larger than the picture size. For
           example, size 8160 and rate 100: 64 * 100 = 6400 < 8260 but 128 * 100 = 12800 >= 8260,
           so the field is 7 bits. */
        uint64_t rate = (uint64_t)pps->slice_group_change_rate_minus1 + 1;
        int bits = 0;
        while (bits <= 32 && ((uint64_t)1 << bits) * rate < size + rate) bits++;
        /* The loop passes 32 only if no width up to 32 bits fits, and bs_read_u returns at most 32
           bits. */
        NS_CHECK(bits > 32);
        sh->slice_group_change_cycle = (int32_t)bs_read_u(b, bits);
    }
    /* Readers return zeros past the end instead of failing, so a single overrun check here covers
       every field read above. */
    return bs_overrun(b) ? -1 : 0;
}

int h264_read_slice_layer_rbsp(h264_stream_t* h, bitbuf_t* b) {
    if (h == NULL || b == NULL) return -1;
    NS_CHECK(h264_read_slice_header(h, b) < 0);
    h264_slice_data_t* sd = h->slice_data;
    if (sd != NULL) {
        /* Counts the bits consumed from the buffer start up to the first bit after the header,
           capped at the end of the buffer. */
        sd->header_bits = (int32_t)bs_bits_consumed(b);
        /* Counts the bytes after the current partly read byte: with pos three bytes before end
           this gives 2, and once the cursor reaches end it gives 0. */
        sd->rbsp_remaining = b->pos < b->end ? (int32_t)(b->end - b->pos - 1) : 0;
        int nal_unit_type = nal_unit_type_of(h);
        /* For types 2 to 4 a slice_id ue(v) is read right after the header; type 1 sets it to 0,
           and other types leave it unchanged. */
        if (nal_unit_type >= 2 && nal_unit_type <= 4) {
            sd->slice_id = (int32_t)bs_read_ue(b);
        } else if (nal_unit_type == 1) {
            sd->slice_id = 0;
        }
    }
    return bs_overrun(b) ? -1 : 0;
}

int h264_read_filler_data_rbsp(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    if (b == NULL) return -1;
    while (b->pos < b->end && bs_next_bits(b) == 0xFF) (void)bs_read_u(b, 8);
    bs_skip_trailing(b);
    return 0;
}

int h264_read_end_of_seq_rbsp(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    (void)b;
    /* An end-of-sequence NAL unit has an empty payload, so nothing is read. */
    return 0;
}

int h264_read_end_of_stream_rbsp(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    (void)b;
    /* An end-of-stream NAL unit has an empty payload, so nothing is read. */
    return 0;
}

int h264_read_rbsp_trailing_bits(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    if (b == NULL) return -1;
    /* Moves the cursor to the start of the next byte, discarding the rest of the current one. */
    bs_skip_trailing(b);
    return 0;
}

int h264_read_rbsp_slice_trailing_bits(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    (void)b;
    /* Reads nothing; the cursor stays where the caller left it. */
    return 0;
}
