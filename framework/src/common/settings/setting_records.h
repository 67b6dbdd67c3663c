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

// Stored by name ("Fullscreen", ...); the numbers are what callers pass around.
enum class WindowState : int32_t { Fullscreen = 0, Maximized = 1, Windowed = 2, Undefined = 3 };
enum class SavedMouseMode : int32_t { Locked = 0, Unlocked = 1, Undefined = 2 };
enum class MouseControl : int32_t { User = 0, Smart = 1, Undefined = 2 };

// Name of a value as stored in the file; empty for a value outside the list.
std::string_view WindowStateName(WindowState state);
std::string_view SavedMouseModeName(SavedMouseMode mode);
std::string_view MouseControlName(MouseControl control);

// Whole-text, ASCII-case-insensitive match against the names above; nothing
// when the text names no value ("Window" does not give Windowed).
std::optional<WindowState> ParseWindowState(std::string_view text);
std::optional<SavedMouseMode> ParseSavedMouseMode(std::string_view text);
std::optional<MouseControl> ParseMouseControl(std::string_view text);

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
