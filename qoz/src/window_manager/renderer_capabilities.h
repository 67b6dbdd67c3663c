// What the front end that hosts the renderer supports. A plain record the
// platform fills once before the application is built; read-only after.
#pragma once

#include <set>

#include "app_interface/notification_values.h"

namespace QOZ {

struct RendererCapabilities {
    bool launcherChannel = true;          // a launcher link may be opened
    bool fitToScreen = true;              // fit to screen is supported
    bool restoreWindowFrames = true;      // saved window frames are restored
    bool honourWindowState = true;        // the saved window state is honoured
    bool mouseModePerWindowState = true;  // a saved mouse mode is kept per window state
    bool audioJitter = true;              // audio jitter handling
    bool gamepads = true;
    bool powerKeyQuits = true;             // the power key quits
    bool automaticMultiscreen = true;
    bool resolutionFallback = true;
    bool keepRunningWithoutScreen = false;  // the session goes on when no screen is left
    std::set<MouseUserState> mouseModes{MouseUserState::Locked, MouseUserState::Unlocked};
};

}  // namespace QOZ
