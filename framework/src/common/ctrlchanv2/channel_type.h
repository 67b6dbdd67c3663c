// Transport of one media stream as the engine names it (a bit value, so that
// sets of transports can be tested quickly).
#pragma once

#include <cstdint>

enum class ChannelType : int32_t {
    UNDEFINED = 0,
    UDP = 1,
    TCP = 2,
    FILE = 3,
    QUIC = 4,
};
