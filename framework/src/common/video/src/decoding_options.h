#pragma once

#include <cstdint>
#include <string>

#include "ctrlchanv2/video_chroma.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "video/pipeline_kinds.h"

// The stream format a decoder must handle; a capability check completes a
// request (Default in a field: any value) or refuses it.
struct DecodingOptions {
    VideoCodecEnum codec = VideoCodecEnum::Default;
    VideoChroma chroma = VideoChroma::Default;
    DecodingMode mode = DecodingMode::Default;
};

bool operator==(const DecodingOptions& a, const DecodingOptions& b);

// Names as the logs print them; out-of-range values as their number.
std::string ToString(VideoCodecEnum codec);
std::string ToString(VideoChroma chroma);
std::string ToString(DecodingMode mode);
