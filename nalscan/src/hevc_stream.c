/* HEVC stream record, NAL unit reading and slice segment headers. */
#include <stdlib.h>
#include <string.h>

#include "internal.h"

enum { HEVC_SLICE_B = 0, HEVC_SLICE_P = 1, HEVC_SLICE_I = 2 };

hevc_stream_t* hevc_new(void) {
    hevc_stream_t* h = calloc(1, sizeof(hevc_stream_t));
    if (h == NULL) return NULL;
    h->nal = malloc(sizeof(hevc_nal_t));
    h->slice_header = calloc(1, sizeof(hevc_slice_header_t));
    h->slice_data = calloc(1, sizeof(hevc_slice_data_t));
    h->reserved = calloc(1, sizeof(hevc_private_t));
    if (h->nal == NULL || h->slice_header == NULL || h->slice_data == NULL || h->reserved == NULL) {
        hevc_free(h);
        return NULL;
    }
    h->nal->nal_unit_type = 0;
    h->nal->nuh_layer_id = 0;
    h->nal->nuh_temporal_id_plus1 = 0;
    h->nal->rbsp_length = 0;
    return h;
}

void hevc_free(hevc_stream_t* h) {
    if (h == NULL) return;
    free(h->slice_data);
    free(h->slice_header);
    free(h->nal);
    free(h->reserved);
    free(h);
}

int hevc_is_irap(hevc_stream_t* h) {
    if (h == NULL || h->nal == NULL) return 0;
    return h->nal->nal_unit_type >= 16 && h->nal->nal_unit_type <= 23;
}

int hevc_is_idr(hevc_stream_t* h) {
    if (h == NULL || h->nal == NULL) return 0;
    return h->nal->nal_unit_type == 19 || h->nal->nal_unit_type == 20;
}

/* Whether a parameter set was read. Without the private record (a stream not
 * made by hevc_new) an SPS counts as read when it has a picture size, which
 * the reader requires, and a PPS is trusted. */
static int sps_was_read(const hevc_stream_t* h, int id) {
    const hevc_private_t* priv = h->reserved;
    if (priv) return priv->sps_read[id];
    return h->sps_table[id].pic_width_in_luma_samples != 0;
}

static int pps_was_read(const hevc_stream_t* h, int id) {
    const hevc_private_t* priv = h->reserved;
    return priv ? priv->pps_read[id] : 1;
}

/* pred_weight_table(): read so that the fields after it are found; the record
 * keeps none of it. */
static int skip_pred_weight_table(bitbuf_t* b, int chroma, int slice_type, int l0, int l1) {
    (void)bs_read_ue(b); /* luma_log2_weight_denom */
    if (chroma) (void)bs_read_se(b); /* delta_chroma_log2_weight_denom */
    int lists = slice_type == HEVC_SLICE_B ? 2 : 1;
    for (int list = 0; list < lists; list++) {
        int n = list ? l1 : l0;
        uint8_t luma_flag[16] = {0};
        uint8_t chroma_flag[16] = {0};
        for (int i = 0; i <= n; i++) luma_flag[i] = (uint8_t)bs_read_u1(b);
        if (chroma) {
            for (int i = 0; i <= n; i++) chroma_flag[i] = (uint8_t)bs_read_u1(b);
        }
        for (int i = 0; i <= n; i++) {
            if (luma_flag[i]) {
                (void)bs_read_se(b); /* delta_luma_weight */
                (void)bs_read_se(b); /* luma_offset */
            }
            if (chroma_flag[i]) {
                for (int j = 0; j < 4; j++) (void)bs_read_se(b); /* weight and offset per component */
            }
        }
        NS_CHECK(bs_overrun(b));
    }
    return 0;
}

static int read_slice_segment_header(hevc_stream_t* h, bitbuf_t* b) {
    hevc_slice_header_t* sh = h->slice_header;
    if (sh == NULL) return -1;
    memset(sh, 0, sizeof(*sh));
    int nal_unit_type = h->nal->nal_unit_type;

    sh->first_slice_segment_in_pic_flag = (int32_t)bs_read_u1(b);
    if (nal_unit_type >= 16 && nal_unit_type <= 23) sh->no_output_of_prior_pics_flag = (int32_t)bs_read_u1(b);
    uint32_t pps_id = bs_read_ue(b);
    NS_CHECK(pps_id > 63);
    sh->slice_pic_parameter_set_id = (int32_t)pps_id;
    /* A slice cannot be read without the parameter sets it names. */
    NS_CHECK(!pps_was_read(h, (int)pps_id));
    hevc_pps_t* pps = &h->pps_table[pps_id];
    int sps_id = pps->pps_seq_parameter_set_id;
    NS_CHECK(sps_id < 0 || sps_id > 15 || !sps_was_read(h, sps_id));
    hevc_sps_t* sps = &h->sps_table[sps_id];
    NS_CHECK(sps->pic_width_in_luma_samples <= 0 || sps->pic_height_in_luma_samples <= 0);
    h->active_pps = pps;
    h->active_sps = sps;
    hevc_private_t* priv = h->reserved;

    if (!sh->first_slice_segment_in_pic_flag) {
        if (pps->dependent_slice_segments_enabled_flag) sh->dependent_slice_segment_flag = (int32_t)bs_read_u1(b);
        int ctb_log2 = sps->log2_min_luma_coding_block_size_minus3 + 3 + sps->log2_diff_max_min_luma_coding_block_size;
        uint64_t ctb = 1ull << ctb_log2;
        uint64_t ctbs = ((uint64_t)sps->pic_width_in_luma_samples + ctb - 1) / ctb *
                        (((uint64_t)sps->pic_height_in_luma_samples + ctb - 1) / ctb);
        sh->slice_segment_address = (int32_t)bs_read_u(b, ceil_log2_u64(ctbs));
    }
    if (!sh->dependent_slice_segment_flag) {
        (void)bs_read_u(b, pps->num_extra_slice_header_bits); /* slice_reserved_flag */
        uint32_t slice_type = bs_read_ue(b);
        NS_CHECK(slice_type > 2);
        sh->slice_type = (int32_t)slice_type;
        if (pps->output_flag_present_flag) sh->pic_output_flag = (int32_t)bs_read_u1(b);
        if (sps->separate_colour_plane_flag == 1) sh->colour_plane_id = (int32_t)bs_read_u(b, 2);

        int used_curr = 0; /* NumPicTotalCurr */
        if (nal_unit_type != 19 && nal_unit_type != 20) {
            sh->slice_pic_order_cnt_lsb = (int32_t)bs_read_u(b, sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
            sh->short_term_ref_pic_set_sps_flag = (int32_t)bs_read_u1(b);
            int num_sets = sps->num_short_term_ref_pic_sets;
            if (!sh->short_term_ref_pic_set_sps_flag) {
                /* The slice's own set goes into the SPS's set record, but only
                 * once the whole header has been read. */
                hevc_st_rps_t rps = sps->st_rps;
                uint8_t num_delta_pocs[65] = {0};
                uint8_t num_used[65] = {0};
                if (priv) memcpy(num_delta_pocs, priv->num_delta_pocs[sps_id], 64);
                NS_CHECK(hevc_read_st_ref_pic_set(&rps, b, num_sets, num_sets, priv ? num_delta_pocs : NULL,
                                                  num_used) < 0);
                used_curr = num_used[num_sets];
                sps->st_rps = rps;
            } else {
                NS_CHECK(num_sets == 0);
                if (num_sets > 1) {
                    uint32_t idx = bs_read_u(b, ceil_log2_u64((uint64_t)num_sets));
                    NS_CHECK(idx >= (uint32_t)num_sets);
                    sh->short_term_ref_pic_set_idx = (int32_t)idx;
                }
                if (priv) used_curr = priv->num_used_curr[sps_id][sh->short_term_ref_pic_set_idx];
            }
            if (sps->long_term_ref_pics_present_flag) {
                uint32_t num_lt_sps = 0;
                if (sps->num_long_term_ref_pics_sps > 0) {
                    num_lt_sps = bs_read_ue(b);
                    NS_CHECK(num_lt_sps > (uint32_t)sps->num_long_term_ref_pics_sps);
                }
                uint32_t num_lt_pics = bs_read_ue(b);
                NS_CHECK(num_lt_pics > 16 || num_lt_sps + num_lt_pics > 16);
                sh->num_long_term_sps = (int32_t)num_lt_sps;
                sh->num_long_term_pics = (int32_t)num_lt_pics;
                for (uint32_t i = 0; i < num_lt_sps + num_lt_pics; i++) {
                    if (i < num_lt_sps) {
                        if (sps->num_long_term_ref_pics_sps > 1) {
                            uint32_t idx = bs_read_u(b, ceil_log2_u64((uint64_t)sps->num_long_term_ref_pics_sps));
                            NS_CHECK(idx >= (uint32_t)sps->num_long_term_ref_pics_sps);
                            sh->lt_idx_sps[i] = (int32_t)idx;
                        }
                        used_curr += sps->used_by_curr_pic_lt_sps_flag[sh->lt_idx_sps[i]] != 0;
                    } else {
                        sh->poc_lsb_lt[i] = (int32_t)bs_read_u(b, sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
                        sh->used_by_curr_pic_lt_flag[i] = (int32_t)bs_read_u1(b);
                        used_curr += sh->used_by_curr_pic_lt_flag[i];
                    }
                    sh->delta_poc_msb_present_flag[i] = (int32_t)bs_read_u1(b);
                    if (sh->delta_poc_msb_present_flag[i]) sh->delta_poc_msb_cycle_lt[i] = (int32_t)bs_read_ue(b);
                }
            }
            if (sps->sps_temporal_mvp_enabled_flag) sh->slice_temporal_mvp_enabled_flag = (int32_t)bs_read_u1(b);
        }
        if (sps->sample_adaptive_offset_enabled_flag) {
            sh->slice_sao_luma_flag = (int32_t)bs_read_u1(b);
            if (sps->chroma_format_idc != 0) sh->slice_sao_chroma_flag = (int32_t)bs_read_u1(b);
        }
        sh->collocated_from_l0_flag = 1;
        if (slice_type == HEVC_SLICE_P || slice_type == HEVC_SLICE_B) {
            int l0 = pps->num_ref_idx_l0_default_active_minus1;
            int l1 = pps->num_ref_idx_l1_default_active_minus1;
            sh->num_ref_idx_active_override_flag = (int32_t)bs_read_u1(b);
            if (sh->num_ref_idx_active_override_flag) {
                uint32_t v0 = bs_read_ue(b);
                NS_CHECK(v0 > 14);
                sh->num_ref_idx_l0_active_minus1 = (int32_t)v0;
                l0 = (int)v0;
                if (slice_type == HEVC_SLICE_B) {
                    uint32_t v1 = bs_read_ue(b);
                    NS_CHECK(v1 > 14);
                    sh->num_ref_idx_l1_active_minus1 = (int32_t)v1;
                    l1 = (int)v1;
                }
            }
            if (pps->lists_modification_present_flag && used_curr > 1) {
                /* ref_pic_lists_modification(): read, not kept. */
                int bits = ceil_log2_u64((uint64_t)used_curr);
                if (bs_read_u1(b)) {
                    for (int i = 0; i <= l0; i++) (void)bs_read_u(b, bits);
                }
                if (slice_type == HEVC_SLICE_B && bs_read_u1(b)) {
                    for (int i = 0; i <= l1; i++) (void)bs_read_u(b, bits);
                }
            }
            if (slice_type == HEVC_SLICE_B) sh->mvd_l1_zero_flag = (int32_t)bs_read_u1(b);
            if (pps->cabac_init_present_flag) sh->cabac_init_flag = (int32_t)bs_read_u1(b);
            if (sh->slice_temporal_mvp_enabled_flag) {
                if (slice_type == HEVC_SLICE_B) sh->collocated_from_l0_flag = (int32_t)bs_read_u1(b);
                if ((sh->collocated_from_l0_flag && l0 > 0) || (!sh->collocated_from_l0_flag && l1 > 0)) {
                    sh->collocated_ref_idx = (int32_t)bs_read_ue(b);
                }
            }
            if ((pps->weighted_pred_flag && slice_type == HEVC_SLICE_P) ||
                (pps->weighted_bipred_flag && slice_type == HEVC_SLICE_B)) {
                NS_CHECK(skip_pred_weight_table(b, sps->chroma_format_idc != 0, (int)slice_type, l0, l1) < 0);
            }
            sh->five_minus_max_num_merge_cand = (int32_t)bs_read_ue(b);
        }
        sh->slice_qp_delta = bs_read_se(b);
        if (pps->pps_slice_chroma_qp_offsets_present_flag) {
            sh->slice_cb_qp_offset = bs_read_se(b);
            sh->slice_cr_qp_offset = bs_read_se(b);
        }
        sh->slice_beta_offset_div2 = pps->pps_beta_offset_div2;
        sh->slice_tc_offset_div2 = pps->pps_tc_offset_div2;
        sh->slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
        if (pps->deblocking_filter_override_enabled_flag) {
            sh->deblocking_filter_override_flag = (int32_t)bs_read_u1(b);
            if (sh->deblocking_filter_override_flag) {
                sh->slice_deblocking_filter_disabled_flag = (int32_t)bs_read_u1(b);
                if (!sh->slice_deblocking_filter_disabled_flag) {
                    sh->slice_beta_offset_div2 = bs_read_se(b);
                    sh->slice_tc_offset_div2 = bs_read_se(b);
                }
            }
        }
        if (pps->pps_loop_filter_across_slices_enabled_flag &&
            (sh->slice_sao_luma_flag || sh->slice_sao_chroma_flag || !sh->slice_deblocking_filter_disabled_flag)) {
            sh->slice_loop_filter_across_slices_enabled_flag = (int32_t)bs_read_u1(b);
        }
    }
    if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
        uint32_t n = bs_read_ue(b);
        NS_CHECK(n > 2700);
        sh->num_entry_point_offsets = (int32_t)n;
        if (n > 0) {
            uint32_t len_minus1 = bs_read_ue(b);
            NS_CHECK(len_minus1 > 31);
            sh->offset_len_minus1 = (int32_t)len_minus1;
            for (uint32_t i = 0; i < n; i++) {
                sh->entry_point_offset_minus1[i] = (int32_t)bs_read_u(b, (int)len_minus1 + 1);
                NS_CHECK(bs_overrun(b));
            }
        }
    }
    if (pps->slice_segment_header_extension_present_flag) {
        uint32_t len = bs_read_ue(b);
        NS_CHECK(len > 256);
        sh->slice_segment_header_extension_length = (int32_t)len;
        for (uint32_t i = 0; i < len; i++) sh->slice_segment_header_extension_data_byte[i] = (int32_t)bs_read_u8(b);
    }
    if (h->slice_data) h->slice_data->header_bits = (int32_t)(bs_bits_consumed(b) + 16);
    return bs_overrun(b) ? -1 : 0;
}

int hevc_read_nal_unit(hevc_stream_t* h, uint8_t* buf, int size) {
    if (h == NULL || h->nal == NULL) return -1;
    hevc_nal_t* nal = h->nal;
    if (size >= 2) {
        nal->nal_unit_type = (buf[0] >> 1) & 63;
        nal->nuh_layer_id = ((buf[0] & 1) << 5) | (buf[1] >> 3);
        nal->nuh_temporal_id_plus1 = buf[1] & 7;
    } else if (size == 1) {
        nal->nal_unit_type = (buf[0] >> 1) & 63;
        nal->nuh_layer_id = (buf[0] & 1) << 5;
        nal->nuh_temporal_id_plus1 = 0;
    } else {
        nal->nal_unit_type = 0;
        nal->nuh_layer_id = 0;
        nal->nuh_temporal_id_plus1 = 0;
    }
    if (size < 0 || size > NALSCAN_MAX_RBSP_SIZE) return -1;
    nal_to_rbsp(buf, (uint64_t)size, 2, nal->rbsp_bytes, &nal->rbsp_length);

    bitbuf_t cursor;
    bitbuf_t* b = &cursor;
    bs_init(b, nal->rbsp_bytes, (size_t)nal->rbsp_length);
    int rc = 0;
    int type = nal->nal_unit_type;
    if ((type >= 0 && type <= 9) || (type >= 16 && type <= 21)) {
        rc = read_slice_segment_header(h, b);
    } else if (type == 32) {
        rc = hevc_read_video_parameter_set_rbsp(h, b);
    } else if (type == 33) {
        rc = hevc_read_seq_parameter_set_rbsp(h, b);
    } else if (type == 34) {
        rc = hevc_read_pic_parameter_set_rbsp(h, b);
    }
    if (rc < 0 || bs_overrun(b)) return -1;
    return size;
}
