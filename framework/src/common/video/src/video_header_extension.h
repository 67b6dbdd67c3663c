#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One typed extension of a version-2 video media header. Parsed on the
// channel's engine thread; immutable afterwards, so shared with any thread.
class VideoHeaderExtension {
  public:
    static constexpr std::int32_t kTypeVrHmdTracking = 0;
    static constexpr std::int32_t kTypeInflux = 1;

    VideoHeaderExtension(std::int32_t type, std::int32_t version) : m_Type(type), m_Version(version) {}
    virtual ~VideoHeaderExtension() = default;

    std::int32_t GetType() const { return m_Type; }
    std::int32_t GetVersion() const { return m_Version; }

    // The extension for (type, version) over `length` payload bytes; empty for
    // a pair this client does not know (logged) or a payload of the wrong
    // length (silently: the streamer may add fields in a later version).
    static std::shared_ptr<VideoHeaderExtension> Parse(std::int32_t type, std::int32_t version,
                                                       const std::uint8_t* payload, std::size_t length);
    // "VrHMDTracking", "Influx", or the number.
    static std::string TypeName(std::int32_t type);

  private:
    std::int32_t m_Type;
    std::int32_t m_Version;
};

// The headset pose that goes with a picture, kept as received.
struct VIDEO_EXTENSION_VR_HMD_TRACKING {
    std::array<std::uint8_t, 60> bytes{};
};
static_assert(sizeof(VIDEO_EXTENSION_VR_HMD_TRACKING) == 60, "the record is 60 bytes on the wire");

namespace v1 {

class VideoExtensionVrHMDTracking : public VideoHeaderExtension {
  public:
    static constexpr std::size_t kPayloadLength = 60;
    explicit VideoExtensionVrHMDTracking(const std::uint8_t* payload);
    const std::shared_ptr<VIDEO_EXTENSION_VR_HMD_TRACKING>& GetTracking() const { return m_Tracking; }

  private:
    std::shared_ptr<VIDEO_EXTENSION_VR_HMD_TRACKING> m_Tracking;
};

// Frame-rate information of the encoder. Only the frame rate is used here;
// the other four values are kept for whoever reads them.
class VideoInfluxExtensionHeader : public VideoHeaderExtension {
  public:
    static constexpr std::size_t kPayloadLength = 10;
    explicit VideoInfluxExtensionHeader(const std::uint8_t* payload);

    std::uint16_t GetValue0() const { return m_Value0; }
    std::uint16_t GetValue1() const { return m_Value1; }
    float GetFrameRate() const { return m_FrameRate; }
    std::uint8_t GetValue3() const { return m_Value3; }
    std::uint8_t GetValue4() const { return m_Value4; }

  private:
    std::uint16_t m_Value0;
    std::uint16_t m_Value1;
    float m_FrameRate;
    std::uint8_t m_Value3;
    std::uint8_t m_Value4;
};

}  // namespace v1
