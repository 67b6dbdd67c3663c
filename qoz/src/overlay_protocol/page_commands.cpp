/*
 * Builds the constant table of page commands, whose row order must match the PageCommand enum,
 * because FindPageCommand returns a row's index cast to that enum. It also holds the converters
 * that turn a text argument into an integer: the integer is the text's position in a fixed name
 * list. Most lists are matched without regard to ASCII case. Chroma, and the two short mouse-mode
 * names, must match exactly. ScreenIdFromText accepts plain decimal digits only.
 */
#include "overlay_protocol/page_commands.h"

#include <charconv>
#include <initializer_list>

namespace QOZ {

namespace {

using K = PageArgKind;

// Builds one row at compile time. argCount is the list's length, and the kinds are copied in order
// into the fixed array. A list may hold at most kMaxPageCommandArgs kinds; the longest row,
// displaySetResolution, has exactly five.
constexpr PageCommandSpec Spec(std::string_view name, std::initializer_list<PageArgKind> args, int callback) {
    PageCommandSpec spec;
    spec.name = name;
    spec.argCount = static_cast<uint8_t>(args.size());
    std::size_t i = 0;
    for (const PageArgKind kind : args) {
        spec.args[i++] = kind;
    }
    // Each row that takes a callback puts it right after its arguments, so this equals argCount;
    // for example, sendMetric has 3 arguments and its callback at 3. The tests check this for
    // every row.
    spec.callbackPosition = callback;
    return spec;
}

// The two toggles always read element 0 as the id on the page side's say; the
// id is taken only when the page sent one, like every other command, so a
// page that passed no callback is never answered for callback 0.
constexpr std::array<PageCommandSpec, kPageCommandCount> kTable = {{
    Spec("audioDevicesEnableRecording", {K::Bool}, 1),
    Spec("audioDevicesListRecording", {}, 0),
    Spec("audioDevicesSelectRecording", {K::Int}, 1),
    Spec("audioFollowDefaultRecording", {}, 0),
    Spec("displayApplyCurrentScreen", {K::Int}, 1),
    Spec("displayReset", {}, 0),
    Spec("displaySetFitToScreenMode", {K::Bool}, 1),
    Spec("displaySetResolution", {K::Int, K::Int, K::Int, K::Double, K::Double}, 5),
    Spec("setEventListener", {}, kNoCallbackPosition),
    Spec("fetchGlobalState", {}, 0),
    Spec("gamepadCompatibilityMode", {K::Bool}, 1),
    Spec("toggleGamepadToMouse", {}, 0),
    Spec("gamepadList", {}, 0),
    Spec("getVmStats", {K::Int}, 1),
    Spec("grabKeyboard", {K::Bool}, 1),
    Spec("grabMouse", {K::Bool}, 1),
    Spec("openURL", {K::Text}, 1),
    Spec("quit", {}, kNoCallbackPosition),
    Spec("restartStreaming", {}, 0),
    Spec("setAutomaticMultiscreen", {K::Bool}, 1),
    Spec("setVideoBitrate", {K::Int}, 1),
    Spec("setBitrateRatio", {K::Double}, 1),
    Spec("setVideoCodec", {K::Text}, 1),
    Spec("shutdown", {}, 0),
    Spec("toggleFullscreen", {}, 0),
    Spec("toggleMouseMode", {}, 0),
    Spec("toggleDynamicBitrate", {}, 0),
    Spec("setMouseControl", {K::Text}, 1),
    Spec("setMouseMode", {K::Text}, 1),
    Spec("sendMetric", {K::Text, K::Text, K::Text}, 3),
    Spec("setStreamingProfile", {K::Text}, 1),
    Spec("setAudioOutCodec", {K::Text}, 1),
    Spec("openWindow", {K::Text}, 1),
    Spec("closeWindow", {K::Int}, 1),
    Spec("startDebugInfo", {}, 0),
    Spec("stopDebugInfo", {}, 0),
    Spec("enableClipboardSync", {K::Bool}, 1),
    Spec("cancelFileTransfer", {K::Text}, 1),
    Spec("forceTraceroute", {}, 0),
    Spec("setVideoChroma", {K::Text}, 1),
}};

// Only `text` is folded, so `lowerName` must already be lower case. For example, "AV1" against
// "av1": 'A' becomes 'a', 'V' becomes 'v', '1' is kept, so they match. Any difference in length
// fails before the loop runs.
bool EqualsFolded(std::string_view text, std::string_view lowerName) {
    if (text.size() != lowerName.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lowerName[i]) {
            return false;
        }
    }
    return true;
}

// The result is the index of the first matching name. For example, "H265" against {undefined,
// default, h264, h265, av1} matches at index 3. No list holds an empty name, so empty text always
// gives nothing.
std::optional<int32_t> FromFoldedNames(std::string_view text, std::initializer_list<std::string_view> names) {
    int32_t value = 0;
    for (const std::string_view name : names) {
        if (EqualsFolded(text, name)) {
            return value;
        }
        ++value;
    }
    return std::nullopt;
}

}  // namespace

const std::array<PageCommandSpec, kPageCommandCount>& PageCommandTable() { return kTable; }

// Linear search with a case-sensitive, untrimmed compare. "Quit" and "quit " both miss, and only
// "quit" matches.
std::optional<PageCommand> FindPageCommand(std::string_view name) {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (kTable[i].name == name) {
            return static_cast<PageCommand>(i);
        }
    }
    return std::nullopt;
}

std::optional<int32_t> VideoCodecFromName(std::string_view text) {
    return FromFoldedNames(text, {"undefined", "default", "h264", "h265", "av1"});
}

std::optional<int32_t> AudioCodecFromName(std::string_view text) {
    return FromFoldedNames(text, {"undefined", "default", "opus", "pcm", "flac"});
}

std::optional<int32_t> StreamingProfileFromName(std::string_view text) {
    return FromFoldedNames(text, {"undefined", "speed", "reliability", "manual"});
}

std::optional<int32_t> MouseControlFromName(std::string_view text) {
    return FromFoldedNames(text, {"user", "smart", "undefined"});
}

std::optional<int32_t> MouseModeFromName(std::string_view text) {
    // The exact short names are tried before folding. So "Unlocked" fails here, and it also fails
    // below because it is not in the folded list.
    if (text == "locked") {
        return 1;
    }
    if (text == "unlocked") {
        return 2;
    }
    return FromFoldedNames(text, {"kmousenone", "kmouselocked", "kmouseunlocked"});
}

std::optional<int32_t> ChromaFromName(std::string_view text) {
    // There is no case folding here: "default" and "4444" are refused.
    if (text == "Default") {
        return 1;
    }
    if (text == "420") {
        return 2;
    }
    if (text == "444") {
        return 3;
    }
    return std::nullopt;
}

std::optional<uint64_t> ScreenIdFromText(std::string_view text) {
    // UINT64_MAX has 20 digits, so a longer text cannot fit. The digit loop rejects signs, spaces,
    // hex prefixes and decimal points before from_chars sees the text.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A 20-digit text above UINT64_MAX, such as "18446744073709551616", comes back from from_chars
    // as out of range and is refused.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace QOZ
