// The identity of a local screen: stable across runs and cables, so that
// the settings kept per screen find it again. From the EDID's manufacturer,
// product and serial numbers; without an EDID, from the output name. Never
// 0 (0 means "no screen"); two screens of the same model without serial
// numbers stay apart through their output names. Any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/system/display_edids.h"

namespace QOZ {

struct ScreenIdentity {
    uint64_t id = 0;
    KestroPlatform::ConnectedDisplay display;
};

std::vector<ScreenIdentity> IdentifyScreens(const std::vector<KestroPlatform::ConnectedDisplay>& displays);

}  // namespace QOZ
