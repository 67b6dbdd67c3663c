// Groups 1 to 8: local audio devices and the audio managers, the benchmark,
// the overlay, the session's QUIC channel manager, the session client, the
// launcher channel, the cursor and the clipboard.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_common.h"
#include "stats/stats_base.h"
#include "values/streaming_profile.h"

namespace QOZ {
// Defined with the stats consumers that build it.
struct ChannelStatsReport;
}  // namespace QOZ

// Group 1: local audio devices and the audio managers.

struct KestroAudioDeviceAddedEvent {
    uint32_t deviceId = 0;
    std::string deviceName;
    QOZ::CompletionHandle completion;  // empty from the device callback
};

struct KestroAudioDeviceDefaultChangedEvent {
    uint32_t deviceId = 0;
    std::string deviceName;
    QOZ::CompletionHandle completion;
};

struct KestroAudioDeviceRemovedEvent {
    uint32_t deviceId = 0;
    std::string deviceName;
    QOZ::CompletionHandle completion;
};

struct KestroAudioDeviceStateUpdatedEvent {
    uint32_t deviceId = 0;
    std::string deviceName;
    QOZ::CompletionHandle completion;
};

struct KestroAudioDevicesEnableRecordingChangedEvent {
    bool enabled = false;
    QOZ::CompletionHandle completion;
};

struct KestroAudioDevicesEnableRecordingEvent {
    bool enable = false;
    QOZ::CompletionHandle completion;
};

struct KestroAudioDevicesFollowDefaultRecordingChangedEvent {
    QOZ::CompletionHandle completion;
};

struct KestroAudioDevicesFollowDefaultRecordingEvent {
    QOZ::CompletionHandle completion;
    std::string requester;  // "overlay" from the interface
};

struct KestroAudioDevicesListRecordingDevicesEvent {
    QOZ::CompletionHandle completion;
};

struct KestroAudioDevicesSelectRecordingDeviceEvent {
    uint32_t selector = 0;  // a device id, or a device kind when byKind
    bool byKind = false;
    QOZ::CompletionHandle completion;
};

struct KestroAudioInNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint64_t timestamp = 0;
};

struct KestroAudioOutNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint64_t timestamp = 0;
};

using KestroAudioDeviceEvents =
    std::variant<KestroAudioDeviceAddedEvent, KestroAudioDeviceDefaultChangedEvent, KestroAudioDeviceRemovedEvent,
                 KestroAudioDeviceStateUpdatedEvent, KestroAudioDevicesEnableRecordingChangedEvent,
                 KestroAudioDevicesEnableRecordingEvent, KestroAudioDevicesFollowDefaultRecordingChangedEvent,
                 KestroAudioDevicesFollowDefaultRecordingEvent, KestroAudioDevicesListRecordingDevicesEvent,
                 KestroAudioDevicesSelectRecordingDeviceEvent, KestroAudioInNotifyEvent, KestroAudioOutNotifyEvent>;

// Group 2: the benchmark's own progress; the benchmark handles these itself.

struct KestroBenchBenchOverEvent {};
struct KestroBenchStartNextBenchEvent {};

using KestroBenchEvents = std::variant<KestroBenchBenchOverEvent, KestroBenchStartNextBenchEvent>;

// Group 3: the overlay.

struct KestroCefUpdateEvent {
    bool flag = false;
    int64_t value = 0;
    uint64_t timestamp = 0;
};

using KestroCefEvents = std::variant<KestroCefUpdateEvent>;

// Group 4: the session's QUIC channel manager.

struct KestroClientChannelManagerConnectedEvent {
    int32_t clientId = -1;
};

struct KestroClientChannelManagerFailedToConnectEvent {
    int32_t clientId = -1;
    std::string error;
};

using KestroClientChannelManagerEvents =
    std::variant<KestroClientChannelManagerConnectedEvent, KestroClientChannelManagerFailedToConnectEvent>;

// Group 5: the session client.

struct KestroClientChannelStatsEvent {
    int32_t clientId = -1;
    // One tick's summary of the reporting channel, handed over to the client.
    std::shared_ptr<const QOZ::ChannelStatsReport> report;
};

struct KestroClientFeaturesKnownEvent {};

struct KestroClientRequireRestartEvent {
    int32_t clientId = -1;
};

struct KestroClientSendMetricEvent {
    nlohmann::json metric;
};

struct KestroClientStartedEvent {
    int32_t clientId = -1;
    uint64_t timestamp = 0;
};

struct KestroClientOutputIdStoppedEvent {
    int32_t clientId = -1;
    uint8_t outputId = 0;
};

struct KestroClientStoppedEvent {
    int32_t clientId = -1;
    int32_t reason = 0;
    uint64_t timestamp = 0;
};

struct KestroClientStreamingProfileChangedEvent {
    int32_t clientId = -1;
    QOZ::StreamingProfile profile = QOZ::StreamingProfile::Undefined;
};

// KestroClientOutputIdStoppedEvent follows KestroClientStartedEvent: the
// position is part of the type.
using KestroClientEvents =
    std::variant<KestroClientChannelStatsEvent, KestroClientFeaturesKnownEvent, KestroClientRequireRestartEvent,
                 KestroClientSendMetricEvent, KestroClientStartedEvent, KestroClientOutputIdStoppedEvent,
                 KestroClientStoppedEvent, KestroClientStreamingProfileChangedEvent>;

// Group 6: the launcher channel.

struct KestroComChanStartedEvent {};
struct KestroComChanStoppedEvent {};

using KestroComChanEvents = std::variant<KestroComChanStartedEvent, KestroComChanStoppedEvent>;

// Group 7: the cursor manager.

struct KestroCursorNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint64_t timestamp = 0;
};

// Geometry of a remote cursor image.
struct CursorValues {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hotspotX = 0;
    uint32_t hotspotY = 0;
    int32_t x = 0;
    int32_t y = 0;
};

struct KestroCursorReceivedEvent {
    static constexpr uint8_t kMainOutput = 255;  // the application's main output

    int32_t clientId = -1;
    bool mouseMode = false;
    uint8_t outputId = kMainOutput;
    std::vector<uint8_t> image;
    CursorValues values;
    uint64_t timestamp = 0;
};

using KestroCursorEvents = std::variant<KestroCursorNotifyEvent, KestroCursorReceivedEvent>;

// Group 8: the clipboard.

struct KestroClipboardDataAsyncEvent {
    std::string data;
    uint64_t timestamp = 0;
};

struct KestroClipboardDataEvent {
    int32_t clientId = -1;
    uint16_t format = 0;
    std::vector<uint8_t> data;
    uint64_t timestamp = 0;
};

struct KestroClipboardFlushEvent {
    int32_t clientId = -1;
    uint64_t timestamp = 0;
};

struct KestroClipboardNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;  // 1: started
    uint64_t timestamp = 0;
};

struct KestroClipboardRequestEvent {
    int32_t clientId = -1;
    uint16_t format = 0;
    uint64_t timestamp = 0;
};

struct KestroClipboardSyncEvent {
    bool enabled = false;
    QOZ::CompletionHandle completion;
};

struct KestroClipboardUpdateEvent {
    int32_t clientId = -1;
    uint16_t format = 0;
    uint64_t timestamp = 0;
};

using KestroClipboardEvents =
    std::variant<KestroClipboardDataAsyncEvent, KestroClipboardDataEvent, KestroClipboardFlushEvent,
                 KestroClipboardNotifyEvent, KestroClipboardRequestEvent, KestroClipboardSyncEvent,
                 KestroClipboardUpdateEvent>;
