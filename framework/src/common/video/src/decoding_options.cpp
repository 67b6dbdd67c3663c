/*
 * Equality and printable names for decoding options and the codec, chroma and mode values they
 * hold.
 */
#include "video/src/decoding_options.h"

#include <array>

// Compares only codec, chroma and mode.
bool operator==(const DecodingOptions& a, const DecodingOptions& b) {
    return a.codec == b.codec && a.chroma == b.chroma && a.mode == b.mode;
}

// The enumerator's value indexes the name table; a value outside 0..4, such as 7, prints as its
// number.
std::string ToString(VideoCodecEnum codec) {
    static constexpr std::array<const char*, 5> kNames = {"Undefined", "Default", "H264", "H265", "AV1"};
    const auto value = static_cast<std::int32_t>(codec);
    return value >= 0 && value < static_cast<std::int32_t>(kNames.size()) ? kNames[static_cast<std::size_t>(value)]
                                                                           : std::to_string(value);
}

// Falls back to the number when VideoChromaName gives an empty name.
std::string ToString(VideoChroma chroma) {
    const auto name = VideoChromaName(chroma);
    return name.empty() ? std::to_string(static_cast<std::int32_t>(chroma)) : std::string(name);
}

// The table follows DecodingMode's values 0..10 in order; outside that range the number is
// printed.
std::string ToString(DecodingMode mode) {
    static constexpr std::array<const char*, 11> kNames = {"Undefined", "Default",      "Software",   "CUDA",
                                                           "DXVA2",     "AvFoundation", "MediaCodec", "Vaapi",
                                                           "Mpp",       "VDPAU",        "Raspi"};
    const auto value = static_cast<std::int32_t>(mode);
    return value >= 0 && value < static_cast<std::int32_t>(kNames.size()) ? kNames[static_cast<std::size_t>(value)]
                                                                           : std::to_string(value);
}
