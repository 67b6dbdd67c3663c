#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The headers of an AV1 bitstream in the low-overhead format (OBUs with size
// fields): the sequence header and, for each frame, its type and sizes, read
// without decoding. One parser per stream, shared by its frames; one thread
// at a time.
namespace AV1 {

enum ObuType : std::int32_t {
    OBU_INVALID = 0,
    OBU_SEQUENCE_HEADER = 1,
    OBU_TEMPORAL_DELIMITER = 2,
    OBU_FRAME_HEADER = 3,
    OBU_TILE_GROUP = 4,
    OBU_METADATA = 5,
    OBU_FRAME = 6,
    OBU_REDUNDANT_FRAME_HEADER = 7,
    OBU_TILE_LIST = 8,
    OBU_PADDING = 15,
    OBU_RESERVED = 31,
};

// The name the logs print; empty for a type without one.
std::string ObuTypeName(std::int32_t type);

inline constexpr std::uint8_t KEY_FRAME = 0;
inline constexpr std::uint8_t INTER_FRAME = 1;
inline constexpr std::uint8_t INTRA_ONLY_FRAME = 2;
inline constexpr std::uint8_t SWITCH_FRAME = 3;

struct ObuHeader {
    std::int32_t type = 0;
    std::uint64_t headerSize = 0;
    bool hasExtension = false;
    bool hasSizeField = false;
    std::uint8_t temporalId = 0;
    std::uint8_t spatialId = 0;
    std::uint64_t sizeFieldSize = 0;
    std::uint64_t dataSize = 0;

    std::string ToString() const;
};

class Obu {
  public:
    virtual ~Obu() = default;
    ObuHeader header;
};

struct OperatingPoint {
    std::uint32_t operating_point_idc = 0;
    std::uint8_t seq_level_idx = 0;
    bool seq_tier = false;
    bool decoder_model_present_for_this_op = false;
    std::uint32_t decoder_buffer_delay = 0;
    std::uint32_t encoder_buffer_delay = 0;
    bool low_delay_mode_flag = false;
    bool initial_display_delay_present_for_this_op = false;
    std::uint8_t initial_display_delay_minus_1 = 0;
};

class ObuSequenceHeader : public Obu {
  public:
    std::uint8_t seq_profile = 0;
    bool still_picture = false;
    bool reduced_still_picture_header = false;
    bool timing_info_present_flag = false;
    std::uint32_t num_units_in_display_tick = 0;
    std::uint32_t time_scale = 0;
    bool equal_picture_interval = false;
    std::uint32_t num_ticks_per_picture_minus_1 = 0;
    bool decoder_model_info_present_flag = false;
    std::uint8_t buffer_delay_length_minus_1 = 0;
    std::uint32_t num_units_in_decoding_tick = 0;
    std::uint8_t buffer_removal_time_length_minus_1 = 0;
    std::uint8_t frame_presentation_time_length_minus_1 = 0;
    bool initial_display_delay_present_flag = false;
    std::uint8_t operating_points_cnt_minus_1 = 0;
    std::array<OperatingPoint, 32> operating_points{};
    std::uint8_t frame_width_bits_minus_1 = 0;
    std::uint8_t frame_height_bits_minus_1 = 0;
    std::uint32_t max_frame_width_minus_1 = 0;
    std::uint32_t max_frame_height_minus_1 = 0;
    bool frame_id_numbers_present_flag = false;
    std::uint8_t delta_frame_id_length_minus_2 = 0;
    std::uint8_t additional_frame_id_length_minus_1 = 0;
    bool use_128x128_superblock = false;
    bool enable_filter_intra = false;
    bool enable_intra_edge_filter = false;
    bool enable_interintra_compound = false;
    bool enable_masked_compound = false;
    bool enable_warped_motion = false;
    bool enable_dual_filter = false;
    bool enable_order_hint = false;
    bool enable_jnt_comp = false;
    bool enable_ref_frame_mvs = false;
    bool seq_choose_screen_content_tools = false;
    std::uint8_t seq_force_screen_content_tools = 2;
    bool seq_choose_integer_mv = false;
    std::uint8_t seq_force_integer_mv = 2;
    std::uint8_t order_hint_bits_minus_1 = 0;
    std::uint8_t OrderHintBits = 0;
    bool enable_superres = false;
    bool enable_cdef = false;
    bool enable_restoration = false;
    // color_config()
    bool high_bitdepth = false;
    bool twelve_bit = false;
    std::uint8_t BitDepth = 8;
    bool mono_chrome = false;
    bool color_description_present_flag = false;
    std::uint8_t color_primaries = 2;
    std::uint8_t transfer_characteristics = 2;
    std::uint8_t matrix_coefficients = 2;
    bool color_range = false;
    bool subsampling_x = false;
    bool subsampling_y = false;
    std::uint8_t chroma_sample_position = 0;
    bool separate_uv_delta_q = false;
    bool film_grain_params_present = false;
};

struct ObuFrameHeader {
    bool show_existing_frame = false;
    std::uint8_t frame_to_show_map_idx = 0;
    std::uint8_t frame_type = 255;
    bool FrameIsIntra = false;
    bool show_frame = false;
    bool showable_frame = false;
    bool error_resilient_mode = false;
    bool disable_cdf_update = false;
    std::uint8_t allow_screen_content_tools = 0;
    std::uint8_t force_integer_mv = 0;
    std::uint32_t idLen = 0;
    std::uint32_t current_frame_id = 0;
    bool frame_size_override_flag = false;
    std::uint32_t order_hint = 0;
    std::uint8_t primary_ref_frame = 7;
    bool buffer_removal_time_present_flag = false;
    std::uint8_t refresh_frame_flags = 0;
    bool frame_refs_short_signaling = false;
    bool use_superres = false;
    std::uint32_t SuperresDenom = 8;
    std::uint64_t UpscaledWidth = 0;
    bool render_and_frame_size_different = false;
    std::uint64_t FrameWidth = 0;
    std::uint64_t FrameHeight = 0;
    std::uint64_t RenderWidth = 0;
    std::uint64_t RenderHeight = 0;
};

class ObuFrame : public Obu {
  public:
    ObuFrameHeader frameHeader;
};

class ObuParser {
  public:
    enum class Result {
        Ok,          // every OBU read, or the first frame's header read
        Incomplete,  // a header runs past the end: more bytes may complete it
        Error,       // a header the stream cannot hold (oversized leb128, ...)
    };
    // OBU sizes above this are refused (a frame is far smaller).
    static constexpr std::uint64_t kMaxObuSize = 0xFFFFFFFFull;
    static constexpr std::size_t kMaxLeb128Bytes = 8;

    ObuParser();

    // Reads the OBUs of one temporal unit (nothing is kept between calls but
    // the sequence header): the sequence headers and frames found, in order.
    // An OBU_FRAME whose tile data lies past `size` still gives its header:
    // only headers are read.
    Result ParseFrameHeader(const std::uint8_t* data, std::size_t size, std::vector<std::shared_ptr<Obu>>& out);
    std::shared_ptr<ObuSequenceHeader> GetSequenceHeader() const { return m_SequenceHeader; }

  private:
    std::shared_ptr<ObuSequenceHeader> m_SequenceHeader;
    std::array<std::uint8_t, 8> m_RefFrameType{};
    std::array<std::int32_t, 8> m_RefOrderHint{};
};

}  // namespace AV1
