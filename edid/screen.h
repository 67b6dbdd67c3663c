// A local screen as the client describes it to the VM and the overlay.
// Plain value: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/screen_configuration.h"

namespace QOZ {

struct Screen {
    uint64_t id = 0;
    std::string manufacturer;  // "Unknown" when the EDID is missing or invalid
    std::string model;         // "Screen" when the EDID is missing or invalid
    bool known = false;        // a valid configuration is saved for this id
    float scaling = 0.0f;
    ScreenConfiguration currentResolution;
    std::vector<ScreenConfiguration> availableResolutions;
};

}  // namespace QOZ
