/*
 * Checks nalscan against an independent reader, ffmpeg's trace_headers bitstream filter.
 * TraceHeaders runs ffmpeg and turns the filter's log into TracedUnits of named elements with bit
 * positions and values. Per-codec tables map each syntax name to a getter on nalscan's SPS, PPS,
 * slice header or reference-picture-set record. CompareRecord looks up each traced element, first
 * through an optional extra lookup and then by plain name in the table. It counts every match
 * attempt, records mismatches as text, and lists names with no getter as unknown unless a not-kept
 * set excuses them. CompareH264 and CompareHevc choose the record for the unit's NAL type and then
 * check where the slice header ends.
 */
#include "trace_headers.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "nalscan_test_support.h"

namespace nalscan_test {

namespace {

using Index = std::vector<int>;
using Value = std::optional<int64_t>;

// "name[i][j]" -> name and indices.
std::string SplitName(const std::string& full, Index& index) {
    // Example: "name[2][3]" returns "name" and appends 2 and 3 to index. A name without '[' comes
    // back unchanged with index untouched. Parsing stops at the first character after a ']' that
    // is not '[', or at a '[' with no closing ']'.
    const auto bracket = full.find('[');
    if (bracket == std::string::npos) return full;
    for (size_t at = bracket; at < full.size() && full[at] == '[';) {
        const auto close = full.find(']', at);
        if (close == std::string::npos) break;
        index.push_back(std::atoi(full.c_str() + at + 1));
        at = close + 1;
    }
    return full.substr(0, bracket);
}

template <typename T, size_t N>
Value At(const T (&array)[N], const Index& i, size_t k = 0) {
    // A missing or out-of-range index gives nullopt instead of reading past the array.
    // CompareRecord then reports the element as unknown rather than as a mismatch.
    if (i.size() <= k || i[k] < 0 || static_cast<size_t>(i[k]) >= N) return std::nullopt;
    return static_cast<int64_t>(array[i[k]]);
}
template <typename T, size_t N, size_t M>
Value At2(const T (&array)[N][M], const Index& i) {
    // Exactly two indices are required; any other count gives nullopt.
    if (i.size() != 2 || i[0] < 0 || i[1] < 0 || static_cast<size_t>(i[0]) >= N || static_cast<size_t>(i[1]) >= M)
        return std::nullopt;
    return static_cast<int64_t>(array[i[0]][i[1]]);
}

template <typename R>
using Table = std::map<std::string, std::function<Value(const R&, const Index&)>>;

// F and A use the stringized field path as the name, for example "vui.sar_width"; ByPlainName
// later cuts this down to the trace's form. FN and AN give an explicit trace name when it differs
// from the field. F and FN ignore the index, so a traced "x[3]" on a scalar field still compares
// against that one field.
#define F(field) {#field, [](const auto& r, const Index&) -> Value { return r.field; }}
#define FN(name, field) {name, [](const auto& r, const Index&) -> Value { return r.field; }}
#define A(field) {#field, [](const auto& r, const Index& i) -> Value { return At(r.field, i); }}
#define AN(name, field) {name, [](const auto& r, const Index& i) -> Value { return At(r.field, i); }}
#define A2(field) {#field, [](const auto& r, const Index& i) -> Value { return At2(r.field, i); }}

// ----- H.264 -----

const Table<h264_sps_t>& H264Sps() {
    // The function-local static builds the table once and returns it by reference on every later
    // call.
    static const Table<h264_sps_t> table = {
        F(profile_idc), F(constraint_set0_flag), F(constraint_set1_flag), F(constraint_set2_flag),
        F(constraint_set3_flag), F(constraint_set4_flag), F(constraint_set5_flag), F(reserved_zero_2bits),
        F(level_idc), F(seq_parameter_set_id), F(chroma_format_idc), F(separate_colour_plane_flag),
        F(bit_depth_luma_minus8), F(bit_depth_chroma_minus8), F(qpprime_y_zero_transform_bypass_flag),
        F(seq_scaling_matrix_present_flag), A(seq_scaling_list_present_flag), F(log2_max_frame_num_minus4),
        F(pic_order_cnt_type), F(log2_max_pic_order_cnt_lsb_minus4), F(delta_pic_order_always_zero_flag),
        F(offset_for_non_ref_pic), F(offset_for_top_to_bottom_field), F(num_ref_frames_in_pic_order_cnt_cycle),
        A(offset_for_ref_frame), F(max_num_ref_frames),
        FN("gaps_in_frame_num_allowed_flag", gaps_in_frame_num_value_allowed_flag), F(pic_width_in_mbs_minus1),
        F(pic_height_in_map_units_minus1), F(frame_mbs_only_flag), F(mb_adaptive_frame_field_flag),
        F(direct_8x8_inference_flag), F(frame_cropping_flag), F(frame_crop_left_offset),
        F(frame_crop_right_offset), F(frame_crop_top_offset), F(frame_crop_bottom_offset),
        F(vui_parameters_present_flag), F(vui.aspect_ratio_info_present_flag), F(vui.aspect_ratio_idc),
        F(vui.sar_width), F(vui.sar_height), F(vui.overscan_info_present_flag), F(vui.overscan_appropriate_flag),
        F(vui.video_signal_type_present_flag), F(vui.video_format), F(vui.video_full_range_flag),
        F(vui.colour_description_present_flag), F(vui.colour_primaries), F(vui.transfer_characteristics),
        F(vui.matrix_coefficients), F(vui.chroma_loc_info_present_flag), F(vui.chroma_sample_loc_type_top_field),
        F(vui.chroma_sample_loc_type_bottom_field), F(vui.timing_info_present_flag), F(vui.num_units_in_tick),
        F(vui.time_scale), F(vui.fixed_frame_rate_flag), F(vui.nal_hrd_parameters_present_flag),
        F(vui.vcl_hrd_parameters_present_flag), F(vui.low_delay_hrd_flag), F(vui.pic_struct_present_flag),
        F(vui.bitstream_restriction_flag), F(vui.motion_vectors_over_pic_boundaries_flag),
        F(vui.max_bytes_per_pic_denom), F(vui.max_bits_per_mb_denom), F(vui.log2_max_mv_length_horizontal),
        F(vui.log2_max_mv_length_vertical), F(vui.max_num_reorder_frames), F(vui.max_dec_frame_buffering),
        F(hrd.cpb_cnt_minus1), F(hrd.bit_rate_scale), F(hrd.cpb_size_scale), A(hrd.bit_rate_value_minus1),
        A(hrd.cpb_size_value_minus1), A(hrd.cbr_flag), F(hrd.initial_cpb_removal_delay_length_minus1),
        F(hrd.cpb_removal_delay_length_minus1), F(hrd.dpb_output_delay_length_minus1), F(hrd.time_offset_length),
    };
    return table;
}

const Table<h264_pps_t>& H264Pps() {
    static const Table<h264_pps_t> table = {
        F(pic_parameter_set_id), F(seq_parameter_set_id), F(entropy_coding_mode_flag),
        F(bottom_field_pic_order_in_frame_present_flag), F(num_slice_groups_minus1), F(slice_group_map_type),
        A(run_length_minus1), A(top_left), A(bottom_right), F(slice_group_change_direction_flag),
        F(slice_group_change_rate_minus1), F(pic_size_in_map_units_minus1), A(slice_group_id),
        F(num_ref_idx_l0_default_active_minus1), F(num_ref_idx_l1_default_active_minus1), F(weighted_pred_flag),
        F(weighted_bipred_idc), F(pic_init_qp_minus26), F(pic_init_qs_minus26), F(chroma_qp_index_offset),
        F(deblocking_filter_control_present_flag), F(constrained_intra_pred_flag),
        F(redundant_pic_cnt_present_flag), F(transform_8x8_mode_flag), F(pic_scaling_matrix_present_flag),
        A(pic_scaling_list_present_flag), F(second_chroma_qp_index_offset),
    };
    return table;
}

const Table<h264_slice_header_t>& H264Slice() {
    static const Table<h264_slice_header_t> table = {
        F(first_mb_in_slice), F(slice_type), F(pic_parameter_set_id), F(colour_plane_id), F(frame_num),
        F(field_pic_flag), F(bottom_field_flag), F(idr_pic_id), F(pic_order_cnt_lsb), F(delta_pic_order_cnt_bottom),
        A(delta_pic_order_cnt), F(redundant_pic_cnt), F(direct_spatial_mv_pred_flag),
        F(num_ref_idx_active_override_flag), F(num_ref_idx_l0_active_minus1), F(num_ref_idx_l1_active_minus1),
        F(cabac_init_idc), F(slice_qp_delta), F(sp_for_switch_flag), F(slice_qs_delta),
        F(disable_deblocking_filter_idc), F(slice_alpha_c0_offset_div2), F(slice_beta_offset_div2),
        F(slice_group_change_cycle), F(weights.luma_log2_weight_denom), F(weights.chroma_log2_weight_denom),
        A(weights.luma_weight_l0_flag), A(weights.luma_weight_l0), A(weights.luma_offset_l0),
        A(weights.chroma_weight_l0_flag), A2(weights.chroma_weight_l0), A2(weights.chroma_offset_l0),
        A(weights.luma_weight_l1_flag), A(weights.luma_weight_l1), A(weights.luma_offset_l1),
        A(weights.chroma_weight_l1_flag), A2(weights.chroma_weight_l1), A2(weights.chroma_offset_l1),
        FN("ref_pic_list_modification_flag_l0", reorder.ref_pic_list_reordering_flag_l0),
        FN("ref_pic_list_modification_flag_l1", reorder.ref_pic_list_reordering_flag_l1),
        F(marking.no_output_of_prior_pics_flag), F(marking.long_term_reference_flag),
        F(marking.adaptive_ref_pic_marking_mode_flag), A(marking.memory_management_control_operation),
        A(marking.difference_of_pic_nums_minus1), A(marking.long_term_frame_idx),
        A(marking.max_long_term_frame_idx_plus1),
    };
    return table;
}

// Names of syntax whose value nalscan keeps in another form (scaling list
// deltas become the lists) or not at all (trailing and alignment bits).
const std::set<std::string> kH264NotKept = {
    "rbsp_stop_one_bit", "rbsp_alignment_zero_bit", "cabac_alignment_one_bit", "delta_scale",
};

// Fields are looked up by the trace's name with the record's prefix removed
// ("vui.", "hrd.", "weights.", ...): the tables list the nested name, the
// trace the plain one.
template <typename R>
std::map<std::string, const std::function<Value(const R&, const Index&)>*> ByPlainName(const Table<R>& table) {
    // Only the part after the last '.' is kept, so "vui.sar_width" becomes "sar_width". If two
    // entries share a plain name, the one later in the map's alphabetical order of full names
    // wins.
    std::map<std::string, const std::function<Value(const R&, const Index&)>*> plain;
    for (const auto& [name, get] : table) {
        const auto dot = name.rfind('.');
        plain[dot == std::string::npos ? name : name.substr(dot + 1)] = &get;
    }
    return plain;
}

template <typename R>
void CompareRecord(const TracedUnit& unit, const R& record, const Table<R>& table,
                   const std::function<Value(const std::string&, const Index&)>& extra,
                   const std::set<std::string>& notKept, TraceComparison& out) {
    const auto plain = ByPlainName(table);
    for (const auto& e : unit.elements) {
        Index index;
        const std::string name = SplitName(e.name, index);
        // The extra lookup runs first, so NAL header fields and names that depend on context in
        // the trace override the table.
        Value ours = extra ? extra(name, index) : std::nullopt;
        if (!ours) {
            const auto found = plain.find(name);
            if (found != plain.end()) ours = (*found->second)(record, index);
        }
        // An element nobody can supply is skipped without counting. It is reported as "title:
        // name" only if the not-kept set does not list it.
        if (!ours) {
            if (notKept.count(name) == 0) out.unknown.insert(unit.title + ": " + name);
            continue;
        }
        ++out.compared;
        // Both sides are compared as int64_t, so narrower or unsigned fields in nalscan compare by
        // value.
        if (*ours != e.value) {
            std::ostringstream text;
            text << unit.title << ": " << e.name << " at bit " << e.pos << " is " << e.value << ", nalscan has "
                 << *ours;
            out.mismatches.push_back(text.str());
        }
    }
}

// The value of the first element named `name`, or -1.
int64_t TracedValue(const TracedUnit& unit, const std::string& name) {
    // Only the first element with this exact name counts; callers treat the -1 result as a missing
    // id.
    for (const auto& e : unit.elements) {
        if (e.name == name) return e.value;
    }
    return -1;
}

// Where the traced slice header ends: the first alignment bit, or the end of
// the last element.
size_t TracedHeaderEnd(const TracedUnit& unit, const std::set<std::string>& alignment) {
    // Positions count from the start of the NAL unit. Without an alignment element the header ends
    // after the last element, and an empty unit gives 0.
    size_t end = 0;
    for (const auto& e : unit.elements) {
        if (alignment.count(e.name) != 0) return e.pos;
        end = e.pos + e.bits;
    }
    return end;
}

// ----- HEVC -----

const Table<hevc_sps_t>& HevcSps() {
    // matrix_coefficients is mapped by FN because nalscan stores it as vui.matrix_coeffs.
    static const Table<hevc_sps_t> table = {
        F(sps_max_sub_layers_minus1), F(sps_temporal_id_nesting_flag), F(general_profile_space),
        F(general_tier_flag), F(general_profile_idc), A(general_profile_compatibility_flag),
        F(general_progressive_source_flag), F(general_interlaced_source_flag), F(general_non_packed_constraint_flag),
        F(general_frame_only_constraint_flag), F(general_max_12bit_constraint_flag),
        F(general_max_10bit_constraint_flag), F(general_max_8bit_constraint_flag),
        F(general_max_422chroma_constraint_flag), F(general_max_420chroma_constraint_flag),
        F(general_max_monochrome_constraint_flag), F(general_intra_constraint_flag),
        F(general_one_picture_only_constraint_flag), F(general_lower_bit_rate_constraint_flag),
        F(general_max_14bit_constraint_flag), F(general_inbld_flag), F(general_level_idc),
        A(sub_layer_profile_present_flag), A(sub_layer_level_present_flag), A(sub_layer_profile_space),
        A(sub_layer_tier_flag), A(sub_layer_profile_idc), A2(sub_layer_profile_compatibility_flag),
        A(sub_layer_progressive_source_flag), A(sub_layer_interlaced_source_flag),
        A(sub_layer_non_packed_constraint_flag), A(sub_layer_frame_only_constraint_flag), A(sub_layer_level_idc),
        F(sps_seq_parameter_set_id), F(separate_colour_plane_flag), F(pic_width_in_luma_samples),
        F(pic_height_in_luma_samples), F(conformance_window_flag), F(conf_win_left_offset), F(conf_win_right_offset),
        F(conf_win_top_offset), F(conf_win_bottom_offset), F(bit_depth_luma_minus8), F(bit_depth_chroma_minus8),
        F(log2_max_pic_order_cnt_lsb_minus4), F(sps_sub_layer_ordering_info_present_flag),
        A(sps_max_dec_pic_buffering_minus1), A(sps_max_num_reorder_pics), A(sps_max_latency_increase_plus1),
        F(log2_min_luma_coding_block_size_minus3), F(log2_diff_max_min_luma_coding_block_size),
        F(log2_min_luma_transform_block_size_minus2), F(log2_diff_max_min_luma_transform_block_size),
        F(max_transform_hierarchy_depth_inter), F(max_transform_hierarchy_depth_intra), F(scaling_list_enabled_flag),
        F(sps_scaling_list_data_present_flag), F(amp_enabled_flag), F(sample_adaptive_offset_enabled_flag),
        F(pcm_enabled_flag), F(pcm_sample_bit_depth_luma_minus1), F(pcm_sample_bit_depth_chroma_minus1),
        F(log2_min_pcm_luma_coding_block_size_minus3), F(log2_diff_max_min_pcm_luma_coding_block_size),
        F(pcm_loop_filter_disabled_flag), F(num_short_term_ref_pic_sets), F(long_term_ref_pics_present_flag),
        F(num_long_term_ref_pics_sps), A(lt_ref_pic_poc_lsb_sps), A(used_by_curr_pic_lt_sps_flag),
        F(sps_temporal_mvp_enabled_flag), F(strong_intra_smoothing_enabled_flag), F(vui_parameters_present_flag),
        F(vui.aspect_ratio_info_present_flag), F(vui.aspect_ratio_idc), F(vui.sar_width), F(vui.sar_height),
        F(vui.overscan_info_present_flag), F(vui.overscan_appropriate_flag), F(vui.video_signal_type_present_flag),
        F(vui.video_format), F(vui.video_full_range_flag), F(vui.colour_description_present_flag),
        F(vui.colour_primaries), F(vui.transfer_characteristics), FN("matrix_coefficients", vui.matrix_coeffs),
        F(vui.chroma_loc_info_present_flag), F(vui.chroma_sample_loc_type_top_field),
        F(vui.chroma_sample_loc_type_bottom_field), F(vui.neutral_chroma_indication_flag), F(vui.field_seq_flag),
        F(vui.frame_field_info_present_flag), F(vui.default_display_window_flag), F(vui.def_disp_win_left_offset),
        F(vui.def_disp_win_right_offset), F(vui.def_disp_win_top_offset), F(vui.def_disp_win_bottom_offset),
        F(vui.vui_timing_info_present_flag), F(vui.vui_num_units_in_tick), F(vui.vui_time_scale),
        F(vui.vui_poc_proportional_to_timing_flag), F(vui.vui_num_ticks_poc_diff_one_minus1),
        F(vui.vui_hrd_parameters_present_flag), F(vui.bitstream_restriction_flag), F(vui.tiles_fixed_structure_flag),
        F(vui.motion_vectors_over_pic_boundaries_flag), F(vui.restricted_ref_pic_lists_flag),
        F(vui.min_spatial_segmentation_idc), F(vui.max_bytes_per_pic_denom), F(vui.max_bits_per_min_cu_denom),
        F(vui.log2_max_mv_length_horizontal), F(vui.log2_max_mv_length_vertical), F(sps_extension_present_flag),
    };
    return table;
}

const Table<hevc_pps_t>& HevcPps() {
    static const Table<hevc_pps_t> table = {
        F(pps_pic_parameter_set_id), F(pps_seq_parameter_set_id), F(dependent_slice_segments_enabled_flag),
        F(output_flag_present_flag), F(num_extra_slice_header_bits), F(sign_data_hiding_enabled_flag),
        F(cabac_init_present_flag), F(num_ref_idx_l0_default_active_minus1), F(num_ref_idx_l1_default_active_minus1),
        F(init_qp_minus26), F(constrained_intra_pred_flag), F(transform_skip_enabled_flag),
        F(cu_qp_delta_enabled_flag), F(diff_cu_qp_delta_depth), F(pps_cb_qp_offset), F(pps_cr_qp_offset),
        F(pps_slice_chroma_qp_offsets_present_flag), F(weighted_pred_flag), F(weighted_bipred_flag),
        F(transquant_bypass_enabled_flag), F(tiles_enabled_flag), F(entropy_coding_sync_enabled_flag),
        F(num_tile_columns_minus1), F(num_tile_rows_minus1), F(uniform_spacing_flag), A(column_width_minus1),
        A(row_height_minus1), F(loop_filter_across_tiles_enabled_flag), F(pps_loop_filter_across_slices_enabled_flag),
        F(deblocking_filter_control_present_flag), F(deblocking_filter_override_enabled_flag),
        F(pps_deblocking_filter_disabled_flag), F(pps_beta_offset_div2), F(pps_tc_offset_div2),
        F(pps_scaling_list_data_present_flag), F(lists_modification_present_flag),
        F(log2_parallel_merge_level_minus2), F(slice_segment_header_extension_present_flag),
        F(pps_extension_present_flag),
    };
    return table;
}

const Table<hevc_slice_header_t>& HevcSlice() {
    static const Table<hevc_slice_header_t> table = {
        F(first_slice_segment_in_pic_flag), F(no_output_of_prior_pics_flag), F(slice_pic_parameter_set_id),
        F(dependent_slice_segment_flag), F(slice_segment_address), F(slice_type), F(pic_output_flag),
        F(colour_plane_id), F(slice_pic_order_cnt_lsb), F(short_term_ref_pic_set_sps_flag),
        F(short_term_ref_pic_set_idx), F(num_long_term_sps), F(num_long_term_pics), A(lt_idx_sps), A(poc_lsb_lt),
        A(used_by_curr_pic_lt_flag), A(delta_poc_msb_present_flag), A(delta_poc_msb_cycle_lt),
        F(slice_temporal_mvp_enabled_flag), F(slice_sao_luma_flag), F(slice_sao_chroma_flag),
        F(num_ref_idx_active_override_flag), F(num_ref_idx_l0_active_minus1), F(num_ref_idx_l1_active_minus1),
        F(mvd_l1_zero_flag), F(cabac_init_flag), F(collocated_from_l0_flag), F(collocated_ref_idx),
        F(five_minus_max_num_merge_cand), F(slice_qp_delta), F(slice_cb_qp_offset), F(slice_cr_qp_offset),
        F(deblocking_filter_override_flag), F(slice_deblocking_filter_disabled_flag), F(slice_beta_offset_div2),
        F(slice_tc_offset_div2), F(slice_loop_filter_across_slices_enabled_flag), F(num_entry_point_offsets),
        F(offset_len_minus1), A(entry_point_offset_minus1), F(slice_segment_header_extension_length),
        A(slice_segment_header_extension_data_byte),
    };
    return table;
}

const Table<hevc_st_rps_t>& HevcStRps() {
    static const Table<hevc_st_rps_t> table = {
        F(inter_ref_pic_set_prediction_flag), F(delta_idx_minus1), F(delta_rps_sign), F(abs_delta_rps_minus1),
        A(used_by_curr_pic_flag), A(use_delta_flag), F(num_negative_pics), F(num_positive_pics),
        A(delta_poc_s0_minus1), A(used_by_curr_pic_s0_flag), A(delta_poc_s1_minus1), A(used_by_curr_pic_s1_flag),
    };
    return table;
}

// Syntax nalscan does not keep as such: trailing and alignment bits,
// scaling list coding (kept as the lists), HRD and extension data, reserved
// bits, the SPS's VPS id, and the slice's prediction weights and list
// modification.
const std::set<std::string> kHevcNotKept = {
    "forbidden_zero_bit", "rbsp_stop_one_bit", "rbsp_alignment_zero_bit", "alignment_bit_equal_to_one",
    "alignment_bit_equal_to_zero", "general_reserved_zero_35bits", "general_reserved_zero_7bits",
    "general_reserved_zero_43bits", "general_reserved_zero_34bits", "general_reserved_zero_bit",
    "sub_layer_reserved_zero_43bits", "sub_layer_reserved_zero_34bits", "sps_video_parameter_set_id",
    "sub_layer_reserved_zero_bit", "reserved_zero_2bits", "scaling_list_pred_mode_flag",
    "scaling_list_pred_matrix_id_delta", "scaling_list_dc_coef_minus8", "scaling_list_delta_coeff",
    "nal_hrd_parameters_present_flag", "vcl_hrd_parameters_present_flag", "sub_pic_hrd_params_present_flag",
    "tick_divisor_minus2", "du_cpb_removal_delay_increment_length_minus1",
    "sub_pic_cpb_params_in_pic_timing_sei_flag", "dpb_output_delay_du_length_minus1", "bit_rate_scale",
    "cpb_size_scale", "cpb_size_du_scale", "initial_cpb_removal_delay_length_minus1",
    "au_cpb_removal_delay_length_minus1", "dpb_output_delay_length_minus1", "fixed_pic_rate_general_flag",
    "fixed_pic_rate_within_cvs_flag", "elemental_duration_in_tc_minus1", "low_delay_hrd_flag", "cpb_cnt_minus1",
    "bit_rate_value_minus1", "cpb_size_value_minus1", "cpb_size_du_value_minus1", "bit_rate_du_value_minus1",
    "cbr_flag",
    "sps_range_extension_flag", "sps_multilayer_extension_flag", "sps_3d_extension_flag",
    "sps_scc_extension_flag", "sps_extension_4bits", "pps_range_extension_flag", "pps_multilayer_extension_flag",
    "pps_3d_extension_flag", "pps_scc_extension_flag", "pps_extension_4bits", "slice_reserved_flag",
    "luma_log2_weight_denom", "delta_chroma_log2_weight_denom", "luma_weight_l0_flag", "chroma_weight_l0_flag",
    "delta_luma_weight_l0", "luma_offset_l0", "delta_chroma_weight_l0", "delta_chroma_offset_l0",
    "luma_weight_l1_flag", "chroma_weight_l1_flag", "delta_luma_weight_l1", "luma_offset_l1",
    "delta_chroma_weight_l1", "delta_chroma_offset_l1", "ref_pic_list_modification_flag_l0",
    "list_entry_l0", "ref_pic_list_modification_flag_l1", "list_entry_l1",
};

// Elements with these names are compared against the SPS's st_rps record for SPS and slice units
// alike, rather than through the unit's own table.
const std::set<std::string> kStRpsNames = {
    "inter_ref_pic_set_prediction_flag", "delta_idx_minus1", "delta_rps_sign", "abs_delta_rps_minus1",
    "used_by_curr_pic_flag", "use_delta_flag", "num_negative_pics", "num_positive_pics", "delta_poc_s0_minus1",
    "used_by_curr_pic_s0_flag", "delta_poc_s1_minus1", "used_by_curr_pic_s1_flag",
};

}  // namespace

std::vector<TracedUnit> TraceHeaders(const std::string& file) {
    // ffmpeg prints the trace on its log; FFREPORT sends the log to a file.
    const std::string report = file + ".trace.log";
    // Any earlier FFREPORT is saved and restored afterwards, so only this ffmpeg run writes the
    // report.
    const std::string previous = std::getenv("FFREPORT") ? std::getenv("FFREPORT") : "";
    setenv("FFREPORT", ("file=" + report + ":level=32").c_str(), 1);
    // Stream copy into the null muxer runs the filter without decoding, and -v error keeps the
    // console quiet while FFREPORT still receives the trace.
    const int status = Run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-c", "copy", "-bsf:v", "trace_headers",
                            "-f", "null", "-"});
    if (previous.empty()) {
        unsetenv("FFREPORT");
    } else {
        setenv("FFREPORT", previous.c_str(), 1);
    }
    std::vector<TracedUnit> units;
    if (status != 0) return units;
    std::ifstream in(report);
    std::string line;
    // Lines before the first "Packet:" are the trace of the extradata copy, which is skipped.
    bool inPackets = false;
    while (std::getline(in, line)) {
        static const std::string kTag = "[trace_headers @ ";
        const auto tag = line.find(kTag);
        if (tag == std::string::npos) continue;
        // The useful text starts after the "] " that closes the filter's log tag; lines without
        // that tag are ignored.
        const auto close = line.find("] ", tag);
        if (close == std::string::npos) continue;
        const std::string text = line.substr(close + 2);
        // rfind with position 0 tests whether the text starts with "Packet:".
        if (text.rfind("Packet:", 0) == 0) {
            inPackets = true;
            continue;
        }
        if (!inPackets || text.empty()) continue;
        // An element line starts with its bit position. e.bits is the length of the printed bit
        // string, so for example "0101" gives 4. Lines that do not parse fully, or that come
        // before any unit has been opened, are dropped.
        if (text[0] >= '0' && text[0] <= '9') {
            // "<pos> <name> <bits> = <value>"
            std::istringstream fields(text);
            TracedElement e;
            std::string bits, equals;
            if (!(fields >> e.pos >> e.name >> bits >> equals >> e.value) || equals != "=" || units.empty()) continue;
            e.bits = bits.size();
            units.back().elements.push_back(e);
        } else if (text.rfind("nal_unit_type", 0) != 0) {
            units.push_back({text, {}});
        }
    }
    return units;
}

// Both slice types, 1 and 5, share the title "Slice Header"; every other type gets "" and is not
// compared.
std::string H264TraceTitle(int type) {
    switch (type) {
        case 7: return "Sequence Parameter Set";
        case 8: return "Picture Parameter Set";
        case 1:
        case 5: return "Slice Header";
        default: return "";
    }
}

void CompareH264(const TracedUnit& unit, const h264_stream_t& h, TraceComparison& out) {
    // Only NAL header fields are answered here. Every other name returns nullopt and falls through
    // to the record's table.
    const auto nal = [&h](const std::string& name, const Index&) -> Value {
        if (name == "forbidden_zero_bit") return h.nal->forbidden_zero_bit;
        if (name == "nal_ref_idc") return h.nal->nal_ref_idc;
        if (name == "nal_unit_type") return h.nal->nal_unit_type;
        return std::nullopt;
    };
    const int type = h.nal->nal_unit_type;
    // The SPS record is taken from sps_table by the id shown in the trace, not from the active
    // SPS. Ids outside 0 to 31 are reported as a mismatch and nothing else is compared.
    if (type == 7) {
        // The record of the set just read, found by the id the trace shows.
        const int64_t id = TracedValue(unit, "seq_parameter_set_id");
        if (id < 0 || id >= 32) {
            out.mismatches.push_back("SPS without an id in the trace");
            return;
        }
        const h264_sps_t& s = h.sps_table[id];
        // One HRD record is kept: with both NAL and VCL HRD present it is the
        // VCL one, so the NAL set is not compared then.
        const bool bothHrd = s.vui.nal_hrd_parameters_present_flag && s.vui.vcl_hrd_parameters_present_flag;
        // When both HRD sets are present, kept is rebuilt without the NAL HRD block. That block
        // starts at nal_hrd_parameters_present_flag, whose own element is kept, and ends at
        // vcl_hrd_parameters_present_flag. When only one set is present, the loop breaks at once
        // and kept equals unit.
        TracedUnit kept = unit;
        if (bothHrd) kept.elements.clear();
        bool inNalHrd = false;
        for (const auto& e : unit.elements) {
            if (!bothHrd) break;
            if (e.name == "nal_hrd_parameters_present_flag") inNalHrd = true;
            if (e.name == "vcl_hrd_parameters_present_flag") inNalHrd = false;
            if (!inNalHrd || e.name == "nal_hrd_parameters_present_flag") kept.elements.push_back(e);
        }
        CompareRecord(kept, s, H264Sps(), nal, kH264NotKept, out);
    } else if (type == 8) {
        // PPS records are looked up by traced id in the same way, with ids from 0 to 255 accepted.
        const int64_t id = TracedValue(unit, "pic_parameter_set_id");
        if (id < 0 || id >= 256) {
            out.mismatches.push_back("PPS without an id in the trace");
            return;
        }
        CompareRecord(unit, h.pps_table[id], H264Pps(), nal, kH264NotKept, out);
    } else if (type == 1 || type == 5) {
        const h264_slice_header_t& sh = *h.slice_header;
        // Reordering entries use one name for either list, and marking reuses
        // long_term_pic_num: the walk keeps track of which list or part the
        // trace is in.
        int list = 0;
        // current[list] starts at -1. Each modification_of_pic_nums_idc increments it first, so
        // the first entry uses index 0, and the values that follow reuse that entry's index.
        // Example: idc, abs_diff, idc gives indices 0, 0 and 1. The & 63 keeps every index between
        // 0 and 63.
        int current[2] = {-1, -1};
        bool inMarking = false;
        int mmco = -1;
        const auto slice = [&](const std::string& name, const Index& index) -> Value {
            if (Value v = nal(name, index)) return v;
            const h264_reorder_list_t& l = list == 0 ? sh.reorder.reorder_l0 : sh.reorder.reorder_l1;
            const int at = current[list] & 63;
            if (name == "modification_of_pic_nums_idc") return l.reordering_of_pic_nums_idc[++current[list] & 63];
            if (name == "abs_diff_pic_num_minus1") return l.abs_diff_pic_num_minus1[at];
            // long_term_pic_num is read from the reorder list until
            // adaptive_ref_pic_marking_mode_flag is seen. After that it is read from the marking
            // operation.
            if (name == "long_term_pic_num" && !inMarking) return l.long_term_pic_num[at];
            // Marking operations are traced without an index, in order.
            const h264_marking_t& m = sh.marking;
            // mmco works like current: it is incremented at each operation, and the operation's
            // arguments reuse its index.
            if (name == "memory_management_control_operation") return m.memory_management_control_operation[++mmco & 63];
            const int op = mmco & 63;
            if (name == "difference_of_pic_nums_minus1") return m.difference_of_pic_nums_minus1[op];
            if (name == "long_term_pic_num") return m.long_term_pic_num[op];
            if (name == "long_term_frame_idx") return m.long_term_frame_idx[op];
            if (name == "max_long_term_frame_idx_plus1") return m.max_long_term_frame_idx_plus1[op];
            return std::nullopt;
        };
        // Each element is compared on its own, so the lambda's counters advance in trace order.
        // The list switches to l1 when its flag appears.
        for (const auto& e : unit.elements) {
            if (e.name == "ref_pic_list_modification_flag_l1") list = 1;
            if (e.name == "adaptive_ref_pic_marking_mode_flag") inMarking = true;
            CompareRecord(TracedUnit{unit.title, {e}}, sh, H264Slice(), slice, kH264NotKept, out);
        }
        if (h.slice_data != nullptr) {
            // For CABAC slices the header ends at cabac_alignment_one_bit; otherwise it ends after
            // the last traced element.
            const size_t end = TracedHeaderEnd(unit, {"cabac_alignment_one_bit"});
            ++out.compared;
            // Traced positions include the 8-bit NAL header, so header_bits plus 8 must equal the
            // traced end.
            if (end != static_cast<size_t>(h.slice_data->header_bits) + 8) {
                out.mismatches.push_back("Slice Header: ends at bit " + std::to_string(end) + ", nalscan read " +
                                         std::to_string(h.slice_data->header_bits) + " header bits after the NAL header");
            }
        }
    }
}

}  // namespace nalscan_test

namespace nalscan_test {

// Every type up to 21, reserved ones included, is treated as a slice segment. Only 32, 33 and 34
// are parameter sets that get compared.
std::string HevcTraceTitle(int type) {
    if (type == 32) return "Video Parameter Set";
    if (type == 33) return "Sequence Parameter Set";
    if (type == 34) return "Picture Parameter Set";
    if (type <= 21) return "Slice Segment Header";
    return "";
}

void CompareHevc(const TracedUnit& unit, const hevc_stream_t& h, TraceComparison& out) {
    const int type = h.nal->nal_unit_type;
    // Only the three NAL header fields that nalscan keeps are answered here; everything else falls
    // through to the table.
    const auto nal = [&h](const std::string& name, const Index&) -> Value {
        if (name == "nal_unit_type") return h.nal->nal_unit_type;
        if (name == "nuh_layer_id") return h.nal->nuh_layer_id;
        if (name == "nuh_temporal_id_plus1") return h.nal->nuh_temporal_id_plus1;
        return std::nullopt;
    };
    // The SPS keeps the last short-term reference picture set it read (a
    // slice's own set goes there too): earlier sets are not compared.
    const hevc_sps_t* sps = h.active_sps;
    const hevc_pps_t* pps = h.active_pps;
    // SPS and PPS elements are compared against the table entry for the traced id. An id outside 0
    // to 15 for an SPS, or 0 to 63 for a PPS, leaves a null record, and that unit's elements are
    // then skipped without being reported.
    if (type == 33) {
        const int64_t id = TracedValue(unit, "sps_seq_parameter_set_id");
        sps = id >= 0 && id < 16 ? &h.sps_table[id] : nullptr;
    } else if (type == 34) {
        const int64_t id = TracedValue(unit, "pps_pic_parameter_set_id");
        pps = id >= 0 && id < 64 ? &h.pps_table[id] : nullptr;
    }
    // A set starts with its prediction flag, or (the first set of an SPS,
    // or a slice's set when the SPS has none) with num_negative_pics.
    size_t lastSetStart = 0;
    // The result is the index of the last set's first element. Example: an SPS with three sets,
    // where set 0 opens at num_negative_pics and sets 1 and 2 open at their prediction flags,
    // gives the index of set 2's flag. A num_negative_pics that follows a prediction flag belongs
    // to the set that flag opened.
    for (size_t i = 0; i < unit.elements.size(); ++i) {
        const std::string& n = unit.elements[i].name;
        if (n == "inter_ref_pic_set_prediction_flag" ||
            (n == "num_negative_pics" && (i == 0 || unit.elements[i - 1].name != "inter_ref_pic_set_prediction_flag"))) {
            lastSetStart = i;
        }
    }
    const std::set<std::string>& notKept = kHevcNotKept;
    for (size_t i = 0; i < unit.elements.size(); ++i) {
        const TracedElement& e = unit.elements[i];
        Index index;
        const std::string base = SplitName(e.name, index);
        TracedUnit one{unit.title, {e}};
        if (kStRpsNames.count(base) != 0) {
            // Set elements before the last set are skipped silently. For a slice, the sets come
            // from the active SPS.
            if (sps == nullptr || i < lastSetStart) continue;
            CompareRecord(one, sps->st_rps, HevcStRps(), nal, notKept, out);
            continue;
        }
        // For a VPS, only vps_video_parameter_set_id is compared; its other elements are neither
        // compared nor listed as unknown.
        if (type == 32) {
            // The VPS record keeps its identifier only.
            if (base == "vps_video_parameter_set_id") {
                ++out.compared;
                // The traced id is masked with & 15, so the vps_table index always lies between 0
                // and 15.
                const int64_t ours = h.vps_table[e.value & 15].vps_video_parameter_set_id;
                if (ours != e.value) out.mismatches.push_back("VPS id " + std::to_string(e.value));
            }
        } else if (type == 33 && sps != nullptr) {
            // With separate colour planes the format is kept as 0 (4:0:0 per plane).
            const auto chroma = [&](const std::string& name, const Index& i) -> Value {
                // The traced chroma_format_idc is compared with 3 whenever
                // separate_colour_plane_flag is set.
                if (name == "chroma_format_idc") return sps->separate_colour_plane_flag ? 3 : sps->chroma_format_idc;
                return nal(name, i);
            };
            CompareRecord(one, *sps, HevcSps(), chroma, notKept, out);
        } else if (type == 34 && pps != nullptr) {
            CompareRecord(one, *pps, HevcPps(), nal, notKept, out);
        } else if (type <= 21 && h.slice_header != nullptr) {
            CompareRecord(one, *h.slice_header, HevcSlice(), nal, notKept, out);
        }
    }
    if (type <= 21 && h.slice_data != nullptr) {
        // The header ends where alignment_bit_equal_to_one starts, at the same place the peer test
        // looks for byte_alignment().
        const size_t end = TracedHeaderEnd(unit, {"alignment_bit_equal_to_one"});
        ++out.compared;
        // Unlike H.264, no 8 is added: here header_bits already counts the 16-bit NAL header, just
        // as the traced positions do.
        if (end != static_cast<size_t>(h.slice_data->header_bits)) {
            out.mismatches.push_back("Slice Segment Header: ends at bit " + std::to_string(end) + ", nalscan read " +
                                     std::to_string(h.slice_data->header_bits) + " bits");
        }
    }
}

}  // namespace nalscan_test
