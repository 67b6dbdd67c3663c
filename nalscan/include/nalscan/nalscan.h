/*
 * nalscan: finds NAL units in Annex B byte streams, converts between NAL
 * payloads and RBSP, reads and writes H.264 syntax and reads HEVC parameter
 * sets and slice segment headers.
 *
 * Plain C interface: unmangled names, plain structures whose fields are named
 * after the syntax elements they hold, results as int with -1 for failure.
 * The field order of every record is part of the interface.
 *
 * Threads: no state is shared between streams; one stream (and one cursor)
 * is used by one thread at a time. Any thread may own a stream.
 *
 * Failure rules beyond the plain syntax:
 *  - every identifier or count read from the stream is range-checked before
 *    it indexes a table or sizes a loop; a value the records cannot hold makes
 *    the reader return -1;
 *  - a parameter set is parsed into scratch space and replaces its table
 *    entry only when the whole read succeeded (no overrun, no bad value);
 *  - a slice whose parameter sets were never read is refused.
 * The structure readers and writers return 0 on success and -1 on failure.
 */
#ifndef NALSCAN_NALSCAN_H
#define NALSCAN_NALSCAN_H

#include <stdint.h>

#if defined(NALSCAN_BUILDING)
#define NALSCAN_API __attribute__((visibility("default")))
#else
#define NALSCAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Bit cursor over a byte buffer that it does not own.                       */

typedef struct {
    uint8_t* start;    /* first byte of the buffer */
    uint8_t* pos;      /* byte holding the next bit */
    uint8_t* end;      /* one past the last byte */
    int32_t bits_left; /* 1..8 bits of *pos not yet read or written */
} bitbuf_t;

/* Largest RBSP a stream holds (10 MiB). */
#define NALSCAN_MAX_RBSP_SIZE 0xA00000

/* ------------------------------------------------------------------------ */
/* H.264 records.                                                            */

typedef struct {
    int32_t cpb_cnt_minus1;
    int32_t bit_rate_scale;
    int32_t cpb_size_scale;
    int32_t bit_rate_value_minus1[32];
    int32_t cpb_size_value_minus1[32];
    int32_t cbr_flag[32];
    int32_t initial_cpb_removal_delay_length_minus1;
    int32_t cpb_removal_delay_length_minus1;
    int32_t dpb_output_delay_length_minus1;
    int32_t time_offset_length;
} h264_hrd_t;

typedef struct {
    int32_t aspect_ratio_info_present_flag;
    int32_t aspect_ratio_idc;
    int32_t sar_width;
    int32_t sar_height;
    int32_t overscan_info_present_flag;
    int32_t overscan_appropriate_flag;
    int32_t video_signal_type_present_flag;
    int32_t video_format;
    int32_t video_full_range_flag;
    int32_t colour_description_present_flag;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t chroma_loc_info_present_flag;
    int32_t chroma_sample_loc_type_top_field;
    int32_t chroma_sample_loc_type_bottom_field;
    int32_t timing_info_present_flag;
    int32_t num_units_in_tick; /* full 32 bits as read */
    int32_t time_scale;        /* full 32 bits as read */
    int32_t fixed_frame_rate_flag;
    int32_t nal_hrd_parameters_present_flag;
    int32_t vcl_hrd_parameters_present_flag;
    int32_t low_delay_hrd_flag;
    int32_t pic_struct_present_flag;
    int32_t bitstream_restriction_flag;
    int32_t motion_vectors_over_pic_boundaries_flag;
    int32_t max_bytes_per_pic_denom;
    int32_t max_bits_per_mb_denom;
    int32_t log2_max_mv_length_horizontal;
    int32_t log2_max_mv_length_vertical;
    int32_t max_num_reorder_frames;
    int32_t max_dec_frame_buffering;
} h264_vui_t;

typedef struct {
    int32_t profile_idc;
    int32_t constraint_set0_flag;
    int32_t constraint_set1_flag;
    int32_t constraint_set2_flag;
    int32_t constraint_set3_flag;
    int32_t constraint_set4_flag;
    int32_t constraint_set5_flag;
    int32_t reserved_zero_2bits;
    int32_t level_idc;
    int32_t seq_parameter_set_id;

    int32_t chroma_format_idc;
    int32_t separate_colour_plane_flag;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    int32_t qpprime_y_zero_transform_bypass_flag;
    int32_t seq_scaling_matrix_present_flag;

    int32_t seq_scaling_list_present_flag[12];

    uint8_t ScalingList4x4[6][16];
    int32_t UseDefaultScalingMatrix4x4Flag[6];
    uint8_t ScalingList8x8[6][64];
    int32_t UseDefaultScalingMatrix8x8Flag[6];

    int32_t log2_max_frame_num_minus4;
    int32_t pic_order_cnt_type;
    int32_t log2_max_pic_order_cnt_lsb_minus4;
    int32_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t offset_for_ref_frame[256];

    int32_t max_num_ref_frames;
    int32_t gaps_in_frame_num_value_allowed_flag;
    int32_t pic_width_in_mbs_minus1;
    int32_t pic_height_in_map_units_minus1;
    int32_t frame_mbs_only_flag;
    int32_t mb_adaptive_frame_field_flag;
    int32_t direct_8x8_inference_flag;
    int32_t frame_cropping_flag;
    int32_t frame_crop_left_offset;
    int32_t frame_crop_right_offset;
    int32_t frame_crop_top_offset;
    int32_t frame_crop_bottom_offset;
    int32_t vui_parameters_present_flag;

    h264_vui_t vui;
    /* One HRD record: with both NAL and VCL HRD present it holds the VCL set. */
    h264_hrd_t hrd;
} h264_sps_t;

typedef struct {
    int32_t pic_parameter_set_id;
    int32_t seq_parameter_set_id;
    int32_t entropy_coding_mode_flag;
    int32_t bottom_field_pic_order_in_frame_present_flag;
    int32_t num_slice_groups_minus1;
    int32_t slice_group_map_type;
    int32_t run_length_minus1[8];
    int32_t top_left[8];
    int32_t bottom_right[8];
    int32_t slice_group_change_direction_flag;
    int32_t slice_group_change_rate_minus1;
    int32_t pic_size_in_map_units_minus1;
    int32_t slice_group_id[256];
    int32_t num_ref_idx_l0_default_active_minus1;
    int32_t num_ref_idx_l1_default_active_minus1;
    int32_t weighted_pred_flag;
    int32_t weighted_bipred_idc;
    int32_t pic_init_qp_minus26;
    int32_t pic_init_qs_minus26;
    int32_t chroma_qp_index_offset;
    int32_t deblocking_filter_control_present_flag;
    int32_t constrained_intra_pred_flag;
    int32_t redundant_pic_cnt_present_flag;
    int32_t more_rbsp_data_present; /* 1 when the optional tail was present */
    int32_t transform_8x8_mode_flag;
    int32_t pic_scaling_matrix_present_flag;
    int32_t pic_scaling_list_present_flag[12];
    uint8_t ScalingList4x4[6][16];
    int32_t UseDefaultScalingMatrix4x4Flag[6];
    uint8_t ScalingList8x8[6][64];
    int32_t UseDefaultScalingMatrix8x8Flag[6];
    int32_t second_chroma_qp_index_offset;
} h264_pps_t;

typedef struct {
    int32_t luma_log2_weight_denom;
    int32_t chroma_log2_weight_denom;
    int32_t luma_weight_l0_flag[64];
    int32_t luma_weight_l0[64];
    int32_t luma_offset_l0[64];
    int32_t chroma_weight_l0_flag[64];
    int32_t chroma_weight_l0[64][2];
    int32_t chroma_offset_l0[64][2];
    int32_t luma_weight_l1_flag[64];
    int32_t luma_weight_l1[64];
    int32_t luma_offset_l1[64];
    int32_t chroma_weight_l1_flag[64];
    int32_t chroma_weight_l1[64][2];
    int32_t chroma_offset_l1[64][2];
} h264_weights_t;

typedef struct {
    int32_t reordering_of_pic_nums_idc[64];
    int32_t abs_diff_pic_num_minus1[64];
    int32_t long_term_pic_num[64];
} h264_reorder_list_t;

typedef struct {
    int32_t ref_pic_list_reordering_flag_l0;
    h264_reorder_list_t reorder_l0;
    int32_t ref_pic_list_reordering_flag_l1;
    h264_reorder_list_t reorder_l1;
} h264_reorder_t;

typedef struct {
    int32_t no_output_of_prior_pics_flag;
    int32_t long_term_reference_flag;
    int32_t adaptive_ref_pic_marking_mode_flag;
    int32_t memory_management_control_operation[64];
    int32_t difference_of_pic_nums_minus1[64];
    int32_t long_term_pic_num[64];
    int32_t long_term_frame_idx[64];
    int32_t max_long_term_frame_idx_plus1[64];
} h264_marking_t;

typedef struct {
    int32_t first_mb_in_slice;
    int32_t slice_type;
    int32_t pic_parameter_set_id;
    int32_t colour_plane_id;
    int32_t frame_num;
    int32_t field_pic_flag;
    int32_t bottom_field_flag;
    int32_t idr_pic_id;
    int32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    int32_t redundant_pic_cnt;
    int32_t direct_spatial_mv_pred_flag;
    int32_t num_ref_idx_active_override_flag;
    int32_t num_ref_idx_l0_active_minus1;
    int32_t num_ref_idx_l1_active_minus1;
    int32_t cabac_init_idc;
    int32_t slice_qp_delta;
    int32_t sp_for_switch_flag;
    int32_t slice_qs_delta;
    int32_t disable_deblocking_filter_idc;
    int32_t slice_alpha_c0_offset_div2;
    int32_t slice_beta_offset_div2;
    int32_t slice_group_change_cycle;

    h264_weights_t weights;
    h264_reorder_t reorder;
    h264_marking_t marking;
} h264_slice_header_t;

typedef struct {
    int32_t primary_pic_type;
} h264_aud_t;

typedef struct {
    int32_t slice_id;
    int32_t rbsp_remaining; /* RBSP bytes after the byte holding the read position */
    int32_t header_bits;    /* RBSP bits taken by the slice header */
} h264_slice_data_t;

typedef struct {
    int32_t forbidden_zero_bit;
    int32_t nal_ref_idc;
    int32_t nal_unit_type;
    void* parsed_record; /* record filled by the last NAL unit, or NULL */
    int32_t parsed_size; /* size of that record's type, or 0 */
    uint8_t rbsp_bytes[NALSCAN_MAX_RBSP_SIZE];
    uint64_t rbsp_length;
} h264_nal_t;

typedef struct {
    h264_nal_t* nal;
    h264_sps_t* active_sps;
    h264_pps_t* active_pps;
    h264_aud_t* aud;
    h264_slice_header_t* slice_header;
    h264_slice_data_t* slice_data; /* may be NULL in a caller-built stream */
    h264_sps_t sps_table[32];
    h264_pps_t pps_table[256];
} h264_stream_t;

/* ------------------------------------------------------------------------ */
/* HEVC records.                                                             */

typedef struct {
    int32_t vps_video_parameter_set_id;
} hevc_vps_t;

/* Scaling factors per sizeId (0..3) and matrixId (0..5), raster order; the
 * first 16 (sizeId 0) or 64 bytes of each slot are used. */
typedef struct {
    uint8_t ScalingList[4][6][256];
    int32_t scaling_list_dc_coef_16x16[6]; /* DC value of sizeId 2 */
    int32_t scaling_list_dc_coef_32x32[6]; /* DC value of sizeId 3 */
} hevc_scaling_t;

typedef struct {
    int32_t inter_ref_pic_set_prediction_flag;
    int32_t delta_idx_minus1;
    int32_t delta_rps_sign;
    int32_t abs_delta_rps_minus1;
    int32_t used_by_curr_pic_flag[16];
    int32_t use_delta_flag[16];
    int32_t num_negative_pics;
    int32_t num_positive_pics;
    int32_t delta_poc_s0_minus1[16];
    int32_t used_by_curr_pic_s0_flag[16];
    int32_t delta_poc_s1_minus1[16];
    int32_t used_by_curr_pic_s1_flag[16];
    int32_t rps_bits; /* bits taken by the last st_ref_pic_set() read */
} hevc_st_rps_t;

typedef struct {
    int32_t hevc_sps_reserved_0; /* stays 0 */
    int32_t sps_max_sub_layers_minus1;
    int32_t sps_temporal_id_nesting_flag;

    int32_t general_profile_space;
    int32_t general_tier_flag;
    int32_t general_profile_idc;
    int32_t general_profile_compatibility_flag[32];
    int32_t general_progressive_source_flag;
    int32_t general_interlaced_source_flag;
    int32_t general_non_packed_constraint_flag;
    int32_t general_frame_only_constraint_flag;
    int32_t general_max_12bit_constraint_flag;
    int32_t general_max_10bit_constraint_flag;
    int32_t general_max_8bit_constraint_flag;
    int32_t general_max_422chroma_constraint_flag;
    int32_t general_max_420chroma_constraint_flag;
    int32_t general_max_monochrome_constraint_flag;
    int32_t general_intra_constraint_flag;
    int32_t general_one_picture_only_constraint_flag;
    int32_t general_lower_bit_rate_constraint_flag;
    int32_t general_max_14bit_constraint_flag;
    int32_t general_inbld_flag;
    int32_t general_level_idc;

    int32_t sub_layer_profile_present_flag[7];
    int32_t sub_layer_level_present_flag[7];
    int32_t sub_layer_profile_space[7];
    int32_t sub_layer_tier_flag[7];
    int32_t sub_layer_profile_idc[7];
    int32_t sub_layer_profile_compatibility_flag[7][32];
    int32_t sub_layer_progressive_source_flag[7];
    int32_t sub_layer_interlaced_source_flag[7];
    int32_t sub_layer_non_packed_constraint_flag[7];
    int32_t sub_layer_frame_only_constraint_flag[7];
    int32_t sub_layer_max_12bit_constraint_flag[7];
    int32_t sub_layer_max_10bit_constraint_flag[7];
    int32_t sub_layer_max_8bit_constraint_flag[7];
    int32_t sub_layer_max_422chroma_constraint_flag[7];
    int32_t sub_layer_max_420chroma_constraint_flag[7];
    int32_t sub_layer_max_monochrome_constraint_flag[7];
    int32_t sub_layer_intra_constraint_flag[7];
    int32_t sub_layer_one_picture_only_constraint_flag[7];
    int32_t sub_layer_lower_bit_rate_constraint_flag[7];
    int32_t sub_layer_max_14bit_constraint_flag[7];
    int32_t sub_layer_inbld_flag[7];
    int32_t sub_layer_level_idc[7];

    int32_t sps_seq_parameter_set_id;
    int32_t chroma_format_idc; /* stored as 0 with separate colour planes */
    int32_t separate_colour_plane_flag;
    int32_t pic_width_in_luma_samples;
    int32_t pic_height_in_luma_samples;
    int32_t conformance_window_flag;
    int32_t conf_win_left_offset;
    int32_t conf_win_right_offset;
    int32_t conf_win_top_offset;
    int32_t conf_win_bottom_offset;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    int32_t log2_max_pic_order_cnt_lsb_minus4;
    int32_t sps_sub_layer_ordering_info_present_flag;
    int32_t sps_max_dec_pic_buffering_minus1[7];
    int32_t sps_max_num_reorder_pics[7];
    int32_t sps_max_latency_increase_plus1[7];
    int32_t log2_min_luma_coding_block_size_minus3;
    int32_t log2_diff_max_min_luma_coding_block_size;
    int32_t log2_min_luma_transform_block_size_minus2;
    int32_t log2_diff_max_min_luma_transform_block_size;
    int32_t max_transform_hierarchy_depth_inter;
    int32_t max_transform_hierarchy_depth_intra;
    int32_t scaling_list_enabled_flag;

    hevc_scaling_t scaling;
    int32_t sps_scaling_list_data_present_flag;

    int32_t amp_enabled_flag;
    int32_t sample_adaptive_offset_enabled_flag;
    int32_t pcm_enabled_flag;
    int32_t pcm_sample_bit_depth_luma_minus1;
    int32_t pcm_sample_bit_depth_chroma_minus1;
    int32_t log2_min_pcm_luma_coding_block_size_minus3;
    int32_t log2_diff_max_min_pcm_luma_coding_block_size;
    int32_t pcm_loop_filter_disabled_flag;
    int32_t num_short_term_ref_pic_sets;
    int32_t hevc_sps_reserved_1; /* stays 0 */

    hevc_st_rps_t st_rps; /* the last st_ref_pic_set() read for this SPS */
    int32_t hevc_sps_reserved_2; /* stays 0 */

    int32_t long_term_ref_pics_present_flag;
    int32_t num_long_term_ref_pics_sps;
    int32_t lt_ref_pic_poc_lsb_sps[32];
    int32_t used_by_curr_pic_lt_sps_flag[32];
    int32_t sps_temporal_mvp_enabled_flag;
    int32_t strong_intra_smoothing_enabled_flag;
    int32_t vui_parameters_present_flag;

    struct {
        int32_t aspect_ratio_info_present_flag;
        int32_t aspect_ratio_idc;
        int32_t sar_width;
        int32_t sar_height;
        int32_t overscan_info_present_flag;
        int32_t overscan_appropriate_flag;
        int32_t video_signal_type_present_flag;
        int32_t video_format;
        int32_t video_full_range_flag;
        int32_t colour_description_present_flag;
        int32_t colour_primaries;
        int32_t transfer_characteristics;
        int32_t matrix_coeffs;
        int32_t chroma_loc_info_present_flag;
        int32_t chroma_sample_loc_type_top_field;
        int32_t chroma_sample_loc_type_bottom_field;
        int32_t neutral_chroma_indication_flag;
        int32_t field_seq_flag;
        int32_t frame_field_info_present_flag;
        int32_t default_display_window_flag;
        int32_t def_disp_win_left_offset;
        int32_t def_disp_win_right_offset;
        int32_t def_disp_win_top_offset;
        int32_t def_disp_win_bottom_offset;
        int32_t vui_timing_info_present_flag;
        int32_t vui_num_units_in_tick;
        int32_t vui_time_scale;
        int32_t vui_poc_proportional_to_timing_flag;
        int32_t vui_num_ticks_poc_diff_one_minus1;
        int32_t vui_hrd_parameters_present_flag;
        int32_t bitstream_restriction_flag;
        int32_t tiles_fixed_structure_flag;
        int32_t motion_vectors_over_pic_boundaries_flag;
        int32_t restricted_ref_pic_lists_flag;
        int32_t min_spatial_segmentation_idc;
        int32_t max_bytes_per_pic_denom;
        int32_t max_bits_per_min_cu_denom;
        int32_t log2_max_mv_length_horizontal;
        int32_t log2_max_mv_length_vertical;
    } vui;

    int32_t sps_extension_present_flag;
} hevc_sps_t;

typedef struct {
    int32_t pps_pic_parameter_set_id;
    int32_t pps_seq_parameter_set_id;
    int32_t dependent_slice_segments_enabled_flag;
    int32_t output_flag_present_flag;
    int32_t num_extra_slice_header_bits;
    int32_t sign_data_hiding_enabled_flag;
    int32_t cabac_init_present_flag;
    int32_t num_ref_idx_l0_default_active_minus1;
    int32_t num_ref_idx_l1_default_active_minus1;
    int32_t init_qp_minus26;
    int32_t constrained_intra_pred_flag;
    int32_t transform_skip_enabled_flag;
    int32_t cu_qp_delta_enabled_flag;
    int32_t diff_cu_qp_delta_depth;
    int32_t pps_cb_qp_offset;
    int32_t pps_cr_qp_offset;
    int32_t pps_slice_chroma_qp_offsets_present_flag;
    int32_t weighted_pred_flag;
    int32_t weighted_bipred_flag;
    int32_t transquant_bypass_enabled_flag;
    int32_t tiles_enabled_flag;
    int32_t entropy_coding_sync_enabled_flag;
    int32_t num_tile_columns_minus1;
    int32_t num_tile_rows_minus1;
    int32_t uniform_spacing_flag;
    int32_t column_width_minus1[20];
    int32_t row_height_minus1[22];
    int32_t loop_filter_across_tiles_enabled_flag;
    int32_t pps_loop_filter_across_slices_enabled_flag;
    int32_t deblocking_filter_control_present_flag;
    int32_t deblocking_filter_override_enabled_flag;
    int32_t pps_deblocking_filter_disabled_flag;
    int32_t pps_beta_offset_div2;
    int32_t pps_tc_offset_div2;
    int32_t pps_scaling_list_data_present_flag;
    hevc_scaling_t scaling;
    int32_t lists_modification_present_flag;
    int32_t log2_parallel_merge_level_minus2;
    int32_t slice_segment_header_extension_present_flag;
    int32_t pps_extension_present_flag;
} hevc_pps_t;

typedef struct {
    int32_t first_slice_segment_in_pic_flag;
    int32_t no_output_of_prior_pics_flag;
    int32_t slice_pic_parameter_set_id;
    int32_t dependent_slice_segment_flag;
    int32_t slice_segment_address;
    int32_t slice_type;
    int32_t pic_output_flag;
    int32_t colour_plane_id;
    int32_t slice_pic_order_cnt_lsb;
    int32_t short_term_ref_pic_set_sps_flag;
    int32_t short_term_ref_pic_set_idx;
    int32_t num_long_term_sps;
    int32_t num_long_term_pics;
    int32_t lt_idx_sps[32];
    int32_t poc_lsb_lt[16];
    int32_t used_by_curr_pic_lt_flag[16];
    int32_t delta_poc_msb_present_flag[16];
    int32_t delta_poc_msb_cycle_lt[16];
    int32_t slice_temporal_mvp_enabled_flag;
    int32_t slice_sao_luma_flag;
    int32_t slice_sao_chroma_flag;
    int32_t num_ref_idx_active_override_flag;
    int32_t num_ref_idx_l0_active_minus1;
    int32_t num_ref_idx_l1_active_minus1;
    int32_t mvd_l1_zero_flag;
    int32_t cabac_init_flag;
    int32_t collocated_from_l0_flag;
    int32_t collocated_ref_idx;
    int32_t five_minus_max_num_merge_cand;
    int32_t hevc_slice_reserved_0; /* stays 0 */
    int32_t slice_qp_delta;
    int32_t slice_cb_qp_offset;
    int32_t slice_cr_qp_offset;
    int32_t hevc_slice_reserved_1[4]; /* stay 0 */
    int32_t deblocking_filter_override_flag;
    int32_t slice_deblocking_filter_disabled_flag;
    int32_t slice_beta_offset_div2;
    int32_t slice_tc_offset_div2;
    int32_t slice_loop_filter_across_slices_enabled_flag;
    int32_t num_entry_point_offsets;
    int32_t offset_len_minus1;
    int32_t entry_point_offset_minus1[2700];
    int32_t slice_segment_header_extension_length;
    int32_t slice_segment_header_extension_data_byte[256];
} hevc_slice_header_t;

typedef struct {
    int32_t slice_id;       /* not set */
    int32_t rbsp_remaining; /* not set */
    int32_t header_bits;    /* bits up to the end of the slice segment header, NAL header included */
} hevc_slice_data_t;

typedef struct {
    int32_t nal_unit_type;
    int32_t nuh_layer_id;
    int32_t nuh_temporal_id_plus1;
    uint8_t rbsp_bytes[NALSCAN_MAX_RBSP_SIZE];
    uint64_t rbsp_length;
} hevc_nal_t;

typedef struct {
    hevc_nal_t* nal;
    void* reserved; /* library-private bookkeeping; NULL in a caller-built stream */
    hevc_sps_t* active_sps;
    hevc_pps_t* active_pps;
    hevc_slice_data_t* slice_data;
    hevc_slice_header_t* slice_header;
    hevc_vps_t vps_table[16];
    hevc_sps_t sps_table[16];
    hevc_pps_t pps_table[64];
} hevc_stream_t;

/* ------------------------------------------------------------------------ */
/* Framing and emulation prevention.                                         */

/* Finds the next NAL unit in buf[0..size). nal_start/nal_end are offsets of
 * its first byte and of the next start code (or size). Returns the NAL size,
 * 0 when no start code was found, -1 when size < 3 (outputs untouched). */
NALSCAN_API int find_nal_unit(uint8_t* buf, int size, int* nal_start, int* nal_end, int* sc_len);

/* Copies nal_buf[header_len..nal_size) to rbsp_buf without emulation
 * prevention bytes; rbsp_buf needs nal_size - header_len bytes. */
NALSCAN_API int nal_to_rbsp(const uint8_t* nal_buf, uint64_t nal_size, uint32_t header_len, uint8_t* rbsp_buf,
                            uint64_t* rbsp_size);

/* Escapes *rbsp_size bytes into nal_buf from position nal_start on; *nal_size
 * holds the capacity on entry and the end position on success. Returns the
 * end position or -1 when the capacity is reached. */
NALSCAN_API int rbsp_to_nal(const uint8_t* rbsp_buf, const int* rbsp_size, int nal_start, uint8_t* nal_buf,
                            int* nal_size);

/* ------------------------------------------------------------------------ */
/* H.264 stream.                                                             */

NALSCAN_API h264_stream_t* h264_new(void);
NALSCAN_API void h264_free(h264_stream_t* h);
/* One NAL unit from its header byte on, without start code. Returns size or -1. */
NALSCAN_API int h264_read_nal_unit(h264_stream_t* h, uint8_t* buf, int size);
NALSCAN_API int h264_more_rbsp_data(h264_stream_t* h, bitbuf_t* b);

NALSCAN_API int h264_read_seq_parameter_set_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_scaling_list(bitbuf_t* b, uint8_t* scalingList, int sizeOfScalingList,
                                       int* useDefaultScalingMatrixFlag);
NALSCAN_API int h264_read_vui_parameters(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_hrd_parameters(h264_stream_t* h, bitbuf_t* b);

NALSCAN_API int h264_read_pic_parameter_set_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_access_unit_delimiter_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_slice_layer_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_slice_header(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_ref_pic_list_reordering(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_pred_weight_table(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_dec_ref_pic_marking(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_filler_data_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_end_of_seq_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_end_of_stream_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_rbsp_trailing_bits(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_read_rbsp_slice_trailing_bits(h264_stream_t* h, bitbuf_t* b);

/* Writers: the NAL writers return bytes written (header included) or -1. */
NALSCAN_API int h264_write_nal_unit(h264_stream_t* h, uint8_t* buf, int size);
NALSCAN_API int h264_write_sps_nal_unit(h264_sps_t* sps, uint8_t* buf, int size);
NALSCAN_API int h264_write_pps_nal_unit(h264_sps_t* sps, h264_pps_t* pps, uint8_t* buf, int size);
NALSCAN_API int h264_write_seq_parameter_set_rbsp(h264_sps_t* sps, bitbuf_t* b);
NALSCAN_API int h264_write_vui_parameters(h264_sps_t* sps, bitbuf_t* b);
NALSCAN_API int h264_write_hrd_parameters(h264_sps_t* sps, bitbuf_t* b);
NALSCAN_API int h264_write_pic_parameter_set_rbsp(h264_sps_t* sps, h264_pps_t* pps, bitbuf_t* b);
NALSCAN_API int h264_write_access_unit_delimiter_rbsp(h264_aud_t* aud, bitbuf_t* b);
NALSCAN_API int h264_write_scaling_list(bitbuf_t* b, uint8_t* scalingList, int sizeOfScalingList,
                                        int* useDefaultScalingMatrixFlag);
NALSCAN_API int h264_write_slice_layer_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_write_slice_header(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_write_ref_pic_list_reordering(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_write_pred_weight_table(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_write_dec_ref_pic_marking(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_write_rbsp_slice_trailing_bits(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_write_rbsp_trailing_bits(bitbuf_t* b);
NALSCAN_API int h264_write_filler_data_rbsp(bitbuf_t* b);
NALSCAN_API int h264_write_end_of_seq_rbsp(h264_stream_t* h, bitbuf_t* b);
NALSCAN_API int h264_write_end_of_stream_rbsp(h264_stream_t* h, bitbuf_t* b);

/* ------------------------------------------------------------------------ */
/* HEVC stream (reading only).                                               */

NALSCAN_API hevc_stream_t* hevc_new(void);
NALSCAN_API void hevc_free(hevc_stream_t* h);
/* One NAL unit from its two header bytes on, without start code. Returns size or -1. */
NALSCAN_API int hevc_read_nal_unit(hevc_stream_t* h, uint8_t* buf, int size);
NALSCAN_API int hevc_is_irap(hevc_stream_t* h);
NALSCAN_API int hevc_is_idr(hevc_stream_t* h);

#ifdef __cplusplus
}
#endif

#endif /* NALSCAN_NALSCAN_H */
