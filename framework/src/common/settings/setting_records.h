// Records and enumerations kept in the user's settings file, with their JSON
// forms. Plain values: usable on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/setting_enums.h"

struct MicrophoneConfiguration {
    bool enabled = false;
    bool followDefault = true;
    uint32_t lastId = 4294967295u;  // no device used yet

    std::string toString() const;
    bool operator==(const MicrophoneConfiguration&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MicrophoneConfiguration& config);

// Saved geometry of one window.
struct WindowFrame {
    int64_t origX = 0;
    int64_t origY = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    WindowState state = WindowState::Undefined;

    WindowFrame() = default;
    WindowFrame(int64_t x, int64_t y, uint64_t w, uint64_t h, WindowState s)
        : origX(x), origY(y), width(w), height(h), state(s) {}

    std::string toString() const;
    bool isValid() const { return width != 0 && height != 0; }
    void setState(WindowState s) { state = s; }
    bool operator==(const WindowFrame&) const = default;
};

// A USB device the daemon forwards automatically.
struct SavedUsbDevice {
    std::string name;
    uint16_t vid = 0;
    uint16_t pid = 0;
    bool operator==(const SavedUsbDevice&) const = default;
};

// Mouse mode remembered per window state; Undefined is never stored.
class SavedMouseModes {
  public:
    SavedMouseMode get(WindowState state) const;
    void set(WindowState state, SavedMouseMode mode);

  private:
    std::unordered_map<WindowState, SavedMouseMode> modes_;
};

// JSON conversions (found by nlohmann through argument-dependent lookup).
// Reading starts from the record's defaults and takes each present, non-null
// member; a member of the wrong type throws nlohmann's type error, which the
// settings store turns into the caller's default.
void to_json(nlohmann::json& j, const MicrophoneConfiguration& value);
void from_json(const nlohmann::json& j, MicrophoneConfiguration& value);
void to_json(nlohmann::json& j, const WindowFrame& value);
void from_json(const nlohmann::json& j, WindowFrame& value);
void to_json(nlohmann::json& j, const SavedUsbDevice& value);
void from_json(const nlohmann::json& j, SavedUsbDevice& value);
void to_json(nlohmann::json& j, const SavedMouseModes& value);
void from_json(const nlohmann::json& j, SavedMouseModes& value);
