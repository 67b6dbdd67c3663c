/*
 * Builds typed header extensions from raw payload bytes. Parse picks the class by type and version
 * and checks the payload length before a constructor runs. That check lets each constructor read
 * its fixed byte count with no checks of its own. TypeName gives the names used in log lines.
 */
#include "video/src/video_header_extension.h"

#include <cstring>

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"

namespace {

// Little-endian: the bytes 0x34, 0x12 give 0x1234.
std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::string VideoHeaderExtension::TypeName(std::int32_t type) {
    switch (type) {
        case kTypeVrHmdTracking:
            return "VrHMDTracking";
        case kTypeInflux:
            return "Influx";
        default:
            return std::to_string(type);
    }
}

std::shared_ptr<VideoHeaderExtension> VideoHeaderExtension::Parse(std::int32_t type, std::int32_t version,
                                                                  const std::uint8_t* payload, std::size_t length) {
    // A known type with any other version falls through to the logged path below.
    if (type == kTypeInflux && version == 1) {
        if (length != v1::VideoInfluxExtensionHeader::kPayloadLength) {
            return nullptr;
        }
        return std::make_shared<v1::VideoInfluxExtensionHeader>(payload);
    }
    if (type == kTypeVrHmdTracking && version == 1) {
        if (length != v1::VideoExtensionVrHMDTracking::kPayloadLength) {
            return nullptr;
        }
        return std::make_shared<v1::VideoExtensionVrHMDTracking>(payload);
    }
    // Every frame of such a stream carries it: one line per second at most.
    KUFP_LOG_LIMITED(KLOG_ERROR, "Video header extension {} version {} is not implemented", TypeName(type), version);
    return nullptr;
}

namespace v1 {

VideoExtensionVrHMDTracking::VideoExtensionVrHMDTracking(const std::uint8_t* payload)
    : VideoHeaderExtension(kTypeVrHmdTracking, 1), m_Tracking(std::make_shared<VIDEO_EXTENSION_VR_HMD_TRACKING>()) {
    // The 60 bytes are kept unchanged; nothing here interprets them.
    std::memcpy(m_Tracking->bytes.data(), payload, kPayloadLength);
}

VideoInfluxExtensionHeader::VideoInfluxExtensionHeader(const std::uint8_t* payload)
    : VideoHeaderExtension(kTypeInflux, 1),
      m_Value0(ReadU16(payload)),
      m_Value1(ReadU16(payload + 2)),
      m_FrameRate(0.0f),
      m_Value3(payload[8]),
      m_Value4(payload[9]) {
    // Bytes 4 to 7 carry the frame rate's float bit pattern, least significant byte first. Shifts
    // assemble it independently of the host byte order, and memcpy moves the bits into the float
    // without a pointer cast.
    const std::uint32_t bits = static_cast<std::uint32_t>(payload[4]) | (static_cast<std::uint32_t>(payload[5]) << 8) |
                               (static_cast<std::uint32_t>(payload[6]) << 16) |
                               (static_cast<std::uint32_t>(payload[7]) << 24);
    std::memcpy(&m_FrameRate, &bits, sizeof(m_FrameRate));
}

}  // namespace v1
