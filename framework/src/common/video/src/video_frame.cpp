/*
 * Parses one received video frame. First comes a small stream header (version 1 or 2, with codec,
 * timestamp and, in version 2, typed extensions). Then decoding attributes are read from the
 * payload: profile, level, coded and display size, aspect, frame rate, bit depth and keyframe
 * flag. H.264 and HEVC take these from a sequence parameter set found by start codes; AV1 takes
 * them from its OBU parser. A payload can arrive in several chunks, so calls follow a fixed order:
 * parse_frame_header with first=true, then with first=false for each further chunk, then
 * FinishAttributes. Unfinished attribute bytes are held in m_Pending between those calls, up to
 * kMaxAttributeSearch bytes.
 */
#include "video/src/video_frame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "logger/logger.h"
#include "video/src/av1/obu_parser.h"
#include "protocols/src/kufp/kufp_log.h"

// A process-wide counter; fetch_add gives each constructed frame a distinct id, starting at 0.
std::atomic<std::uint64_t> VideoFrame::s_NextFrameId{0};

namespace {

// Version 1 is a version/codec byte plus a 4-byte timestamp. Version 2 adds a byte whose low
// nibble counts extensions, and each extension opens with a type/version byte and a 2-byte length.
constexpr std::size_t kV1HeaderSize = 5;
constexpr std::size_t kV2HeaderSize = 6;
constexpr std::size_t kExtensionHeaderSize = 3;

// Little-endian: the bytes 01 02 03 04 give 0x04030201. The caller guarantees four readable bytes.
std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Sample aspect ratios of aspect_ratio_idc 0-16 (entry 0, unspecified, as
// square), kept as ratios: 10:11 is narrower than square, not zero.
constexpr std::array<float, 17> kSampleAspect = {
    1.0f,           1.0f,          12.0f / 11.0f, 10.0f / 11.0f, 16.0f / 11.0f,  40.0f / 33.0f,
    24.0f / 11.0f,  20.0f / 11.0f, 32.0f / 11.0f, 80.0f / 33.0f, 18.0f / 11.0f,  15.0f / 11.0f,
    64.0f / 33.0f,  160.0f / 99.0f, 4.0f / 3.0f,  3.0f / 2.0f,   2.0f / 1.0f,
};

// idc 255 takes the explicit ratio, so 4 and 3 give 1.333. A zero in either part, or an idc
// outside 0 to 16, leaves aspect unchanged. Otherwise the table is indexed, so idc 14 gives 4/3.
void ApplyAspectRule(int idc, int sarWidth, int sarHeight, float& aspect) {
    if (idc == 255) {
        if (sarWidth != 0 && sarHeight != 0) {
            aspect = static_cast<float>(sarWidth) / static_cast<float>(sarHeight);
        } else {
            KUFP_LOG_LIMITED(KLOG_WARN, "decoder: aspect_ratio_idc -> sar extended. fail, value: [{},{}]", sarWidth,
                             sarHeight);
        }
        return;
    }
    if (idc < 0 || idc > 16) {
        KUFP_LOG_LIMITED(KLOG_WARN, "decoder: unexpected aspect_ratio_idc value: {}", idc);
        return;
    }
    aspect = kSampleAspect[static_cast<std::size_t>(idc)];
}

// A stream's frame rate, or -1 when it is not a usable number: a division by
// a zero tick, an overflow or an absurd rate must not size the frame queue.
float GuardFrameRate(double rate) {
    // isfinite rejects the infinity from a zero divisor and the NaN from 0/0, before the bounds
    // check.
    if (!std::isfinite(rate) || rate < VideoFrame::kMinFrameRate || rate > VideoFrame::kMaxFrameRate) {
        return -1.0f;
    }
    return static_cast<float>(rate);
}

// H.264 NAL types 1 to 5 carry slice data.
bool IsH264Vcl(int type) { return type >= 1 && type <= 5; }

constexpr std::size_t kNoStart = static_cast<std::size_t>(-1);

// The offset of the first byte after the next 00 00 01 at or after `from`
// (a unit starting at `from` is skipped), or kNoStart.
std::size_t NextNalStart(const std::uint8_t* data, std::size_t size, std::size_t from) {
    // Zeros lying before `from` cannot form a match, because k must be at least from+2. For 00 00
    // 01 67 and from 0, the search finds the 01 at index 2 and returns 3. For 00 00 00 01 it finds
    // the 01 at index 3 and returns 4.
    std::size_t i = from + 2;
    while (i < size) {
        const auto* one = static_cast<const std::uint8_t*>(std::memchr(data + i, 1, size - i));
        if (one == nullptr) {
            return kNoStart;
        }
        const auto k = static_cast<std::size_t>(one - data);
        if (k >= from + 2 && data[k - 1] == 0 && data[k - 2] == 0) {
            return k + 1;
        }
        // A 01 byte that does not follow two zeros is part of the data, so the search resumes just
        // past it.
        i = k + 1;
    }
    return kNoStart;
}
// HEVC types 0 to 31 are VCL units; the type comes from bits 1 to 6 of the first header byte.
bool IsHevcVcl(int type) { return type >= 0 && type <= 31; }

}  // namespace

VideoFrame::VideoFrame(std::shared_ptr<h264_stream_t> h264, std::shared_ptr<hevc_stream_t> hevc,
                       std::shared_ptr<AV1::ObuParser> av1)
    : m_FrameId(s_NextFrameId.fetch_add(1)), m_H264(std::move(h264)), m_Hevc(std::move(hevc)), m_Av1(std::move(av1)) {}

std::int64_t VideoFrame::parse_frame_header(const std::uint8_t* data, std::size_t size, bool first) {
    // A later chunk carries no stream header, so 0 is always returned. The bytes add to m_Pending
    // only while an attribute read is unfinished, and the whole buffer is re-read from its start
    // each time.
    if (!first) {
        if (!m_Pending.active) {
            return 0;
        }
        // This cannot underflow: m_Pending.bytes is never longer than kMaxAttributeSearch, because
        // the first copy is capped and each append takes at most room.
        const std::size_t room = kMaxAttributeSearch - m_Pending.bytes.size();
        const std::size_t take = std::min(room, size);
        m_Pending.bytes.insert(m_Pending.bytes.end(), data, data + take);
        // Once the buffer reaches the bound, the read is treated as final, so it cannot answer
        // NeedMore again.
        const bool bounded = m_Pending.bytes.size() >= kMaxAttributeSearch;
        const Attributes result = ReadAttributes(m_Pending.bytes.data(), m_Pending.bytes.size(), bounded);
        if (result != Attributes::NeedMore) {
            m_Pending.active = false;
            m_Pending.bytes.clear();
            // shrink_to_fit releases the buffer's memory, not just its contents.
            m_Pending.bytes.shrink_to_fit();
            if (result == Attributes::Failed) {
                // A failure in a later chunk does not fail this call; it is remembered and
                // reported by FinishAttributes.
                m_AttributesFailed = true;
            }
        }
        return 0;
    }

    // A first chunk starts a new frame, so leftover pending bytes and an earlier failure are
    // discarded.
    m_Pending = Pending{};
    m_AttributesFailed = false;
    std::int64_t headerLength = 0;
    // A null pointer with size 0 passes this check and is then rejected by ParseHeader's size-0
    // case.
    if (data == nullptr && size > 0) {
        return -1;
    }
    headerLength = ParseHeader(data, size);
    if (headerLength < 0) {
        return -1;
    }
    // ParseHeader never returns more than size, so payloadSize cannot wrap.
    const std::uint8_t* payload = data + headerLength;
    const std::size_t payloadSize = size - static_cast<std::size_t>(headerLength);
    const bool whole = FirstChunkIsWholePayload();
    // When the chunk already holds the whole payload, or at least the search bound, no later chunk
    // can complete a unit, so NeedMore is impossible.
    const Attributes result = ReadAttributes(payload, payloadSize, whole || payloadSize >= kMaxAttributeSearch);
    if (result == Attributes::Failed) {
        return -1;
    }
    if (result == Attributes::NeedMore) {
        m_Pending.active = true;
        // Only a copy of at most kMaxAttributeSearch bytes is kept, because the caller's chunk is
        // not held.
        m_Pending.bytes.assign(payload, payload + std::min(payloadSize, kMaxAttributeSearch));
    }
    return headerLength;
}

// For payloads without a stream header, the version and timestamp are fixed and the data is read
// as whole. Only Failed gives -1; no attributes found still returns 0.
std::int64_t VideoFrame::ParseWithoutHeader(std::int32_t codec, const std::uint8_t* data, std::size_t size) {
    m_Pending = Pending{};
    m_AttributesFailed = false;
    m_Version = 1;
    m_Timestamp = 0;
    m_Codec = codec;
    return ReadAttributes(data, size, true) == Attributes::Failed ? -1 : 0;
}

bool VideoFrame::FinishAttributes() {
    if (m_Pending.active) {
        // Passing whole=true turns an unfinished read into a final Read, None or Failed.
        const Attributes result = ReadAttributes(m_Pending.bytes.data(), m_Pending.bytes.size(), true);
        m_Pending = Pending{};
        if (result == Attributes::Failed) {
            m_AttributesFailed = true;
        }
    }
    return !m_AttributesFailed;
}

std::int64_t VideoFrame::ParseHeader(const std::uint8_t* data, std::size_t size) {
    // Even the version byte cannot be read, so this reports the same error as a short header.
    if (size == 0) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: header size {} exceeds chunk size {}", kV1HeaderSize, size);
        return -1;
    }
    // The low nibble is the version and the high nibble the codec; 0x21 gives version 1 and codec
    // 2.
    const std::uint8_t version = data[0] & 0x0F;
    const std::uint8_t codec = data[0] >> 4;
    if (version == 1) {
        if (size < kV1HeaderSize) {
            KUFP_LOG_LIMITED(KLOG_ERROR, "video: header size {} exceeds chunk size {}", kV1HeaderSize, size);
            return -1;
        }
        // Only codec values 0 and 1 are mapped in version 1; any other value leaves m_Codec as it
        // was.
        if (codec == 0) {
            m_Codec = kCodecH264;
        } else if (codec == 1) {
            m_Codec = kCodecHevc;
        }
        m_Version = 1;
        m_Timestamp = ReadU32(data + 1);
        return static_cast<std::int64_t>(kV1HeaderSize);
    }
    if (version != 2) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "Unknown video header version {}", version);
        return -1;
    }
    if (size < kV2HeaderSize) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: header size {} exceeds chunk size {}", kV2HeaderSize, size);
        return -1;
    }
    // Version 2 codec values 0 to 2 are stored offset by 2; larger values leave m_Codec unchanged.
    if (codec <= 2) {
        m_Codec = codec + 2;
    }
    m_Version = 2;
    m_Timestamp = ReadU32(data + 1);
    const std::size_t count = data[5] & 0x0F;
    // m_Extensions is cleared only below, so a header with no extensions leaves any list from an
    // earlier parse in place.
    if (count == 0) {
        return static_cast<std::int64_t>(kV2HeaderSize);
    }
    m_Extensions.clear();
    std::size_t offset = kV2HeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
        // offset never exceeds size: it starts at 6 after the size check above, and each advance
        // is checked below first, so this subtraction cannot wrap.
        if (size - offset < kExtensionHeaderSize) {
            KUFP_LOG_LIMITED(KLOG_ERROR, "video: extension header {} overflows chunk (offset {} + {} > {})", i, offset,
                             kExtensionHeaderSize, size);
            KUFP_LOG_LIMITED(KLOG_ERROR, "video: header size {} exceeds chunk size {}", -1, size);
            return -1;
        }
        const std::int32_t type = data[offset] >> 4;
        const std::int32_t extVersion = data[offset] & 0x0F;
        // A 16-bit little-endian length, so the bytes 10 01 give 272.
        const std::size_t length =
            static_cast<std::size_t>(data[offset + 1]) | (static_cast<std::size_t>(data[offset + 2]) << 8);
        // With size 20, offset 6 and length 12, only 20 - 6 - 3 = 11 bytes remain, so the header
        // is rejected.
        if (size - offset - kExtensionHeaderSize < length) {
            KUFP_LOG_LIMITED(KLOG_ERROR, "video: extension payload {} overflows chunk (offset {} + {} > {})", i,
                             offset, kExtensionHeaderSize + length, size);
            KUFP_LOG_LIMITED(KLOG_ERROR, "video: header size {} exceeds chunk size {}", -1, size);
            return -1;
        }
        // Parse may return null; such an extension is dropped, but its bytes are still skipped.
        auto extension = VideoHeaderExtension::Parse(type, extVersion, data + offset + kExtensionHeaderSize, length);
        if (extension) {
            m_Extensions.push_back(std::move(extension));
        }
        offset += kExtensionHeaderSize + length;
    }
    // The header length is 6 plus 3 plus the length of each extension.
    return static_cast<std::int64_t>(offset);
}

VideoFrame::Attributes VideoFrame::ReadAttributes(const std::uint8_t* data, std::size_t size, bool whole) {
    // A codec with no reader yields None: no attributes, but not a failure.
    switch (m_Codec) {
        case kCodecH264:
        case kCodecHevc:
            return ReadNalAttributes(data, size, whole);
        case kCodecAv1:
            // The AV1 parser sees at most the bound, and reaching the bound counts as whole.
            return ReadAv1Attributes(data, std::min(size, kMaxAttributeSearch), whole || size >= kMaxAttributeSearch);
        default:
            return Attributes::None;
    }
}

VideoFrame::Attributes VideoFrame::ReadAv1Attributes(const std::uint8_t* data, std::size_t size, bool whole) {
    if (!m_Av1) {
        return Attributes::None;
    }
    std::vector<std::shared_ptr<AV1::Obu>> obus;
    const auto result = m_Av1->ParseFrameHeader(data, size, obus);
    if (result == AV1::ObuParser::Result::Error) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: videoframe -> invalid AV1 headers");
        return Attributes::Failed;
    }
    // A header cut off mid-OBU can still be completed by a later chunk, unless the data is already
    // whole.
    if (result == AV1::ObuParser::Result::Incomplete) {
        if (!whole) {
            return Attributes::NeedMore;
        }
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: videoframe -> AV1 header cut short");
        return Attributes::Failed;
    }
    const auto sequence = m_Av1->GetSequenceHeader();
    if (sequence) {
        m_Profile = sequence->seq_profile;
        // For example, a time_scale of 60000 over 1001 units gives 59.94. Without timing info the
        // rate is 0, which GetFrameRate, like -1, treats as unknown.
        m_FrameRate = sequence->timing_info_present_flag && sequence->num_units_in_display_tick != 0
                          ? GuardFrameRate(static_cast<double>(sequence->time_scale) /
                                           static_cast<double>(sequence->num_units_in_display_tick))
                          : 0.0f;
    }
    // Only the first OBU_FRAME is used; other OBU types are skipped.
    for (const auto& obu : obus) {
        if (obu->header.type != AV1::OBU_FRAME) {
            continue;
        }
        const auto& frame = static_cast<const AV1::ObuFrame&>(*obu).frameHeader;
        m_IsIdr = frame.frame_type == AV1::KEY_FRAME;
        m_CodedWidth = frame.FrameWidth;
        m_CodedHeight = frame.FrameHeight;
        m_Width = frame.RenderWidth;
        m_Height = frame.RenderHeight;
        m_Level = 0;
        if (sequence) {
            m_Av1BitDepth = sequence->BitDepth;
            const bool x = sequence->subsampling_x;
            const bool y = sequence->subsampling_y;
            // Both subsampling flags give 4:2:0 (or monochrome when mono_chrome is set), x alone
            // gives 4:2:2, and neither gives 4:4:4.
            if (x && y) {
                m_ChromaFormat = sequence->mono_chrome ? kChromaMonochrome : kChroma420;
            } else if (x) {
                m_ChromaFormat = kChroma422;
            } else if (y) {
                m_ChromaFormat = kChromaMonochrome;
            } else {
                m_ChromaFormat = kChroma444;
            }
        }
        // The aspect comes from the coded size, so 1920x1088 gives about 1.76; a zero height gives
        // 0.
        m_Aspect = m_CodedHeight != 0 ? static_cast<float>(m_CodedWidth) / static_cast<float>(m_CodedHeight) : 0.0f;
        // The fields are filled for every frame, but only a key frame answers Read; other frames
        // answer None.
        return m_IsIdr ? Attributes::Read : Attributes::None;
    }
    // No frame yet: a later chunk may hold it.
    return whole ? Attributes::None : Attributes::NeedMore;
}

VideoFrame::Attributes VideoFrame::ReadNalAttributes(const std::uint8_t* data, std::size_t size, bool whole) {
    const std::size_t window = std::min(size, kMaxAttributeSearch);
    // Past the bound nothing more is sought.
    whole = whole || size >= kMaxAttributeSearch;
    // The NAL units are walked by their start codes; only a sequence
    // parameter set is delimited (a picture's slice data is never scanned).
    std::size_t start = NextNalStart(data, window, 0);
    while (start != kNoStart && start < window) {
        const std::uint8_t header = data[start];
        // In H.264 the type is the low 5 bits, and SPS is type 7. In HEVC, masking with 0x7E and
        // comparing with 0x42 selects type 33, the SPS.
        const bool sps = m_Codec == kCodecH264 ? (header & 0x1F) == 7 : (header & 0x7E) == 0x42;
        const bool vcl = m_Codec == kCodecH264 ? IsH264Vcl(header & 0x1F) : IsHevcVcl((header >> 1) & 0x3F);
        // Reaching slice data ends the search, so an SPS placed after the first slice is never
        // read.
        if (vcl) {
            return Attributes::None;
        }
        const std::size_t next = NextNalStart(data, window, start);
        if (sps) {
            if (next == kNoStart && !whole) {
                // The unit may continue in the next chunk.
                return Attributes::NeedMore;
            }
            // next-3 is where the next unit's 00 00 01 begins. For example, with an SPS at 4 to 20
            // followed by 00 00 00 01 at 21 to 24, next is 25, end starts at 22, and the trailing
            // zero trims it to 21.
            std::size_t end = next == kNoStart ? window : next - 3;
            // A four-byte start code leaves its first zero behind the unit.
            while (end > start && data[end - 1] == 0) {
                --end;
            }
            // The readers take a mutable pointer but do not write.
            auto* nal = const_cast<std::uint8_t*>(data + start);
            // window never exceeds kMaxAttributeSearch, so the length fits the int the readers
            // take.
            const int length = static_cast<int>(end - start);
            return (m_Codec == kCodecH264 ? ReadH264Sps(nal, length) : ReadHevcSps(nal, length)) ? Attributes::Read
                                                                                                  : Attributes::Failed;
        }
        start = next;
    }
    return whole ? Attributes::None : Attributes::NeedMore;
}

bool VideoFrame::ReadH264Sps(std::uint8_t* nal, int size) {
    if (!m_H264) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: videoframe -> No H264 stream");
        return false;
    }
    h264_stream_t* h = m_H264.get();
    // A read that does not leave active_sps set counts as failure, even if the read itself
    // succeeded.
    if (h264_read_nal_unit(h, nal, size) < 0 || h->active_sps == nullptr) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: videoframe -> could not read the nal header for type: {}",
                         h->nal != nullptr ? h->nal->nal_unit_type : -1);
        return false;
    }
    const h264_sps_t& sps = *h->active_sps;
    m_Profile = sps.profile_idc;
    m_Level = sps.level_idc;
    // The stored values are offsets from 8, so bit_depth_luma_minus8 of 2 gives 10.
    m_LumaBitDepth = static_cast<std::uint8_t>(sps.bit_depth_luma_minus8 + 8);
    m_ChromaBitDepth = static_cast<std::uint8_t>(sps.bit_depth_chroma_minus8 + 8);

    const std::int64_t frameMbsOnly = sps.frame_mbs_only_flag ? 1 : 0;
    // For 1080p, pic_width_in_mbs_minus1 = 119 gives 1920. 68 map units with frame_mbs_only set
    // give a height of 1088; with field coding the map units would count double.
    std::int64_t width = (static_cast<std::int64_t>(sps.pic_width_in_mbs_minus1) + 1) * 16;
    std::int64_t height = ((static_cast<std::int64_t>(sps.pic_height_in_map_units_minus1) + 1) * (2 - frameMbsOnly)) * 16;
    m_CodedWidth = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0));
    m_CodedHeight = static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0));
    if (sps.frame_cropping_flag) {
        // The crop unit follows chroma_format_idc. For 4:2:0 frames it is 2 vertically, so a
        // bottom crop of 4 takes 1088 to 1080.
        const std::int64_t cropUnitX = (sps.chroma_format_idc == 0 || sps.chroma_format_idc == 3) ? 1 : 2;
        const std::int64_t cropUnitY = (2 - frameMbsOnly) * (sps.chroma_format_idc == 1 ? 2 : 1);
        width -= cropUnitX * (static_cast<std::int64_t>(sps.frame_crop_left_offset) + sps.frame_crop_right_offset);
        height -= cropUnitY * (static_cast<std::int64_t>(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset);
    }
    // Oversized crop offsets clamp to 0 instead of wrapping in the unsigned fields.
    m_Width = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0));
    m_Height = static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0));
    // H.264 defaults to square pixels, and idc 0 (unspecified) keeps that default.
    m_Aspect = 1.0f;
    m_FrameRate = -1.0f;
    if (sps.vui_parameters_present_flag) {
        if (sps.vui.aspect_ratio_info_present_flag && sps.vui.aspect_ratio_idc != 0) {
            ApplyAspectRule(sps.vui.aspect_ratio_idc, sps.vui.sar_width, sps.vui.sar_height, m_Aspect);
        }
        if (sps.vui.timing_info_present_flag && sps.vui.num_units_in_tick != 0) {
            const double units = static_cast<std::uint32_t>(sps.vui.num_units_in_tick);
            const double scale = static_cast<std::uint32_t>(sps.vui.time_scale);
            // H.264 counts two ticks per frame, so a time_scale of 60000 over 1001 units gives
            // 29.97.
            m_FrameRate = GuardFrameRate(scale / (2.0 * units));
        }
    }
    // Finding an SPS is what marks the frame as IDR; slice types are not examined.
    m_IsIdr = true;
    return true;
}

bool VideoFrame::ReadHevcSps(std::uint8_t* nal, int size) {
    if (!m_Hevc) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: videoframe -> No HEVC stream");
        return false;
    }
    hevc_stream_t* h = m_Hevc.get();
    if (hevc_read_nal_unit(h, nal, size) < 0 || h->active_sps == nullptr) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "video: videoframe -> could not read the nal header for type: {}",
                         h->nal != nullptr ? h->nal->nal_unit_type : -1);
        return false;
    }
    const hevc_sps_t& sps = *h->active_sps;
    m_Profile = sps.general_profile_idc;
    m_Level = sps.general_level_idc;
    m_LumaBitDepth = static_cast<std::uint8_t>(sps.bit_depth_luma_minus8 + 8);
    m_ChromaBitDepth = static_cast<std::uint8_t>(sps.bit_depth_chroma_minus8 + 8);
    // chroma_format_idc values 1, 2 and 3 map to 3, 2 and 1; 0 or an out-of-range value maps to 0.
    m_ChromaFormat = (sps.chroma_format_idc >= 1 && sps.chroma_format_idc <= 3) ? 4 - sps.chroma_format_idc : 0;

    std::int64_t width = sps.pic_width_in_luma_samples;
    std::int64_t height = sps.pic_height_in_luma_samples;
    m_CodedWidth = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0));
    m_CodedHeight = static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0));
    if (sps.conformance_window_flag) {
        // Crop units are indexed by chroma_format_idc, which is clamped to 0 to 3 first. For
        // 4:2:0, 1088 lines with a bottom offset of 4 give 1080.
        static constexpr std::int64_t kSubWidth[4] = {1, 2, 2, 1};
        static constexpr std::int64_t kSubHeight[4] = {1, 2, 1, 1};
        const std::size_t idc = static_cast<std::size_t>(std::clamp(sps.chroma_format_idc, 0, 3));
        width -= kSubWidth[idc] * (static_cast<std::int64_t>(sps.conf_win_left_offset) + sps.conf_win_right_offset);
        height -= kSubHeight[idc] * (static_cast<std::int64_t>(sps.conf_win_top_offset) + sps.conf_win_bottom_offset);
    }
    m_Width = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0));
    m_Height = static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0));
    // Unlike H.264, HEVC leaves the aspect at -1 when there is no VUI aspect info; idc 0 still
    // gives 1.0 from the table.
    m_Aspect = -1.0f;
    m_FrameRate = -1.0f;
    if (sps.vui_parameters_present_flag) {
        if (sps.vui.aspect_ratio_info_present_flag) {
            ApplyAspectRule(sps.vui.aspect_ratio_idc, sps.vui.sar_width, sps.vui.sar_height, m_Aspect);
        }
        if (sps.vui.vui_timing_info_present_flag && sps.vui.vui_num_units_in_tick != 0) {
            const double units = static_cast<std::uint32_t>(sps.vui.vui_num_units_in_tick);
            const double scale = static_cast<std::uint32_t>(sps.vui.vui_time_scale);
            // HEVC divides by a single tick, so a time_scale of 30000 over 1001 units gives 29.97.
            m_FrameRate = GuardFrameRate(scale / units);
        }
    }
    m_IsIdr = true;
    return true;
}

std::string VideoFrame::toString() const {
    return " version: " + std::to_string(m_Version) + " timestamp: " + std::to_string(m_Timestamp);
}

// These getters only warn on the wrong codec; they still return the stored value.
std::uint8_t VideoFrame::getBitDepth() const {
    if (m_Codec != kCodecAv1) {
        KLOG_WARN("Trying to get bit depth for non-AV1 frame");
    }
    return m_Av1BitDepth;
}

std::uint8_t VideoFrame::getLumaBitDepth() const {
    if (m_Codec != kCodecH264 && m_Codec != kCodecHevc) {
        KLOG_WARN("Trying to get luma bit depth for non-H264/H265 frame");
    }
    return m_LumaBitDepth;
}

std::uint8_t VideoFrame::getChromaBitDepth() const {
    if (m_Codec != kCodecH264 && m_Codec != kCodecHevc) {
        KLOG_WARN("Trying to get chroma bit depth for non-H264/H265 frame");
    }
    return m_ChromaBitDepth;
}

// A positive parsed rate wins. Otherwise the first influx extension's rate is used if it is
// finite, and failing that the stored 0 or -1 is returned.
float VideoFrame::GetFrameRate() const {
    if (m_FrameRate > 0.0f) {
        return m_FrameRate;
    }
    for (const auto& extension : m_Extensions) {
        if (extension->GetType() == VideoHeaderExtension::kTypeInflux) {
            const float rate = static_cast<const v1::VideoInfluxExtensionHeader&>(*extension).GetFrameRate();
            return std::isfinite(rate) ? rate : m_FrameRate;
        }
    }
    return m_FrameRate;
}
