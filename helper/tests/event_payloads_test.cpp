// The page's event objects built from the viewer's argument lists: key
// order, kinds, missing containers, and the values the viewer's encoder
// writes for each event.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "helper/events/event_layout.h"
#include "overlay_protocol/cef_argument_encoder.h"

namespace KestroHelper {
namespace {

using KestroPlatform::CefDictionaryValue;
using KestroPlatform::CefListValue;
namespace Encoder = QOZ::CefArgumentEncoder;

// Mirrors of the viewer's records, walked by the viewer's encoder through ForEachField; each
// visits its fields in the order the expected events list their keys.
struct Resolution {
    int32_t height = 0;
    int32_t width = 0;
    // A float; the built event shows it widened, 60.0f as 60.0 and 59.5f as 59.5.
    float rate = 0;
    template <typename F>
    void ForEachField(F&& f) const {
        f("height", height);
        f("width", width);
        f("rate", rate);
    }
};

struct Screen {
    std::string id;
    std::string manufacturer;
    std::string model;
    bool known = false;
    double scaling = 0;
    Resolution currentResolution;
    std::vector<Resolution> availableResolutions;
    template <typename F>
    void ForEachField(F&& f) const {
        f("id", id);
        f("manufacturer", manufacturer);
        f("model", model);
        f("known", known);
        f("scaling", scaling);
        f("currentResolution", currentResolution);
        f("availableResolutions", availableResolutions);
    }
};

struct WindowVm {
    Resolution resolution;
    double scaling = 0;
    int32_t orientation = 0;
    template <typename F>
    void ForEachField(F&& f) const {
        f("resolution", resolution);
        f("scaling", scaling);
        f("orientation", orientation);
    }
};

// vm nests its own resolution object, so a window reaches three levels deep inside
// topologyChanged.
struct Window {
    int32_t id = 0;
    bool is_main = false;
    std::string screen_id;
    WindowVm vm;
    template <typename F>
    void ForEachField(F&& f) const {
        f("id", id);
        f("is_main", is_main);
        f("screen_id", screen_id);
        f("vm", vm);
    }
};

// Encoded as two lists, windows then screens, the order the topology record's keys take.
struct Topology {
    std::vector<Window> windows;
    std::vector<Screen> screens;
    template <typename F>
    void ForEachField(F&& f) const {
        f("windows", windows);
        f("screens", screens);
    }
};

// Field order name, id, state, isDefault is the key order each device object takes in the device
// list event.
struct Device {
    std::string name;
    // Unsigned, and written to the page as its 32 bits in a signed int, so 4294967295 shows as -1.
    uint32_t id = 0;
    std::string state;
    bool isDefault = false;
    template <typename F>
    void ForEachField(F&& f) const {
        f("name", name);
        f("id", id);
        f("state", state);
        f("isDefault", isDefault);
    }
};

// Looks the event up by name and serializes the built event; an unknown name gives a marker
// string, so a failed comparison names the event.
std::string Built(const std::string& name, const CefListValue& list) {
    const EventSpec* spec = FindPageEvent(name);
    if (!spec) {
        return "no event " + name;
    }
    return SerializeForPage(BuildEvent(*spec, list));
}

// Encodes values into an argument list the way the viewer does, then builds the page event from
// that list.
template <typename... T>
std::string Encoded(const std::string& name, const T&... values) {
    CefListValue list;
    // Arguments take list positions in the order passed, and the layout reads them by position, so
    // codecChanged's 2 and H265 become window_id and codec.
    Encoder::EncodeArguments(list, values...);
    return Built(name, list);
}

// The set has 60 entries, so no two events share a name. Layout key counts include nested keys at
// every depth, with a list's element keys counted once.
TEST(EventTable, HoldsTheSixtyEventsInTableOrderWithTheirKeyCounts) {
    const auto specs = PageEventSpecs();
    ASSERT_EQ(specs.size(), 60u);
    EXPECT_EQ(specs.front().name, "globalState");
    EXPECT_EQ(specs[22].name, "vmStats");
    EXPECT_EQ(specs.back().name, "sessionDatesUpdated");
    std::set<std::string_view> names;
    for (const EventSpec& spec : specs) {
        names.insert(spec.name);
    }
    EXPECT_EQ(names.size(), 60u);
    // Layout sizes after the message name.
    EXPECT_EQ(CountLayoutKeys(*FindPageEvent("globalState")), 97u);
    EXPECT_EQ(CountLayoutKeys(*FindPageEvent("topologyChanged")), 26u);
    EXPECT_EQ(CountLayoutKeys(*FindPageEvent("vmStats")), 26u);
    EXPECT_EQ(CountLayoutKeys(*FindPageEvent("debugInfo")), 18u);
    // window_id is 1, resolution with its three keys is 4, and screen with its thirteen is 14: 1 +
    // 4 + 14 = 19.
    EXPECT_EQ(CountLayoutKeys(*FindPageEvent("currentScreenChanged")), 19u);
    // Viewer replies, messages outside the table and a name in another case are not page events.
    EXPECT_EQ(FindPageEvent("onCmdCompleted"), nullptr);
    EXPECT_EQ(FindPageEvent("rendererReady"), nullptr);
    EXPECT_EQ(FindPageEvent("GlobalState"), nullptr);
}

struct EncodedCase {
    const char* label;
    std::string built;
    const char* expected;
};

TEST(EventPayloads, EncoderOutputBuildsTheExactEvent) {
    // Screen ids travel as strings, so even the largest 64-bit value reaches the page unchanged.
    Screen screen{"18446744073709551615", "Acme", "X1", true, 2.0, {1080, 1920, 60.0f}, {{720, 1280, 30.0f}}};
    Window window{3, true, "18446744073709551615", {{1440, 2560, 59.5f}, 1.5, 90}};
    // Each case pins one rule: the event's own layout names the keys, a list the layout does not
    // use is ignored (restartingStreaming), a uint in an int slot shows its 32 bits as signed, and
    // a double stays a double, even 5000000000.0 past 2^31, printed with a fractional part such as
    // 2.0.
    const std::vector<EncodedCase> cases = {
        {"capabilities", Encoded("capabilities", std::vector<std::string>{"gamepads", "multiscreen"}),
         R"({"type":"capabilities","data":{"capabilities":["gamepads","multiscreen"]}})"},
        {"userBitrateApplied", Encoded("userBitrateApplied", 6000u, -1995),
         R"({"type":"userBitrateApplied","data":{"bitrate":6000,"error":-1995}})"},
        {"codecChanged", Encoded("codecChanged", 2, std::string("H265")),
         R"({"type":"codecChanged","data":{"window_id":2,"codec":"H265"}})"},
        {"bitrateRatio float widened", Encoded("bitrateRatioChanged", 0.5f),
         R"({"type":"bitrateRatioChanged","data":{"ratio":0.5}})"},
        {"restartingStreaming ignores its list", Encoded("restartingStreaming", 1, 2),
         R"({"type":"restartingStreaming","data":{}})"},
        {"device list, unsigned id as its 32 bits",
         Encoded("audioDevicesListRecording",
                 std::vector<Device>{{"Mic", 4294967295u, "Started", false}, {"USB", 7, "", true}}),
         R"({"type":"audioDevicesListRecording","data":{"devices":[{"name":"Mic","id":-1,"state":"Started","isDefault":false},{"name":"USB","id":7,"state":"","isDefault":true}]}})"},
        {"topology", Encoded("topologyChanged", Topology{{window}, {screen}}),
         R"({"type":"topologyChanged","data":{"topology":{"windows":[{"id":3,"is_main":true,"screen_id":"18446744073709551615","vm":{"resolution":{"height":1440,"width":2560,"rate":59.5},"scaling":1.5,"orientation":90}}],"screens":[{"id":"18446744073709551615","manufacturer":"Acme","model":"X1","known":true,"scaling":2.0,"currentResolution":{"height":1080,"width":1920,"rate":60.0},"availableResolutions":[{"height":720,"width":1280,"rate":30.0}]}]}}})"},
        {"currentScreenChanged", Encoded("currentScreenChanged", 1, Resolution{1080, 1920, 60.0f}, screen),
         R"({"type":"currentScreenChanged","data":{"window_id":1,"resolution":{"height":1080,"width":1920,"rate":60.0},"screen":{"id":"18446744073709551615","manufacturer":"Acme","model":"X1","known":true,"scaling":2.0,"currentResolution":{"height":1080,"width":1920,"rate":60.0},"availableResolutions":[{"height":720,"width":1280,"rate":30.0}]}}})"},
        {"displayConfigSet",
         Encoded("displayConfigSet", std::string("42"), false, std::string("GameRunning")),
         R"({"type":"displayConfigSet","data":{"screen_id":"42","success":false,"status":"GameRunning"}})"},
        {"fileTransferBatchReady as ints", Encoded("fileTransferBatchReady", std::string("99"), 3, 1, 1),
         R"({"type":"fileTransferBatchReady","data":{"batchId":"99","fileCount":3,"directoryCount":1,"totalKiloBytesSize":1}})"},
        {"fileTransferProgress with a kilobyte count past 2^31",
         Encoded("fileTransferProgress", std::string("LocalToRemote"), std::string("/a"),
                 std::string("C:\\a"), std::string("5"), std::string("9"), 100, 5000000000.0),
         R"({"type":"fileTransferProgress","data":{"direction":"LocalToRemote","localPath":"/a","remotePath":"C:\\a","id":"5","batchId":"9","progress":100,"sentKiloBytes":5000000000.0}})"},
        {"pingUpdated keeps fractions; time stamp as double",
         Encoded("pingUpdated", 1.25, 20.5, 4294967295.0),
         R"({"type":"pingUpdated","data":{"box":1.25,"vm":20.5,"timestamp":4294967295.0}})"},
        {"pingUpdated with an int time stamp", Encoded("pingUpdated", 1.0, 2.0, 4294967295u),
         R"({"type":"pingUpdated","data":{"box":1.0,"vm":2.0,"timestamp":-1}})"},
        {"endOfSession", Encoded("endOfSession", 300, std::string("aboutToClose")),
         R"({"type":"endOfSession","data":{"remainingTime":300,"notificationType":"aboutToClose"}})"},
        {"showPopup data type is its own", Encoded("showPopup", std::string("shutdown")),
         R"({"type":"showPopup","data":{"type":"shutdown"}})"},
    };
    // Labels tell the cases apart, since pingUpdated is built twice.
    for (const auto& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.label;
    }
}

// An empty argument list still yields every key of the layout, filled with 0, 0.0 for doubles,
// empty strings, false and empty lists, and nested objects built out in full.
TEST(EventPayloads, MissingOrMistypedContainersStillGiveEveryKey) {
    CefListValue empty;
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"topologyChanged", R"({"type":"topologyChanged","data":{"topology":{"windows":[],"screens":[]}}})"},
        {"capabilities", R"({"type":"capabilities","data":{"capabilities":[]}})"},
        {"gamepadError", R"({"type":"gamepadError","data":{"gamepad":{"remoteIndex":0,"error":""}}})"},
        {"debugInfo",
         R"({"type":"debugInfo","data":{"video":{"renderer":{"type":"","fps":0,"duration":0},"decoder":{"type":"","fps":0,"duration":0},"painter":{"type":""},"viewport_width":0,"viewport_height":0},"vm":{"ping":0,"packet_loss":0,"resolution_width":0,"resolution_height":0}}})"},
        {"vmStats",
         R"({"type":"vmStats","data":{"general":{"ping":0,"bitrate_client":0,"bitrate_server":0,"packet_loss":0},"video":{"acquisition_fps_proxy":0,"encoding_fps_proxy":0,"bitrate":0,"packet_loss":0,"acquisition_delay":0,"encoding_delay":0},"audio":{"fps":0,"bitrate":0,"packet_loss":0,"acquisition_delay":0,"encoding_delay":0},"input":{"fps":0,"bitrate":0,"packet_loss":0,"injection_delay":0},"cursor":{"fps":0,"bitrate":0}}})"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(Built(name, empty), expected) << name;
    }

    // A list where a dictionary belongs, a string where a list belongs, an
    // element that is not a record.
    CefListValue mistyped;
    // windows is given a string and screens a list holding an int: the string becomes an empty
    // list, and the int element becomes one screen with every field at its default, so the list
    // keeps its length.
    auto topology = CefDictionaryValue::Create();
    topology->SetString("windows", "x");
    auto screens = CefListValue::Create();
    screens->SetInt(0, 5);
    topology->SetList("screens", screens);
    mistyped.SetDictionary(0, topology);
    EXPECT_EQ(
        Built("topologyChanged", mistyped),
        R"({"type":"topologyChanged","data":{"topology":{"windows":[],"screens":[{"id":"","manufacturer":"","model":"","known":false,"scaling":0.0,"currentResolution":{"height":0,"width":0,"rate":0.0},"availableResolutions":[]}]}}})");

    // Scalars of another kind are not converted.
    CefListValue wrong;
    // A double where window_id takes an int and an int where available takes a bool both fall back
    // to the defaults, 0 and false.
    wrong.SetDouble(0, 7.0);
    wrong.SetInt(1, 1);
    EXPECT_EQ(Built("videoAvailable", wrong),
              R"({"type":"videoAvailable","data":{"window_id":0,"available":false}})");
}

// Iterating data must give the 25 top-level keys in layout order, so the Json type keeps keys in
// insertion order; the 97 counted keys include the nested ones.
TEST(EventPayloads, GlobalStateHasEveryKeyInLayoutOrder) {
    CefListValue empty;
    const Json event = BuildEvent(*FindPageEvent("globalState"), empty);
    std::vector<std::string> keys;
    for (const auto& item : event["data"].items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> expected = {"capabilities",
                                               "fullscreen",
                                               "mouseMode",
                                               "user",
                                               "session",
                                               "fairUse",
                                               "video",
                                               "gamepadCompatibilityMode",
                                               "fit_to_screen",
                                               "display_safe_mode",
                                               "use_microphone",
                                               "enable_microphone",
                                               "follow_default_microphone",
                                               "clipboard_sync",
                                               "networkState",
                                               "dynamicBitrateState",
                                               "streamingProfile",
                                               "audioOutCodec",
                                               "automaticMultiscreen",
                                               "maxScreenCount",
                                               "topology",
                                               "host",
                                               "vm",
                                               "pipeline",
                                               "network"};
    EXPECT_EQ(keys, expected);
    // Spot checks of nested defaults: pipeline repeats the same six string keys for input and
    // output, and network.ping holds two doubles shown as 0.0.
    EXPECT_EQ(
        SerializeForPage(event["data"]["pipeline"]),
        R"({"input":{"decoder":"","renderer":"","painter":"","codec":"","chroma":"","mode":""},"output":{"decoder":"","renderer":"","painter":"","codec":"","chroma":"","mode":""},"fallback-software-decoding":false})");
    EXPECT_EQ(
        SerializeForPage(event["data"]["vm"]),
        R"({"ip":"","port":0,"token":"","usbToken":"","environment":"","miraboleUrl":"","messaging_url":"","vmProvider":"","sessionId":""})");
    EXPECT_EQ(SerializeForPage(event["data"]["network"]), R"({"ping":{"box":0.0,"vm":0.0}})");
}

// Invalid UTF-8 in a string argument is replaced, not passed through or dropped, and the bytes
// around it are kept.
TEST(EventPayloads, InvalidUtf8BecomesReplacementCharacters) {
    CefListValue list;
    // Split so the escape \xff ends before b; written together, \xffb would be read as one hex
    // escape.
    list.SetString(0, std::string("a\xff"
                                  "b"));
    // EF BF BD is U+FFFD in UTF-8, split from the following b for the same reason.
    EXPECT_EQ(Built("userAction", list),
              "{\"type\":\"userAction\",\"data\":{\"action\":\"a\xef\xbf\xbd"
              "b\"}}");
}

}  // namespace
}  // namespace KestroHelper
