// The video chroma choice of the pipeline. Plain value: any thread.
#pragma once

#include <cstdint>
#include <string_view>

enum class VideoChroma : int32_t {
    Undefined = 0,
    Default = 1,
    VC420 = 2,
    VC444 = 3,
};

// "Undefined", "Default", "VC420", "VC444"; empty outside the enumeration.
inline std::string_view VideoChromaName(VideoChroma chroma) {
    switch (chroma) {
        case VideoChroma::Undefined:
            return "Undefined";
        case VideoChroma::Default:
            return "Default";
        case VideoChroma::VC420:
            return "VC420";
        case VideoChroma::VC444:
            return "VC444";
    }
    return {};
}
