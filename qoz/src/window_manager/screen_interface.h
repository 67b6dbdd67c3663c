// The screen side of the front end's window manager: what the local screens
// are. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "settings/settings.h"

namespace QOZ {

class ScreenInterface {
  public:
    virtual ~ScreenInterface() = default;

    // Fills the screen's current mode, refresh rate, physical size and
    // scaling; negative when the screen is unknown.
    virtual int32_t GetCurrentScreenConfiguration(uint64_t screenId, Settings::ScreenConfiguration& config) = 0;
    // False when the screen is unknown.
    virtual bool GetScaling(uint64_t screenId, float& scaling) = 0;
    // Backing scale factor; 1.0 when unknown.
    virtual float GetScreenScaleFactor(uint64_t screenId) = 0;
    // Nominal refresh rate in Hz; 0.0 when unknown.
    virtual float GetRefreshRate(uint64_t screenId) = 0;
    virtual std::vector<uint8_t> GetScreenEDID(uint64_t screenId) = 0;
    // Ids of the identifiable screens, in the system's order.
    virtual std::vector<uint64_t> GetScreenIds() = 0;
};

}  // namespace QOZ
