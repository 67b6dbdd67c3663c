// A step of the VM's VR start-up as the streamer announces it. The values are
// the wire step plus one, so that 0 never stands for a step.
#pragma once

#include <cstdint>

enum class ControlNotificationVR : int32_t {
    SteamStarting = 1,
    WaitingSteamActiveUser = 2,
    SteamVRStarting = 3,
    VRProxyStarting = 4,
    VRProxyStarted = 5,
};
