// Network quality of the video stream as the video network analysis reports
// it. Plain value: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace VideoNetworkNotifications {

enum class State : int32_t {
    kInitializing = 0,
    kGreat = 1,
    kLaggy = 2,
    kUnstable = 3,
    kUnknown = 4,
};

// The name for log lines; other values in decimal.
inline std::string StateLogName(State state) {
    switch (state) {
        case State::kInitializing:
            return "kInitializing";
        case State::kGreat:
            return "kGreat";
        case State::kLaggy:
            return "kLaggy";
        case State::kUnstable:
            return "kUnstable";
        case State::kUnknown:
            return "kUnknown";
    }
    return std::to_string(static_cast<int32_t>(state));
}

}  // namespace VideoNetworkNotifications
