/*
 * Turns an application event's argument list into the page's JSON object by walking a constant
 * layout. BuildEvent wraps BuildEventData, which reads argument i for top-level field i.
 * BuildField and BuildObject recurse through records and lists, and each missing or mistyped slot
 * gives its kind's zero. The ten group tables are joined and reordered once, on first use, into
 * the page's table order; PageEventSpecs and FindPageEvent then serve that order.
 */
#include "helper/events/event_layout.h"

#include <array>
#include <vector>

#include "helper/events/event_groups.h"

namespace KestroHelper {

using KestroPlatform::CefDictionaryValue;
using KestroPlatform::CefListValue;
using KestroPlatform::CefValue;
using KestroPlatform::VTYPE_DOUBLE;

namespace {

// Reads a scalar from a value slot (null when absent) with the rule of its
// kind: no conversion, the kind's zero for anything else.
template <typename T>
T Scalar(const CefValue* value) {
    // std::get_if matches only the exact alternative held, so an int32 slot read as double gives
    // 0.0, not a converted value.
    if (value) {
        if (const T* typed = std::get_if<T>(&value->data)) {
            return *typed;
        }
    }
    return T{};
}

template <typename T>
KestroPlatform::CefRefPtr<T> Container(const CefValue* value) {
    // A slot that is absent or holds another type gives a null pointer, which the callers treat as
    // an empty container.
    return Scalar<KestroPlatform::CefRefPtr<T>>(value);
}

// Declared ahead because BuildField and BuildObject call each other for nested records.
Json BuildObject(std::span<const FieldSpec> members, const CefDictionaryValue* dictionary);

Json BuildField(const FieldSpec& field, const CefValue* value) {
    switch (field.kind) {
        case FieldKind::Bool:
            return Scalar<bool>(value);
        case FieldKind::Int:
            return Scalar<int32_t>(value);
        case FieldKind::Double:
            return Scalar<double>(value);
        case FieldKind::Number:
            // Number keeps a double as sent; anything else is read as int32, so a string or bool
            // gives 0.
            if (value && value->GetType() == VTYPE_DOUBLE) {
                return Scalar<double>(value);
            }
            return Scalar<int32_t>(value);
        case FieldKind::String:
            return Scalar<std::string>(value);
        case FieldKind::Object: {
            const auto dictionary = Container<CefDictionaryValue>(value);
            // A missing dictionary still yields an object with every member at its zero, since
            // BuildObject accepts null.
            return BuildObject(field.members, dictionary.get());
        }
        case FieldKind::StringList: {
            Json array = Json::array();
            if (const auto list = Container<CefListValue>(value)) {
                for (std::size_t i = 0; i < list->GetSize(); ++i) {
                    // A non-string element becomes an empty string, so the array keeps the list's
                    // length.
                    array.push_back(Scalar<std::string>(list->GetValue(i)));
                }
            }
            return array;
        }
        case FieldKind::ObjectList: {
            Json array = Json::array();
            if (const auto list = Container<CefListValue>(value)) {
                for (std::size_t i = 0; i < list->GetSize(); ++i) {
                    // An element that is not a dictionary becomes an object of zeros in its place.
                    const auto element = Container<CefDictionaryValue>(list->GetValue(i));
                    array.push_back(BuildObject(field.members, element.get()));
                }
            }
            return array;
        }
    }
    // Reached only for a kind outside the enum; the key is still present, holding null.
    return nullptr;
}

Json BuildObject(std::span<const FieldSpec> members, const CefDictionaryValue* dictionary) {
    Json object = Json::object();
    for (const FieldSpec& member : members) {
        const CefValue* value = dictionary ? dictionary->GetValue(std::string(member.key)) : nullptr;
        // Keys go in layout order, and ordered_json keeps insertion order, so the page sees them
        // as listed.
        object[std::string(member.key)] = BuildField(member, value);
    }
    return object;
}

std::size_t CountKeys(std::span<const FieldSpec> fields) {
    std::size_t count = 0;
    for (const FieldSpec& field : fields) {
        // One for the field's own key plus its members, recursively. Example: a "device" record
        // with members name and id counts 1 + 2 = 3.
        count += 1 + CountKeys(field.members);
    }
    return count;
}

std::vector<EventSpec> JoinGroups() {
    // Table order of the page's event table.
    const std::array<std::span<const EventSpec>, 10> groups = {
        GlobalStateEvents(), CapabilityEvents(), AudioDeviceEvents(), VideoEvents(),        VmStatsEvents(),
        GamepadEvents(),     TopologyEvents(),   DebugInfoEvents(),   FileTransferEvents(), SessionEvents(),
    };
    std::vector<EventSpec> all;
    // Group order only decides which entry wins when two groups share a name; the final order
    // comes from kTableOrder.
    for (const auto group : groups) {
        all.insert(all.end(), group.begin(), group.end());
    }
    return all;
}

// The position of each event in the page's event table, after the two
// command answers.
constexpr std::array<std::string_view, 60> kTableOrder = {
    "globalState",
    "capabilities",
    "fullscreen",
    "mouseMode",
    "mouseControl",
    "authorizationMissing",
    "userAction",
    "userSetBitrate",
    "userBitrateApplied",
    "bitrateChanged",
    "bitrateRatioChanged",
    "userSetCodec",
    "userCodecApplied",
    "codecChanged",
    "restartingStreaming",
    "audioDevicesEnableRecording",
    "audioDevicesListRecording",
    "audioDevicesFollowDefaultRecording",
    "audioDeviceAdded",
    "audioDeviceRemoved",
    "videoLayout",
    "videoFallbackSoftware",
    "vmStats",
    "currentDisplayResolution",
    "videoResolutionFallback",
    "videoConfigurationNotSupported",
    "currentScreenChanged",
    "changingScreen",
    "changingConfiguration",
    "videoAvailable",
    "startingWindow",
    "windowRemoved",
    "gamepadListChanged",
    "gamepadAdded",
    "gamepadRemoved",
    "gamepadError",
    "gamepadCompatibilityMode",
    "gamepadToMouseMode",
    "gamepadToMouseSpeedUpdate",
    "networkStateChanged",
    "dynamicBitrateStateChanged",
    "streamingProfileChanged",
    "audioOutCodecChanged",
    "topologyChanged",
    "screenAdded",
    "screenRemoved",
    "showPopup",
    "debugInfo",
    "fileTransferBatchStarted",
    "fileTransferBatchReady",
    "fileTransferBatchEnded",
    "fileTransferStarted",
    "fileTransferProgress",
    "fileTransferEnded",
    "pingUpdated",
    "vmProxyNetworkError",
    "displayConfigSet",
    "videoChromaChanged",
    "endOfSession",
    "sessionDatesUpdated",
};

std::vector<EventSpec> InTableOrder() {
    const std::vector<EventSpec> joined = JoinGroups();
    std::vector<EventSpec> ordered;
    ordered.reserve(kTableOrder.size());
    // Each listed name takes the first joined entry with that name. A listed name that no group
    // provides is skipped, and a group entry that isn't listed is dropped, so the table holds at
    // most 60 entries.
    for (const std::string_view name : kTableOrder) {
        for (const EventSpec& spec : joined) {
            if (spec.name == name) {
                ordered.push_back(spec);
                break;
            }
        }
    }
    return ordered;
}

}  // namespace

Json BuildEventData(const EventSpec& spec, const CefListValue& arguments) {
    Json data = Json::object();
    // Only as many arguments as the layout has fields are read; any extra ones are ignored.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const FieldSpec& field = spec.fields[i];
        data[std::string(field.key)] = BuildField(field, arguments.GetValue(i));
    }
    return data;
}

Json BuildEvent(const EventSpec& spec, const CefListValue& arguments) {
    Json event = Json::object();
    event["type"] = std::string(spec.name);
    event["data"] = BuildEventData(spec, arguments);
    return event;
}

std::span<const EventSpec> PageEventSpecs() {
    // Built on the first call; a function-local static is initialised exactly once, even under
    // concurrent first calls, and the spans handed out point into it for the rest of the run.
    static const std::vector<EventSpec> table = InTableOrder();
    return table;
}

const EventSpec* FindPageEvent(std::string_view name) {
    for (const EventSpec& spec : PageEventSpecs()) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

std::size_t CountLayoutKeys(const EventSpec& spec) {
    return CountKeys(spec.fields);
}

std::string SerializeForPage(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace KestroHelper
