// The page's commands to the application: their names in table order, the
// kinds of their arguments and where the optional callback id sits, and the
// name tables of the text arguments. The helper's binding sends exactly
// these; the viewer checks every message against them. Constant tables and
// pure functions: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QOZ {

enum class PageArgKind : uint8_t { Bool, Int, Double, Text };

// The position of the callback id for commands that never take one.
inline constexpr int kNoCallbackPosition = -1;
inline constexpr std::size_t kMaxPageCommandArgs = 5;
inline constexpr std::size_t kPageCommandCount = 40;

struct PageCommandSpec {
    std::string_view name;
    uint8_t argCount = 0;
    std::array<PageArgKind, kMaxPageCommandArgs> args{};
    // The callback id is present when the list is longer than this position.
    int callbackPosition = kNoCallbackPosition;
};

// Positions in the table; the order is part of the page interface.
enum class PageCommand : uint8_t {
    AudioDevicesEnableRecording = 0,
    AudioDevicesListRecording,
    AudioDevicesSelectRecording,
    AudioFollowDefaultRecording,
    DisplayApplyCurrentScreen,
    DisplayReset,
    DisplaySetFitToScreenMode,
    DisplaySetResolution,
    SetEventListener,
    FetchGlobalState,
    GamepadCompatibilityMode,
    ToggleGamepadToMouse,
    GamepadList,
    GetVmStats,
    GrabKeyboard,
    GrabMouse,
    OpenUrl,
    Quit,
    RestartStreaming,
    SetAutomaticMultiscreen,
    SetVideoBitrate,
    SetBitrateRatio,
    SetVideoCodec,
    Shutdown,
    ToggleFullscreen,
    ToggleMouseMode,
    ToggleDynamicBitrate,
    SetMouseControl,
    SetMouseMode,
    SendMetric,
    SetStreamingProfile,
    SetAudioOutCodec,
    OpenWindow,
    CloseWindow,
    StartDebugInfo,
    StopDebugInfo,
    EnableClipboardSync,
    CancelFileTransfer,
    ForceTraceroute,
    SetVideoChroma,
};

const std::array<PageCommandSpec, kPageCommandCount>& PageCommandTable();
inline const PageCommandSpec& GetPageCommandSpec(PageCommand command) {
    return PageCommandTable()[static_cast<std::size_t>(command)];
}

// Exact, case-sensitive lookup.
std::optional<PageCommand> FindPageCommand(std::string_view name);

// Name tables of text arguments. Each gives the value, or nothing for a text
// outside its table: a command with such a text is refused rather than
// carried out with a guessed value.
// "undefined" 0, "default" 1, "h264" 2, "h265" 3, "av1" 4 (any ASCII case).
std::optional<int32_t> VideoCodecFromName(std::string_view text);
// "undefined" 0, "default" 1, "opus" 2, "pcm" 3, "flac" 4 (any ASCII case).
std::optional<int32_t> AudioCodecFromName(std::string_view text);
// "undefined" 0, "speed" 1, "reliability" 2, "manual" 3 (any ASCII case).
std::optional<int32_t> StreamingProfileFromName(std::string_view text);
// "user" 0, "smart" 1, "undefined" 2 (any ASCII case).
std::optional<int32_t> MouseControlFromName(std::string_view text);
// Exactly "locked" 1 or "unlocked" 2; else any case "kmousenone" 0,
// "kmouselocked" 1, "kmouseunlocked" 2.
std::optional<int32_t> MouseModeFromName(std::string_view text);
// Exactly "Default" 1, "420" 2, "444" 3.
std::optional<int32_t> ChromaFromName(std::string_view text);
// A screen id: decimal digits only, fitting 64 bits.
std::optional<uint64_t> ScreenIdFromText(std::string_view text);

}  // namespace QOZ
