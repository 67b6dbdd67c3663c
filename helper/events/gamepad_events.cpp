/*
 * Layouts of the gamepad events and of the network-state notice, built on the shared gamepad
 * record.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

using Records::kGamepad;

constexpr FieldSpec kList[] = {{"gamepads", K::ObjectList, kGamepad}};
// gamepadAdded and gamepadRemoved both send one full gamepad record.
constexpr FieldSpec kOne[] = {{"gamepad", K::Object, kGamepad}};
// An error names the pad only by its remote index, not by the full record.
constexpr FieldSpec kErrorRecord[] = {{"remoteIndex", K::Int}, {"error", K::String}};
constexpr FieldSpec kError[] = {{"gamepad", K::Object, kErrorRecord}};
constexpr FieldSpec kEnabled[] = {{"enabled", K::Bool}};
constexpr FieldSpec kSpeed[] = {{"percentage", K::Int}};
// networkStateChanged carries only the state, as a string.
constexpr FieldSpec kNetworkState[] = {{"state", K::String}};

constexpr EventSpec kEvents[] = {
    {"gamepadListChanged", kList},
    {"gamepadAdded", kOne},
    {"gamepadRemoved", kOne},
    {"gamepadError", kError},
    {"gamepadCompatibilityMode", kEnabled},
    {"gamepadToMouseMode", kEnabled},
    {"gamepadToMouseSpeedUpdate", kSpeed},
    {"networkStateChanged", kNetworkState},
};

}  // namespace

std::span<const EventSpec> GamepadEvents() {
    return kEvents;
}

}  // namespace KestroHelper
