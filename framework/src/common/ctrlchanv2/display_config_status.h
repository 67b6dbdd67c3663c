// Outcome of a display-configuration request for one remote screen.
#pragma once

#include <cstdint>

enum class DisplayConfigStatus : int32_t {
    Ok = 0,
    GameRunning = 1,  // the VM refuses while a game runs
    OobeRunning = 2,  // the VM's out-of-box setup is running
    UnknownError = 3,
};
