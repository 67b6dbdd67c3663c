// Typed accessors of the settings store: one key each.
#include <string>

#include "settings/settings.h"

namespace {

// Each screen's record sits under its own "id_<screenId>" member of kScreens, inside a
// "resolution" member; screen 7 gives the path the tests read back as
// display/screens/id_7/resolution.
nlohmann::json::json_pointer ScreenPointer(uint64_t screenId) {
    return SettingsKeys::kScreens / ("id_" + std::to_string(screenId)) / "resolution";
}

// Mouse modes are kept one per window state, keyed by the state's name, so Windowed maps to
// mouse_mode/Windowed.
nlohmann::json::json_pointer MouseModePointer(WindowState state) {
    return SettingsKeys::kMouseMode / std::string(WindowStateName(state));
}

}  // namespace

void Settings::setMicrophoneConfiguration(const MicrophoneConfiguration& config) {
    setValue(SettingsKeys::kMicrophone, config);
}

MicrophoneConfiguration Settings::getMicrophoneConfiguration() const {
    return getValue(SettingsKeys::kMicrophone, MicrophoneConfiguration{});
}

void Settings::clearMicrophoneConfiguration() {
    clearValue(SettingsKeys::kMicrophone);
}

void Settings::setGamepadCompatibilityMode(bool enabled) {
    setValue(SettingsKeys::kGamepadCompatibilityMode, enabled);
}

bool Settings::getGamepadCompatibilityMode(bool defaultValue) const {
    return getValue(SettingsKeys::kGamepadCompatibilityMode, defaultValue);
}

std::string Settings::getLastRunDate(const std::string& defaultValue) const {
    return getValue(SettingsKeys::kLastRunDate, defaultValue);
}

void Settings::setFitToScreen(bool enabled) {
    setValue(SettingsKeys::kFitToScreen, enabled);
}

bool Settings::getFitToScreen(bool defaultValue) const {
    return getValue(SettingsKeys::kFitToScreen, defaultValue);
}

void Settings::setBitrateRatio(float ratio) {
    setValue(SettingsKeys::kBitrateRatio, ratio);
}

float Settings::getBitrateRatio(float defaultValue) const {
    return getValue(SettingsKeys::kBitrateRatio, defaultValue);
}

void Settings::setAutomaticMultiscreen(bool enabled) {
    setValue(SettingsKeys::kAutomaticMultiscreen, enabled);
}

bool Settings::getAutomaticMultiscreen(bool defaultValue) const {
    return getValue(SettingsKeys::kAutomaticMultiscreen, defaultValue);
}

void Settings::setUsbDevices(const std::vector<SavedUsbDevice>& devices) {
    setValue(SettingsKeys::kUsbDevices, devices);
}

std::vector<SavedUsbDevice> Settings::getUsbDevices() const {
    return getValue(SettingsKeys::kUsbDevices, std::vector<SavedUsbDevice>{});
}

void Settings::setScreenConfiguration(uint64_t screenId, const ScreenConfiguration& config) {
    setValue(ScreenPointer(screenId), config);
}

Settings::ScreenConfiguration Settings::getScreenConfiguration(uint64_t screenId) const {
    return getValue(ScreenPointer(screenId), ScreenConfiguration{});
}

// Empties the screens object in place rather than removing it, so the stored value becomes {}.
void Settings::clearScreenConfigurations() {
    clearValue(SettingsKeys::kScreens);
}

// Rewrites the whole list. An index past the end first grows it with default frames, so index 2 on
// an empty list stores three entries, the first two default. setValue writes only when the new
// list differs.
void Settings::setWindowFrames(const WindowFrame& frame, uint8_t windowIndex) {
    auto frames = getAllWindowFrames();
    if (windowIndex >= frames.size()) {
        frames.resize(static_cast<size_t>(windowIndex) + 1);
    }
    frames[windowIndex] = frame;
    setValue(SettingsKeys::kFrames, frames);
}

// Reads the whole list on each call. An index past the end, or a stored list that cannot be
// converted and so reads as empty, gives nullopt.
std::optional<WindowFrame> Settings::getWindowFrames(uint8_t windowIndex) const {
    auto frames = getAllWindowFrames();
    if (windowIndex < frames.size()) {
        return frames[windowIndex];
    }
    return std::nullopt;
}

std::vector<WindowFrame> Settings::getAllWindowFrames() const {
    return getValue(SettingsKeys::kFrames, std::vector<WindowFrame>{});
}

// Erasing shifts later frames down one place, so removing 0 of three frames moves the old index 2
// to index 1. When nothing is stored, the empty list read back is written as a new empty list.
void Settings::removeWindowFrame(uint8_t windowIndex) {
    auto frames = getAllWindowFrames();
    if (windowIndex < frames.size()) {
        frames.erase(frames.begin() + windowIndex);
    }
    setValue(SettingsKeys::kFrames, frames);
}

void Settings::clearWindowFrames() {
    clearValue(SettingsKeys::kFrames);
}

// Undefined is dropped before storing, so it can never overwrite a saved mode. The mode is stored
// by its name.
void Settings::setMouseMode(WindowState state, SavedMouseMode mode) {
    if (mode == SavedMouseMode::Undefined) {
        return;
    }
    setValue(MouseModePointer(state), std::string(SavedMouseModeName(mode)));
}

SavedMouseMode Settings::getMouseMode(WindowState state) const {
    // A missing key or a name that does not parse reads as Undefined.
    const std::string text = getValue(MouseModePointer(state), std::string{});
    return ParseSavedMouseMode(text).value_or(SavedMouseMode::Undefined);
}

void Settings::setMouseControl(MouseControl control) {
    if (control == MouseControl::Undefined) {
        return;
    }
    // The name is lower-cased before storing, ASCII letters only, so Smart is stored as "smart".
    // Reading it back relies on ParseMouseControl ignoring case.
    std::string name(MouseControlName(control));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    setValue(SettingsKeys::kMouseControl, name);
}

MouseControl Settings::getMouseControl() const {
    const std::string text = getValue(SettingsKeys::kMouseControl, std::string{});
    return ParseMouseControl(text).value_or(MouseControl::Undefined);
}
