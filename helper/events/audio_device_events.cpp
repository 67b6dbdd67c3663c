/*
 * Layouts of the five audio-device events: the recording switch, the recording device list, the
 * follow-default notice with no fields, and a single added or removed device.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

constexpr FieldSpec kEnabled[] = {{"isEnabled", K::Bool}};
constexpr FieldSpec kDevice[] = {
    {"name", K::String}, {"id", K::Int}, {"state", K::String}, {"isDefault", K::Bool}};
constexpr FieldSpec kDevices[] = {{"devices", K::ObjectList, kDevice}};
constexpr FieldSpec kDeviceRef[] = {{"name", K::String}, {"id", K::Int}};
// Added and removed devices carry only the name and id, not the state and default flag that a
// listed device has.
constexpr FieldSpec kOneDevice[] = {{"device", K::Object, kDeviceRef}};

constexpr EventSpec kEvents[] = {
    {"audioDevicesEnableRecording", kEnabled},  {"audioDevicesListRecording", kDevices},
    {"audioDevicesFollowDefaultRecording", {}}, {"audioDeviceAdded", kOneDevice},
    {"audioDeviceRemoved", kOneDevice},
};

}  // namespace

std::span<const EventSpec> AudioDeviceEvents() {
    return kEvents;
}

}  // namespace KestroHelper
