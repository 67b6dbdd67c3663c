/*
 * Maps the settings enums to and from their stored names through small constant tables, and gives
 * the JSON and text forms of the settings records. Name lookup and parsing both scan a table in
 * order, and each table gives one distinct name per value. Every from_json returns early on a
 * non-object and otherwise overwrites only the members present, so the caller's defaults survive.
 * SavedMouseModes is written and read only for the Windowed and Fullscreen states.
 */
#include "settings/setting_records.h"

#include <array>
#include <sstream>
#include <utility>

#include "logger/logger.h"
#include "settings/json_read_member.h"

namespace {

// Linear scan; a value missing from the table, such as an integer cast outside the enum, yields an
// empty view, which to_json then writes as an empty string.
template <typename Enum, size_t N>
std::string_view NameOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) {
            return name;
        }
    }
    return {};
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Lowers only A-Z, so other bytes must match exactly; "fullSCREEN" matches "Fullscreen".
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Returns the first table entry whose name matches the whole text, ignoring ASCII case.
template <typename Enum, size_t N>
std::optional<Enum> Parse(const std::array<std::pair<Enum, std::string_view>, N>& table,
                          std::string_view text) {
    for (const auto& [candidate, name] : table) {
        if (EqualsIgnoringAsciiCase(name, text)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Includes Undefined, so "Undefined" in a file parses to WindowState::Undefined instead of
// failing.
constexpr std::array<std::pair<WindowState, std::string_view>, 4> kWindowStates{{
    {WindowState::Fullscreen, "Fullscreen"},
    {WindowState::Maximized, "Maximized"},
    {WindowState::Windowed, "Windowed"},
    {WindowState::Undefined, "Undefined"},
}};
constexpr std::array<std::pair<SavedMouseMode, std::string_view>, 3> kMouseModes{{
    {SavedMouseMode::Locked, "Locked"},
    {SavedMouseMode::Unlocked, "Unlocked"},
    {SavedMouseMode::Undefined, "Undefined"},
}};
constexpr std::array<std::pair<MouseControl, std::string_view>, 3> kMouseControls{{
    {MouseControl::User, "User"},
    {MouseControl::Smart, "Smart"},
    {MouseControl::Undefined, "Undefined"},
}};

}  // namespace

using SettingsJson::ReadMember;

std::string_view WindowStateName(WindowState state) {
    return NameOf(kWindowStates, state);
}
std::string_view SavedMouseModeName(SavedMouseMode mode) {
    return NameOf(kMouseModes, mode);
}
std::string_view MouseControlName(MouseControl control) {
    return NameOf(kMouseControls, control);
}

std::optional<WindowState> ParseWindowState(std::string_view text) {
    return Parse(kWindowStates, text);
}
std::optional<SavedMouseMode> ParseSavedMouseMode(std::string_view text) {
    return Parse(kMouseModes, text);
}
std::optional<MouseControl> ParseMouseControl(std::string_view text) {
    return Parse(kMouseControls, text);
}

std::string MicrophoneConfiguration::toString() const {
    std::ostringstream os;
    os << "microphone configuration is: enabled=" << (enabled ? "true" : "false")
       << ", followDefault=" << (followDefault ? "true" : "false") << ", lastId=" << lastId;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const MicrophoneConfiguration& config) {
    return os << config.toString();
}

std::string WindowFrame::toString() const {
    std::ostringstream os;
    // E.g. (10;20) 800x600 (Windowed).
    os << "(" << origX << ";" << origY << ") " << width << "x" << height << " (" << WindowStateName(state)
       << ")";
    return os.str();
}

SavedMouseMode SavedMouseModes::get(WindowState state) const {
    auto it = modes_.find(state);
    // A state never set, Undefined included, reads back as Undefined.
    return it == modes_.end() ? SavedMouseMode::Undefined : it->second;
}

void SavedMouseModes::set(WindowState state, SavedMouseMode mode) {
    // An Undefined window state is ignored, so the map is keyed by real window states only.
    if (state == WindowState::Undefined) {
        return;
    }
    modes_[state] = mode;
}

void to_json(nlohmann::json& j, const MicrophoneConfiguration& value) {
    // Stored keys differ from member names: enabled is is_enabled, followDefault is
    // is_follow_default, lastId is last.
    j = nlohmann::json{
        {"is_enabled", value.enabled}, {"is_follow_default", value.followDefault}, {"last", value.lastId}};
}

void from_json(const nlohmann::json& j, MicrophoneConfiguration& value) {
    if (!j.is_object()) {
        return;
    }
    ReadMember(j, "is_enabled", value.enabled);
    ReadMember(j, "is_follow_default", value.followDefault);
    ReadMember(j, "last", value.lastId);
}

void to_json(nlohmann::json& j, const WindowFrame& value) {
    j = nlohmann::json{{"origX", value.origX},
                       {"origY", value.origY},
                       {"width", value.width},
                       {"height", value.height},
                       {"state", WindowStateName(value.state)}};
}

void from_json(const nlohmann::json& j, WindowFrame& value) {
    if (!j.is_object()) {
        return;
    }
    ReadMember(j, "origX", value.origX);
    ReadMember(j, "origY", value.origY);
    ReadMember(j, "width", value.width);
    ReadMember(j, "height", value.height);
    // Older files kept only whether the window was maximized; "state" wins.
    bool maximized = false;
    ReadMember(j, "maximized", maximized);
    // Example: {"maximized": true} with no state gives Maximized; adding "state": "Windowed" gives
    // Windowed.
    if (maximized) {
        value.state = WindowState::Maximized;
    }
    std::string state;
    auto it = j.find("state");
    if (it != j.end() && !it->is_null()) {
        it->get_to(state);
        // An unknown name such as "Minimized" becomes Undefined rather than failing the read, and
        // also overrides a true maximized flag.
        value.state = ParseWindowState(state).value_or(WindowState::Undefined);
    }
}

void to_json(nlohmann::json& j, const SavedUsbDevice& value) {
    j = nlohmann::json{{"name", value.name}, {"vid", value.vid}, {"pid", value.pid}};
}

void from_json(const nlohmann::json& j, SavedUsbDevice& value) {
    if (!j.is_object()) {
        return;
    }
    ReadMember(j, "name", value.name);
    ReadMember(j, "vid", value.vid);
    ReadMember(j, "pid", value.pid);
}

void to_json(nlohmann::json& j, const SavedMouseModes& value) {
    // Starts from an empty object so a record with no modes is written as {} rather than null.
    j = nlohmann::json::object();
    // Only these two states are written, keyed by their names, and an Undefined mode is left out;
    // e.g. {"Windowed": "Unlocked"}.
    for (WindowState state : {WindowState::Windowed, WindowState::Fullscreen}) {
        SavedMouseMode mode = value.get(state);
        if (mode != SavedMouseMode::Undefined) {
            j[std::string(WindowStateName(state))] = SavedMouseModeName(mode);
        }
    }
}

void from_json(const nlohmann::json& j, SavedMouseModes& value) {
    if (!j.is_object()) {
        return;
    }
    for (WindowState state : {WindowState::Windowed, WindowState::Fullscreen}) {
        auto it = j.find(std::string(WindowStateName(state)));
        if (it == j.end() || it->is_null()) {
            continue;
        }
        // A non-string value throws nlohmann's type error out of from_json; an unknown name is
        // only logged and skipped, leaving that state's mode unchanged.
        std::string text = it->get<std::string>();
        auto mode = ParseSavedMouseMode(text);
        if (!mode) {
            KLOG_ERROR("Failed to stringify the mouse mode '{}'", text);
            continue;
        }
        value.set(state, *mode);
    }
}
