// Kind of an end-of-session announcement. Plain value: any thread.
#pragma once

#include <cstdint>

namespace QOZ {

enum class SessionNotificationType : int32_t {
    EndInFiveMinutes = 0,     // the last warning
    EndInFifteenMinutes = 1,  // the first warning
};

}  // namespace QOZ
