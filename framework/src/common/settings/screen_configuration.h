// Display mode of one screen, as stored in the settings file; also the value
// type in which the application, the session client and the control channel
// pass a screen's mode around (known there as Settings::ScreenConfiguration).
// A plain value with its JSON form: any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct ScreenConfiguration {
    struct Size {
        uint64_t width = 0;
        uint64_t height = 0;
        bool operator==(const Size&) const = default;
    };

    uint64_t width = 0;
    uint64_t height = 0;
    float rate = 0.0f;  // Hz
    int32_t posX = 0;
    int32_t posY = 0;
    float scaling = 1.0f;
    int32_t rotation = 0;  // as the display layer gives it
    Size physicalSize;

    std::string toString() const;
    // Width, height and rate all non-zero (a NaN rate counts as non-zero).
    bool isValid() const;
    // Same mode as seen by the streamer: the size may match either way
    // through the physical size, rates within 1 Hz, the rest exactly.
    bool operator==(const ScreenConfiguration& other) const;
    bool operator!=(const ScreenConfiguration& other) const { return !(*this == other); }

    friend void to_json(nlohmann::json& j, const ScreenConfiguration& value);
    friend void from_json(const nlohmann::json& j, ScreenConfiguration& value);
};
