// The engine's video codec.
#pragma once

#include <cstdint>

enum class VideoCodecEnum : int32_t {
    Undefined = 0,
    Default = 1,
    H264 = 2,
    H265 = 3,  // HEVC
    AV1 = 4,
};
