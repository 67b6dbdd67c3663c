/*
 * Reads AV1 OBU headers out of a byte buffer bit by bit and fills sequence-header and frame-header
 * objects without touching tile data. ParseFrameHeader walks the OBUs in order: it reads each one-
 * or two-byte header and leb128 size, passes a sequence-header payload to ReadSequenceHeader and
 * an OBU_FRAME payload to ReadFrameHeader, then seeks past the payload. Read failures travel as
 * two exception types, Overrun when bytes run out and Invalid for values the stream cannot hold,
 * which the outer loop turns into Incomplete and Error. The last sequence header read is kept in
 * the parser, and later frame headers are read against it and the parser's eight-slot reference
 * type and order-hint arrays.
 */
#include "video/src/av1/obu_parser.h"

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"
#include "utils/bit_reader.h"

namespace AV1 {

namespace {

// A header runs past the bytes there are.
struct Overrun {};
// A header the stream cannot hold.
struct Invalid {};

// f(n) over the landed bit reader; checks before reading, so a header cut
// short is an expected outcome (UDP chunks) and logs nothing.
class Bits {
  public:
    Bits(const std::uint8_t* data, std::size_t size) : m_Reader(data, size) {}

    // Reads n bits as one value; n of 0 reads nothing and yields 0, so fields of width 0 (order
    // hints when OrderHintBits is 0) go through the same call. When fewer than n bits remain it
    // throws Overrun instead of reading.
    std::uint32_t f(std::uint64_t n) {
        if (n == 0) {
            return 0;
        }
        if (m_Reader.readableBits(n) < n) {
            throw Overrun{};
        }
        return *m_Reader.readBits(n);
    }
    bool flag() { return f(1) != 0; }
    // Counts zero bits up to the first one bit, then reads that many bits as a suffix: value =
    // 2^zeros - 1 + suffix. Example: bits 0 0 1 then 0 1 give zeros 2, so 3 + 1 = 4. At 32 zeros
    // it stops and returns the largest 32-bit value.
    std::uint32_t uvlc() {
        std::uint32_t leadingZeros = 0;
        while (f(1) == 0) {
            ++leadingZeros;
            if (leadingZeros >= 32) {
                // The value saturates; the remaining bits are not read.
                return 0xFFFFFFFFu;
            }
        }
        return ((1u << leadingZeros) - 1u) + f(leadingZeros);
    }
    void align() { m_Reader.alignToNextByte(); }
    // Offset of the next whole byte: a partly read byte counts as consumed, so after 10 bits this
    // gives 2. The payload start is taken from it after the leb128 size.
    std::uint64_t byteOffset() { return m_Reader.getByteOffset() + (m_Reader.getBitOffset() != 0 ? 1 : 0); }
    std::uint64_t bytesLeft() { return m_Reader.bytesLeft(); }
    bool more() { return m_Reader.hasMoreBits(); }
    // ParseFrameHeader uses this to jump over a payload, however far the separate payload reader
    // got.
    void seek(std::uint64_t offset) { m_Reader.resetOffset(offset); }

  private:
    KestroUtils::SingleBitReader m_Reader;
};

// The tick count per picture is present only when equal_picture_interval is set.
void ReadTimingInfo(Bits& b, ObuSequenceHeader& s) {
    s.num_units_in_display_tick = b.f(32);
    s.time_scale = b.f(32);
    s.equal_picture_interval = b.flag();
    if (s.equal_picture_interval) {
        s.num_ticks_per_picture_minus_1 = b.uvlc();
    }
}

// BitDepth is derived first because the profile 2 subsampling choice depends on it: profile 2 with
// high_bitdepth reads twelve_bit (12 or 10), others give 10 or 8, and a profile above 2 leaves 0.
// Colours default to 2 each when no description is present.
void ReadColorConfig(Bits& b, ObuSequenceHeader& s) {
    s.high_bitdepth = b.flag();
    if (s.seq_profile == 2 && s.high_bitdepth) {
        s.twelve_bit = b.flag();
        s.BitDepth = s.twelve_bit ? 12 : 10;
    } else {
        s.BitDepth = s.high_bitdepth ? 10 : 8;
    }
    if (s.seq_profile > 2) {
        s.BitDepth = 0;
    }
    // Profile 1 never reads the mono_chrome bit.
    s.mono_chrome = s.seq_profile == 1 ? false : b.flag();
    s.color_description_present_flag = b.flag();
    if (s.color_description_present_flag) {
        s.color_primaries = static_cast<std::uint8_t>(b.f(8));
        s.transfer_characteristics = static_cast<std::uint8_t>(b.f(8));
        s.matrix_coefficients = static_cast<std::uint8_t>(b.f(8));
    } else {
        s.color_primaries = 2;
        s.transfer_characteristics = 2;
        s.matrix_coefficients = 2;
    }
    // Monochrome fixes both subsampling flags and skips the separate_uv_delta_q bit.
    if (s.mono_chrome) {
        s.color_range = b.flag();
        s.subsampling_x = true;
        s.subsampling_y = true;
        s.chroma_sample_position = 0;
        s.separate_uv_delta_q = false;
        return;
    }
    // Primaries 1, transfer 13 and matrix 0 together mean full range and no subsampling, with no
    // color_range bit read.
    if (s.color_primaries == 1 && s.transfer_characteristics == 13 && s.matrix_coefficients == 0) {
        s.color_range = true;
        s.subsampling_x = false;
        s.subsampling_y = false;
    } else {
        s.color_range = b.flag();
        if (s.seq_profile == 0) {
            s.subsampling_x = true;
            s.subsampling_y = true;
        } else if (s.seq_profile == 1) {
            s.subsampling_x = false;
            s.subsampling_y = false;
        } else if (s.BitDepth == 12) {
            s.subsampling_x = b.flag();
            s.subsampling_y = s.subsampling_x ? b.flag() : false;
        } else {
            s.subsampling_x = true;
            s.subsampling_y = false;
        }
        // The chroma sample position is present only when both directions are subsampled.
        if (s.subsampling_x && s.subsampling_y) {
            s.chroma_sample_position = static_cast<std::uint8_t>(b.f(2));
        }
    }
    s.separate_uv_delta_q = b.flag();
}

// Fields are read in bitstream order into a new object; a reduced still-picture header skips
// timing, decoder model and operating points and keeps a single level in operating point 0. The
// caller bounds the reader by the OBU size, so an Overrun here means the payload is shorter than
// its content.
std::shared_ptr<ObuSequenceHeader> ReadSequenceHeader(Bits& b) {
    auto s = std::make_shared<ObuSequenceHeader>();
    s->seq_profile = static_cast<std::uint8_t>(b.f(3));
    s->still_picture = b.flag();
    s->reduced_still_picture_header = b.flag();
    if (s->reduced_still_picture_header) {
        s->operating_points[0].seq_level_idx = static_cast<std::uint8_t>(b.f(5));
    } else {
        s->timing_info_present_flag = b.flag();
        if (s->timing_info_present_flag) {
            ReadTimingInfo(b, *s);
            s->decoder_model_info_present_flag = b.flag();
            if (s->decoder_model_info_present_flag) {
                s->buffer_delay_length_minus_1 = static_cast<std::uint8_t>(b.f(5));
                s->num_units_in_decoding_tick = b.f(32);
                s->buffer_removal_time_length_minus_1 = static_cast<std::uint8_t>(b.f(5));
                s->frame_presentation_time_length_minus_1 = static_cast<std::uint8_t>(b.f(5));
            }
        }
        s->initial_display_delay_present_flag = b.flag();
        s->operating_points_cnt_minus_1 = static_cast<std::uint8_t>(b.f(5));
        // operating_points_cnt_minus_1 is 5 bits, at most 31, so i stays inside the 32-entry
        // array.
        for (std::size_t i = 0; i <= s->operating_points_cnt_minus_1; ++i) {
            OperatingPoint& op = s->operating_points[i];
            op.operating_point_idc = b.f(12);
            op.seq_level_idx = static_cast<std::uint8_t>(b.f(5));
            // The tier bit exists only for levels above 7.
            op.seq_tier = op.seq_level_idx > 7 ? b.flag() : false;
            if (s->decoder_model_info_present_flag) {
                op.decoder_model_present_for_this_op = b.flag();
                if (op.decoder_model_present_for_this_op) {
                    // Both delays are buffer_delay_length_minus_1 + 1 bits wide, 1 to 32.
                    const std::uint32_t n = s->buffer_delay_length_minus_1 + 1u;
                    op.decoder_buffer_delay = b.f(n);
                    op.encoder_buffer_delay = b.f(n);
                    op.low_delay_mode_flag = b.flag();
                }
            }
            if (s->initial_display_delay_present_flag) {
                op.initial_display_delay_present_for_this_op = b.flag();
                if (op.initial_display_delay_present_for_this_op) {
                    op.initial_display_delay_minus_1 = static_cast<std::uint8_t>(b.f(4));
                }
            }
        }
    }
    s->frame_width_bits_minus_1 = static_cast<std::uint8_t>(b.f(4));
    s->frame_height_bits_minus_1 = static_cast<std::uint8_t>(b.f(4));
    // The maxima use the widths just read: frame_width_bits_minus_1 of 10 reads 11 bits, so up to
    // 2047, a width of up to 2048 once 1 is added back.
    s->max_frame_width_minus_1 = b.f(s->frame_width_bits_minus_1 + 1u);
    s->max_frame_height_minus_1 = b.f(s->frame_height_bits_minus_1 + 1u);
    s->frame_id_numbers_present_flag = s->reduced_still_picture_header ? false : b.flag();
    if (s->frame_id_numbers_present_flag) {
        s->delta_frame_id_length_minus_2 = static_cast<std::uint8_t>(b.f(4));
        s->additional_frame_id_length_minus_1 = static_cast<std::uint8_t>(b.f(3));
    }
    s->use_128x128_superblock = b.flag();
    s->enable_filter_intra = b.flag();
    s->enable_intra_edge_filter = b.flag();
    if (s->reduced_still_picture_header) {
        s->seq_force_screen_content_tools = 2;
        s->seq_force_integer_mv = 2;
        s->OrderHintBits = 0;
    } else {
        s->enable_interintra_compound = b.flag();
        s->enable_masked_compound = b.flag();
        s->enable_warped_motion = b.flag();
        s->enable_dual_filter = b.flag();
        s->enable_order_hint = b.flag();
        if (s->enable_order_hint) {
            s->enable_jnt_comp = b.flag();
            s->enable_ref_frame_mvs = b.flag();
        }
        s->seq_choose_screen_content_tools = b.flag();
        // A seq_choose bit set stores 2, otherwise the next bit is the forced value 0 or 1;
        // ReadFrameHeader reads a per-frame bit only where it finds 2.
        s->seq_force_screen_content_tools =
            s->seq_choose_screen_content_tools ? 2 : static_cast<std::uint8_t>(b.f(1));
        // Integer motion vectors are signalled only when screen content tools may be on; otherwise
        // 2 is stored.
        if (s->seq_force_screen_content_tools > 0) {
            s->seq_choose_integer_mv = b.flag();
            s->seq_force_integer_mv = s->seq_choose_integer_mv ? 2 : static_cast<std::uint8_t>(b.f(1));
        } else {
            s->seq_force_integer_mv = 2;
        }
        if (s->enable_order_hint) {
            s->order_hint_bits_minus_1 = static_cast<std::uint8_t>(b.f(3));
            // OrderHintBits is the width of every order hint read later; 0 makes those reads
            // return 0 without consuming bits.
            s->OrderHintBits = s->order_hint_bits_minus_1 + 1;
        } else {
            s->OrderHintBits = 0;
        }
    }
    s->enable_superres = b.flag();
    s->enable_cdef = b.flag();
    s->enable_restoration = b.flag();
    ReadColorConfig(b, *s);
    s->film_grain_params_present = b.flag();
    return s;
}

// Computes the coded width from the upscaled one, so FrameWidth must hold the full width on entry.
// SuperresDenom is 8 without superres, else 9..16 from three bits. Rounds to nearest: width 1920
// with denominator 16 gives (15360 + 8) / 16 = 960; with 8 the width is unchanged.
void SuperresParams(Bits& b, const ObuSequenceHeader& s, ObuFrameHeader& h) {
    h.use_superres = s.enable_superres ? b.flag() : false;
    h.SuperresDenom = h.use_superres ? b.f(3) + 9u : 8u;
    h.UpscaledWidth = h.FrameWidth;
    h.FrameWidth = (h.UpscaledWidth * 8 + h.SuperresDenom / 2) / h.SuperresDenom;
}

// With an override the sizes come from the frame using the sequence's bit widths, otherwise from
// the sequence maxima; each stored minus-1 value gets its 1 back.
void FrameSize(Bits& b, const ObuSequenceHeader& s, ObuFrameHeader& h) {
    if (h.frame_size_override_flag) {
        h.FrameWidth = b.f(s.frame_width_bits_minus_1 + 1u) + 1ull;
        h.FrameHeight = b.f(s.frame_height_bits_minus_1 + 1u) + 1ull;
    } else {
        h.FrameWidth = s.max_frame_width_minus_1 + 1ull;
        h.FrameHeight = s.max_frame_height_minus_1 + 1ull;
    }
    SuperresParams(b, s, h);
}

// Render size defaults to the upscaled width and the frame height; when signalled each is 16 bits
// plus 1.
void RenderSize(Bits& b, ObuFrameHeader& h) {
    h.render_and_frame_size_different = b.flag();
    if (h.render_and_frame_size_different) {
        h.RenderWidth = b.f(16) + 1ull;
        h.RenderHeight = b.f(16) + 1ull;
    } else {
        h.RenderWidth = h.UpscaledWidth;
        h.RenderHeight = h.FrameHeight;
    }
}

}  // namespace

// Only the listed types have names; any other number, 9 to 14 for one, gives an empty string.
std::string ObuTypeName(std::int32_t type) {
    switch (type) {
        case OBU_INVALID:
            return "OBU_INVALID";
        case OBU_SEQUENCE_HEADER:
            return "OBU_SEQUENCE_HEADER";
        case OBU_TEMPORAL_DELIMITER:
            return "OBU_TEMPORAL_DELIMITER";
        case OBU_FRAME_HEADER:
            return "OBU_FRAME_HEADER";
        case OBU_TILE_GROUP:
            return "OBU_TILE_GROUP";
        case OBU_METADATA:
            return "OBU_METADATA";
        case OBU_FRAME:
            return "OBU_FRAME";
        case OBU_REDUNDANT_FRAME_HEADER:
            return "OBU_REDUNDANT_FRAME_HEADER";
        case OBU_TILE_LIST:
            return "OBU_TILE_LIST";
        case OBU_PADDING:
            return "OBU_PADDING";
        case OBU_RESERVED:
            return "OBU_RESERVED";
        default:
            return "";
    }
}

// Extension ids and the size-field length appear only when their flags are set; every part, the
// last included, ends with a comma and space.
std::string ObuHeader::ToString() const {
    std::string text = "ObuHeader: Type " + ObuTypeName(type) + ", Header Size " + std::to_string(headerSize) +
                       ", Has Extension " + std::to_string(hasExtension ? 1 : 0) + ", Has Size Field " +
                       std::to_string(hasSizeField ? 1 : 0) + ", ";
    if (hasExtension) {
        text += "Temporal Id " + std::to_string(temporalId) + ", Spatial Id " + std::to_string(spatialId) + ", ";
    }
    if (hasSizeField) {
        text += "Size Field Size " + std::to_string(sizeFieldSize) + ", ";
    }
    return text + "Data Size " + std::to_string(dataSize) + ", ";
}

// The eight reference slots start as KEY_FRAME with order hint 0, except slot 0, whose type is
// 255, a value none of the frame-type constants holds.
ObuParser::ObuParser() {
    m_RefFrameType.fill(KEY_FRAME);
    m_RefFrameType[0] = 255;
    m_RefOrderHint.fill(0);
}

namespace {

// The uncompressed header of a frame, up to its size.
void ReadFrameHeader(Bits& b, const ObuSequenceHeader& s, const ObuHeader& obu,
                     const std::array<std::uint8_t, 8>& refFrameType, std::array<std::int32_t, 8>& refOrderHint,
                     ObuFrameHeader& h) {
    // idLen is (additional + 1) + (delta + 2), hence the + 3: additional_frame_id_length_minus_1 2
    // and delta_frame_id_length_minus_2 5 give 10 bits.
    if (s.frame_id_numbers_present_flag) {
        h.idLen = s.additional_frame_id_length_minus_1 + s.delta_frame_id_length_minus_2 + 3u;
    }
    // Presentation times exist only with decoder model info and without equal_picture_interval;
    // they are read and dropped.
    const bool presentationTime = s.decoder_model_info_present_flag && !s.equal_picture_interval;
    // A reduced still-picture header always describes a shown key frame and reads none of these
    // bits.
    if (s.reduced_still_picture_header) {
        h.show_existing_frame = false;
        h.frame_type = KEY_FRAME;
        h.FrameIsIntra = true;
        h.show_frame = true;
        h.showable_frame = false;
    } else {
        h.show_existing_frame = b.flag();
        // Showing an existing frame ends the header after its slot index: the type comes from the
        // parser's slot array, a key frame sets all eight refresh bits, and the size fields keep
        // their defaults.
        if (h.show_existing_frame) {
            h.frame_to_show_map_idx = static_cast<std::uint8_t>(b.f(3));
            if (presentationTime) {
                b.f(s.frame_presentation_time_length_minus_1 + 1u);
            }
            h.refresh_frame_flags = 0;
            if (s.frame_id_numbers_present_flag) {
                b.f(h.idLen);
            }
            h.frame_type = refFrameType[h.frame_to_show_map_idx];
            if (h.frame_type == KEY_FRAME) {
                h.refresh_frame_flags = 255;
            }
            return;
        }
        h.frame_type = static_cast<std::uint8_t>(b.f(2));
        h.FrameIsIntra = h.frame_type == KEY_FRAME || h.frame_type == INTRA_ONLY_FRAME;
        h.show_frame = b.flag();
        if (h.show_frame && presentationTime) {
            b.f(s.frame_presentation_time_length_minus_1 + 1u);
        }
        // A shown key frame is not showable again; an unshown frame carries the bit.
        h.showable_frame = h.show_frame ? h.frame_type != KEY_FRAME : b.flag();
        // Switch frames and shown key frames are error resilient without a bit.
        h.error_resilient_mode =
            (h.frame_type == SWITCH_FRAME || (h.frame_type == KEY_FRAME && h.show_frame)) ? true : b.flag();
    }
    h.disable_cdf_update = b.flag();
    h.allow_screen_content_tools =
        s.seq_force_screen_content_tools == 2 ? static_cast<std::uint8_t>(b.f(1)) : s.seq_force_screen_content_tools;
    if (h.allow_screen_content_tools) {
        h.force_integer_mv = s.seq_force_integer_mv == 2 ? static_cast<std::uint8_t>(b.f(1)) : s.seq_force_integer_mv;
    } else {
        h.force_integer_mv = 0;
    }
    // Intra frames force integer motion vectors whatever was read above.
    if (h.FrameIsIntra) {
        h.force_integer_mv = 1;
    }
    h.current_frame_id = s.frame_id_numbers_present_flag ? b.f(h.idLen) : 0;
    // Switch frames always carry an explicit size; a reduced still picture never does.
    if (h.frame_type == SWITCH_FRAME) {
        h.frame_size_override_flag = true;
    } else if (s.reduced_still_picture_header) {
        h.frame_size_override_flag = false;
    } else {
        h.frame_size_override_flag = b.flag();
    }
    h.order_hint = b.f(s.OrderHintBits);
    // Intra and error-resilient frames store 7 instead of reading a primary reference.
    h.primary_ref_frame = (h.FrameIsIntra || h.error_resilient_mode) ? 7 : static_cast<std::uint8_t>(b.f(3));
    if (s.decoder_model_info_present_flag) {
        h.buffer_removal_time_present_flag = b.flag();
        if (h.buffer_removal_time_present_flag) {
            for (std::size_t i = 0; i <= s.operating_points_cnt_minus_1; ++i) {
                const OperatingPoint& op = s.operating_points[i];
                if (!op.decoder_model_present_for_this_op) {
                    continue;
                }
                // An operating point applies when its idc is 0 or has both bit temporalId and bit
                // spatialId + 8 set: idc 0x103 with temporal 1 and spatial 0 has bits 1 and 8, so
                // its removal time is read and skipped.
                const bool inTemporal = (op.operating_point_idc >> obu.temporalId) & 1u;
                const bool inSpatial = (op.operating_point_idc >> (obu.spatialId + 8)) & 1u;
                if (op.operating_point_idc == 0 || (inTemporal && inSpatial)) {
                    b.f(s.buffer_removal_time_length_minus_1 + 1u);
                }
            }
        }
    }
    // The frames that are error resilient by rule refresh every slot; others read eight refresh
    // bits, one per slot.
    if (h.frame_type == SWITCH_FRAME || (h.frame_type == KEY_FRAME && h.show_frame)) {
        h.refresh_frame_flags = 255;
    } else {
        h.refresh_frame_flags = static_cast<std::uint8_t>(b.f(8));
    }
    // Error-resilient frames with order hints carry one hint per slot; a slot whose stored hint
    // differs is set to 0 in the parser's array, which persists across calls.
    if ((!h.FrameIsIntra || h.refresh_frame_flags != 255) && h.error_resilient_mode && s.enable_order_hint) {
        for (std::size_t i = 0; i < 8; ++i) {
            const auto hint = static_cast<std::int32_t>(b.f(s.OrderHintBits));
            if (hint != refOrderHint[i]) {
                refOrderHint[i] = 0;
            }
        }
    }
    // Intra frames have no reference list: only sizes follow.
    if (h.FrameIsIntra) {
        FrameSize(b, s, h);
        RenderSize(b, h);
        return;
    }
    // Reference indices are read only to move past them; short signalling replaces the seven 3-bit
    // indices with two, while frame-id deltas are still read for all seven.
    h.frame_refs_short_signaling = s.enable_order_hint ? b.flag() : false;
    if (h.frame_refs_short_signaling) {
        b.f(3);
        b.f(3);
    }
    for (int i = 0; i < 7; ++i) {
        if (!h.frame_refs_short_signaling) {
            b.f(3);
        }
        if (s.frame_id_numbers_present_flag) {
            b.f(s.delta_frame_id_length_minus_2 + 2u);
        }
    }
    if (h.frame_size_override_flag && !h.error_resilient_mode) {
        bool found = false;
        // Reads up to seven found_ref bits and stops at the first set one; none set means explicit
        // frame and render sizes follow.
        for (int i = 0; i < 7 && !found; ++i) {
            found = b.flag();
        }
        if (!found) {
            FrameSize(b, s, h);
            RenderSize(b, h);
        } else {
            // A matched reference takes the sequence maxima as frame and render size, then
            // SuperresParams reads its bits and rescales FrameWidth.
            KUFP_LOG_LIMITED(KLOG_ERROR, "Ref frames are not yet used, default to sequence header values");
            h.FrameWidth = s.max_frame_width_minus_1 + 1ull;
            h.FrameHeight = s.max_frame_height_minus_1 + 1ull;
            h.RenderWidth = h.FrameWidth;
            h.RenderHeight = h.FrameHeight;
            SuperresParams(b, s, h);
        }
    } else {
        FrameSize(b, s, h);
        RenderSize(b, h);
    }
}

}  // namespace

// Clears out first; null or empty input gives Ok with nothing. An OBU without a size field ends
// the walk with Ok, since its end cannot be found.
ObuParser::Result ObuParser::ParseFrameHeader(const std::uint8_t* data, std::size_t size,
                                              std::vector<std::shared_ptr<Obu>>& out) {
    out.clear();
    if (data == nullptr || size == 0) {
        return Result::Ok;
    }
    Bits b(data, size);
    try {
        while (b.more()) {
            ObuHeader header;
            // Header byte: forbidden bit, 4-bit type, extension flag, size flag, reserved bit;
            // 0x0A is type 1, a sequence header, with a size field.
            b.f(1);
            header.type = static_cast<std::int32_t>(b.f(4));
            header.hasExtension = b.flag();
            header.hasSizeField = b.flag();
            b.f(1);
            header.headerSize = 1;
            if (header.hasExtension) {
                // The extension byte holds temporal id (3 bits), spatial id (2 bits) and 3
                // reserved bits.
                header.temporalId = static_cast<std::uint8_t>(b.f(3));
                header.spatialId = static_cast<std::uint8_t>(b.f(2));
                b.f(3);
                header.headerSize = 2;
            }
            if (!header.hasSizeField) {
                // Without a size the rest cannot be delimited.
                return Result::Ok;
            }
            // leb128 size: seven bits per byte, lowest group first, the top bit announcing another
            // byte; 0x96 0x01 gives 22 + 1 * 128 = 150 with sizeFieldSize 2. A ninth byte is
            // Invalid.
            std::uint64_t value = 0;
            for (std::size_t i = 0;; ++i) {
                if (i == kMaxLeb128Bytes) {
                    throw Invalid{};
                }
                const std::uint32_t byte = b.f(8);
                value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
                header.sizeFieldSize = i + 1;
                if ((byte & 0x80) == 0) {
                    break;
                }
            }
            // Refusing sizes above 32 bits keeps payloadStart + dataSize well inside 64 bits for
            // the seek.
            if (value > kMaxObuSize) {
                throw Invalid{};
            }
            header.dataSize = value;
            const std::uint64_t payloadStart = b.byteOffset();
            // Every bit before payloadStart was checked against size, so available cannot wrap;
            // whole says whether the payload lies entirely in the buffer.
            const std::uint64_t available = size - payloadStart;
            const bool whole = available >= header.dataSize;
            // A sequence header must be whole, otherwise Incomplete. Its reader is bounded by
            // dataSize, so running short inside it is Invalid rather than Incomplete.
            if (header.type == OBU_SEQUENCE_HEADER) {
                if (!whole) {
                    return Result::Incomplete;
                }
                Bits payload(data + payloadStart, header.dataSize);
                std::shared_ptr<ObuSequenceHeader> sequence;
                try {
                    sequence = ReadSequenceHeader(payload);
                } catch (const Overrun&) {
                    // Cut short inside the size it claimed: corrupt.
                    throw Invalid{};
                }
                sequence->header = header;
                // Kept across calls; each later frame header is read against it.
                m_SequenceHeader = sequence;
                out.push_back(sequence);
            } else if (header.type == OBU_FRAME) {
                auto frame = std::make_shared<ObuFrame>();
                frame->header = header;
                // A frame before any sequence header is logged and still returned, with a default
                // frame header.
                if (!m_SequenceHeader) {
                    KUFP_LOG_LIMITED(KLOG_FATAL, "No sequence header for AV1 to read frame header for OBU type {}",
                                     ObuTypeName(header.type));
                } else {
                    // A cut frame is read over the bytes present: an Overrun there becomes
                    // Incomplete, while one inside a whole payload is Invalid.
                    Bits payload(data + payloadStart, whole ? header.dataSize : available);
                    try {
                        ReadFrameHeader(payload, *m_SequenceHeader, header, m_RefFrameType, m_RefOrderHint,
                                        frame->frameHeader);
                    } catch (const Overrun&) {
                        if (whole) {
                            throw Invalid{};
                        }
                        throw;
                    }
                }
                out.push_back(frame);
                if (!whole) {
                    // The tile data follows in bytes not given: the header is
                    // all that is read of a frame.
                    return Result::Ok;
                }
            } else if (!whole) {
                return Result::Ok;
            }
            b.seek(payloadStart + header.dataSize);
        }
    } catch (const Overrun&) {
        return Result::Incomplete;
    } catch (const Invalid&) {
        return Result::Error;
    }
    return Result::Ok;
}

}  // namespace AV1
