// The session's streaming profile. Plain value: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace QOZ {

// Any value other than 1-3 counts as undefined.
enum class StreamingProfile : int32_t {
    Undefined = 0,
    Speed = 1,
    Reliability = 2,
    Manual = 3,
};

// "Undefined", "Speed", "Reliability", "Manual"; other values in decimal.
inline std::string StreamingProfileLogName(StreamingProfile profile) {
    switch (profile) {
        case StreamingProfile::Undefined:
            return "Undefined";
        case StreamingProfile::Speed:
            return "Speed";
        case StreamingProfile::Reliability:
            return "Reliability";
        case StreamingProfile::Manual:
            return "Manual";
    }
    return std::to_string(static_cast<int32_t>(profile));
}

}  // namespace QOZ
