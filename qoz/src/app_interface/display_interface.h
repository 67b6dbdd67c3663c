// The screen questions the streaming client asks the application about the
// local screen that shows one of its outputs. Main thread only (the client
// asks from its event handlers). The client id only names the caller in logs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "settings/settings.h"

namespace QOZ {

class DisplayInterface {
  public:
    virtual ~DisplayInterface() = default;

    // False when no screen shows the output; fills `scaling` otherwise.
    virtual bool GetScaling(int32_t clientId, uint8_t outputId, float& scaling) = 0;
    // The screen's configuration; 0 with `config` unchanged when no screen.
    virtual int32_t GetScreenConfiguration(int32_t clientId, uint8_t outputId,
                                           Settings::ScreenConfiguration& config) = 0;
    // Hz, at least 20; 0.0 when no screen.
    virtual float GetRefreshRate(int32_t clientId, uint8_t outputId) = 0;
    // Empty when no screen.
    virtual std::vector<uint8_t> GetScreenEDID(int32_t clientId, uint8_t outputId) = 0;
    virtual std::optional<uint64_t> GetScreenID(int32_t clientId, uint8_t outputId) = 0;
    // The first window, by ascending id, showing that output; -1 when none.
    virtual int32_t FindWindowOfOutput(int32_t clientId, uint8_t outputId) = 0;
};

}  // namespace QOZ
