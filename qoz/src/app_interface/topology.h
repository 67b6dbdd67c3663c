// Which local windows exist, on which local screen each is, what display
// mode the remote output of each uses, and what each local screen is. A
// snapshot of copies: any thread may hold one.
#pragma once

#include <cstdint>
#include <vector>

#include "edid/screen.h"
#include "settings/settings.h"

namespace QOZ {

struct TopologyWindow {
    int32_t id = -1;
    bool isMain = false;
    uint64_t screenId = 0;
    Settings::ScreenConfiguration vm;
};

struct Topology {
    std::vector<TopologyWindow> windows;
    std::vector<Screen> screens;
};

}  // namespace QOZ
