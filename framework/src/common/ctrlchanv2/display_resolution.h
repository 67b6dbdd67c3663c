// One mode a remote screen can take, as the streamer lists it.
#pragma once

#include <cstdint>

struct DisplayResolution {
    uint32_t width = 0;
    uint32_t height = 0;
    float rate = 0.0f;  // Hz
    bool operator==(const DisplayResolution&) const = default;
};
