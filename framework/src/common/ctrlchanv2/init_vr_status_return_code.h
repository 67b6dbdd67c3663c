// Outcome of starting VR on the VM: 0 success, otherwise the step that failed.
#pragma once

#include <cstdint>

enum class InitVRStatusReturnCode : int32_t {
    Ok = 0,
    SteamNotInstalled = 1,
    StartSteamFailed = 2,
    SteamNoAutoLogin = 3,
    SteamNoActiveUser = 4,
    SteamVRNotInstalled = 5,
    StartSteamVRFailed = 6,
    RegisterDriverFailed = 7,
    UnregisterDriverFailed = 8,
    VRProxyLoadFailed = 9,
    VRProxyConfigurationFailed = 10,
    // A result the client does not know: a failure, never read as success.
    UnknownError = -1,
};
