// The enumerations kept in the user's settings file, without the JSON
// library: the value types that events and callers pass around. Plain
// values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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
