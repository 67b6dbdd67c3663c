// Groups 19 to 22: quitting, shortcuts, answers of the VM's manager service,
// and applied user settings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ctrlchanv2/video_codec_enum.h"
#include "events/event_common.h"
#include "values/quit_reason.h"

namespace QOZ {
// Forward declarations are enough here because these types appear only inside shared_ptr members.
class GamepadShortcut;
class KeyboardShortcut;
}  // namespace QOZ

namespace kestrostatus {
class ResponseStatus;
}  // namespace kestrostatus

// Group 19: quit.

struct KestroQuitEvent {
    // With the Unknown default, a default-constructed quit event still carries a defined reason.
    QOZ::QuitReason reason = QOZ::QuitReason::Unknown;
    uint64_t timestamp = 0;
};

using KestroQuitEvents = std::variant<KestroQuitEvent>;

// Group 20: shortcuts. The new shortcut is shared with the shortcut manager
// that registers it.

struct KestroShortcutAddGamepadEvent {
    // Copying or moving the event copies only the pointer, never the shortcut, and the manager
    // keeps the same object after registering it.
    std::shared_ptr<QOZ::GamepadShortcut> shortcut;
    QOZ::CompletionHandle completion;
};

struct KestroShortcutAddKeyboardEvent {
    std::shared_ptr<QOZ::KeyboardShortcut> shortcut;
    QOZ::CompletionHandle completion;
};

// The event carries nothing but its completion handle, because clearing needs no argument.
struct KestroShortcutClearEvent {
    QOZ::CompletionHandle completion;
};

struct KestroShortcutRemoveEvent {
    // The id selects which registered shortcut to remove; 0 is only the default value.
    uint64_t shortcutId = 0;
    QOZ::CompletionHandle completion;
};

using KestroShortcutEvents = std::variant<KestroShortcutAddGamepadEvent, KestroShortcutAddKeyboardEvent,
                                          KestroShortcutClearEvent, KestroShortcutRemoveEvent>;

// Group 21: answers of the VM's manager service.

struct KestroStatusBypassEvent {};

struct KestroStatusEnvironmentEvent {
    int32_t clientId = -1;
    std::shared_ptr<const kestrostatus::ResponseStatus> status;
};

struct KestroStatusGetCurrentEnvironmentNameEvent {
    int32_t clientId = -1;
    std::string name;
};

struct KestroStatusGetVersionEvent {
    int32_t clientId = -1;
    std::string version;
};

struct KestroStatusInstallStatusEvent {
    int32_t clientId = -1;
    std::string first;
    std::string second;
    // The empty braces set all four values to zero.
    std::array<int32_t, 4> values{};
};

struct KestroStatusIsStreamerReachableEvent {
    bool reachable = false;
};

struct KestroStatusIsUpToDateEvent {
    std::shared_ptr<const kestrostatus::ResponseStatus> status;
};

struct KestroStatusRequestIsStreamerReachableEvent {
    std::string value;
};

struct KestroStatusRequestIsUpToDateEvent {
    std::string value;
};

struct KestroStatusRequestSetDegradedModeEvent {
    bool enabled = false;
};

struct KestroStatusRequestSetEnvironmentEvent {
    std::string value;
};

struct KestroStatusRequestSubscribeInstallStatusesEvent {
    bool subscribe = false;
};

struct KestroStatusShutdownEvent {
    bool result = false;
};

struct KestroStatusSubscribeInstallStatusEvent {
    bool subscribed = false;
};

using KestroStatusEvents =
    std::variant<KestroStatusBypassEvent, KestroStatusEnvironmentEvent, KestroStatusGetCurrentEnvironmentNameEvent,
                 KestroStatusGetVersionEvent, KestroStatusInstallStatusEvent, KestroStatusIsStreamerReachableEvent,
                 KestroStatusIsUpToDateEvent, KestroStatusRequestIsStreamerReachableEvent,
                 KestroStatusRequestIsUpToDateEvent, KestroStatusRequestSetDegradedModeEvent,
                 KestroStatusRequestSetEnvironmentEvent, KestroStatusRequestSubscribeInstallStatusesEvent,
                 KestroStatusShutdownEvent, KestroStatusSubscribeInstallStatusEvent>;

// Group 22: user settings once applied.

struct KestroUserBitrateAppliedEvent {
    // The struct does not apply this constant itself: bitrate is stored as given, with no clamp.
    static constexpr uint32_t kMaxBitrate = 70000000;

    int32_t clientId = -1;
    uint32_t bitrate = 0;
    uint8_t flag = 0;
    int32_t result = 0;
};

struct KestroUserCodecAppliedEvent {
    int32_t clientId = -1;
    // Undefined is the default when no codec has been set.
    VideoCodecEnum codec = VideoCodecEnum::Undefined;
    int32_t result = 0;
};

using KestroUserEvents = std::variant<KestroUserBitrateAppliedEvent, KestroUserCodecAppliedEvent>;
