// Groups 9 to 12: replies and notifications of the control channel, screens,
// windows and resolutions, dynamic bitrate, and file transfers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ctrlchanv2/channel_type.h"
#include "ctrlchanv2/control_notification_vr.h"
#include "ctrlchanv2/control_request_kind.h"
#include "ctrlchanv2/control_session.h"
#include "ctrlchanv2/display_config_status.h"
#include "ctrlchanv2/quendor_stats.h"
#include "ctrlchanv2/stream_type.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "edid/screen.h"
#include "events/event_common.h"
#include "settings/screen_configuration.h"
#include "values/file_transfer_values.h"
#include "values/secret.h"

// Group 9: the control channel's replies and notifications.

struct KestroCtrlChanV2AuthEvent {
    int32_t clientId = -1;
    bool authenticated = false;
    QOZ::SecretBytes streamingToken;
    bool chachaOffered = false;
    bool capabilitiesPresent = false;
    bool tlsOnStreaming = false;
    bool secondCapability = false;
    bool multiscreen = false;
    std::map<StreamType, std::set<ChannelType>> transports;  // per stream kind
    uint64_t timestamp = 0;
};

struct KestroCtrlChanV2DisplayConfigSetEvent {
    int32_t clientId = -1;
    DisplayConfigStatus status = DisplayConfigStatus::Ok;
    ScreenConfiguration configuration;  // as applied
    uint8_t outputId = 0;
};

struct KestroCtrlChanV2EncryptEvent {
    int32_t clientId = -1;
    uint16_t nonceLength = 0;
    uint16_t tagLength = 0;
    QOZ::SecretBytes key;  // the receive direction's key
    uint64_t timestamp = 0;
};

struct KestroCtrlChanV2InitVRStatusEvent {
    int32_t clientId = -1;
    int32_t status = 0;
    uint64_t timestamp = 0;
};

struct KestroCtrlChanV2NotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint64_t timestamp = 0;
};

struct KestroCtrlChanV2NotifyVREvent {
    int32_t clientId = -1;
    ControlNotificationVR notification = ControlNotificationVR::SteamStarting;
    uint64_t timestamp = 0;
};

struct KestroCtrlChanV2RatesChangedEvent {
    int32_t clientId = -1;
    uint8_t videoIndex = 0;  // low 8 bits of the streamer's video index
    uint32_t bitrate = 0;
    float frameRate = 0.0f;
};

// The granted session carries the file-transfer session's SFTP password in
// session.fileTransfer.password, a secret whose printed form is redacted.
struct KestroCtrlChanV2RegisteredEvent {
    int32_t clientId = -1;
    ControlSession session;
    StreamType streamType = StreamType::UNDEFINED;
    uint8_t outputIndex = 0;
    uint64_t timestamp = 0;
};

struct KestroCtrlChanV2RequestFileTransferEvent {
    int32_t clientId = -1;
    std::vector<std::string> paths;  // separators already turned into '/'
};

struct KestroCtrlChanV2RestartSessionEvent {
    int32_t clientId = -1;
    StreamType streamType = StreamType::UNDEFINED;
    uint32_t sessionId = 0;
};

struct KestroCtrlChanV2StatsEvent {
    int32_t clientId = -1;
    QuendorStats stats;
};

struct KestroCtrlChanV2UnregisteredEvent {
    int32_t clientId = -1;
    uint8_t sessionIndex = 0;
    StreamType streamType = StreamType::UNDEFINED;
    uint32_t sessionId = 0;
};

struct KestroCtrlChanV2VersionEvent {
    int32_t clientId = -1;
    uint32_t version = 0;  // the combined version
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    int64_t timestamp = 0;
};

// A control request ended without its reply (error reply, send failure,
// channel stop or no reply in time); requests whose caller passed a result
// handler report there instead.
struct KestroCtrlChanV2RequestFailedEvent {
    int32_t clientId = -1;
    ControlRequestKind request = ControlRequestKind::Ping;
    int32_t code = 0;  // negative engine error code
};

using KestroCtrlChanV2Events =
    std::variant<KestroCtrlChanV2AuthEvent, KestroCtrlChanV2DisplayConfigSetEvent, KestroCtrlChanV2EncryptEvent,
                 KestroCtrlChanV2InitVRStatusEvent, KestroCtrlChanV2NotifyEvent, KestroCtrlChanV2NotifyVREvent,
                 KestroCtrlChanV2RatesChangedEvent, KestroCtrlChanV2RegisteredEvent,
                 KestroCtrlChanV2RequestFileTransferEvent, KestroCtrlChanV2RestartSessionEvent,
                 KestroCtrlChanV2StatsEvent, KestroCtrlChanV2UnregisteredEvent, KestroCtrlChanV2VersionEvent,
                 KestroCtrlChanV2RequestFailedEvent>;

// Group 10: screens, windows and resolutions.

struct KestroDisplayApplyCurrentScreenEvent {
    int32_t windowId = 0;
    QOZ::CompletionHandle completion;
};

struct KestroDisplayChangingConfigurationEvent {
    int32_t windowId = 0;
    ScreenConfiguration configuration;
};

struct KestroDisplayChangingScreenEvent {
    int32_t windowId = 0;
    QOZ::Screen screen;
};

struct KestroDisplayChangingVideoModeEvent {
    VideoCodecEnum codec = VideoCodecEnum::Undefined;
};

struct KestroDisplayCloseWindowEvent {
    int32_t windowId = 0;
    QOZ::CompletionHandle completion;
};

struct KestroDisplayFitToScreenModeEvent {
    bool enabled = false;
    QOZ::CompletionHandle completion;
};

struct KestroDisplayListResolutionChangedEvent {
    int32_t clientId = -1;
    uint8_t outputId = 0;
    std::vector<ScreenConfiguration> configurations;  // what the output offers
};

struct KestroDisplayOpenWindowEvent {
    uint64_t screenId = 0;
    QOZ::CompletionHandle completion;
};

// The output's active configuration, rearranged.
struct KestroDisplayResolutionChangedEvent {
    uint64_t height = 0;
    uint64_t width = 0;
    float refreshRate = 0.0f;
    float scaling = 0.0f;
    int32_t rotation = 0;
    uint8_t outputId = 0;
    int32_t clientId = -1;
    int32_t posX = 0;
    int32_t posY = 0;
};

struct KestroDisplayScreenAddedEvent {
    uint64_t screenId = 0;
    uint64_t timestamp = 0;
};

struct KestroDisplayScreenRemovedEvent {
    uint64_t screenId = 0;
    uint64_t timestamp = 0;
};

struct KestroDisplaySetResolutionEvent {
    int32_t windowId = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    float refreshRate = 0.0f;
    float scale = 0.0f;
    QOZ::CompletionHandle completion;
};

using KestroDisplayEvents =
    std::variant<KestroDisplayApplyCurrentScreenEvent, KestroDisplayChangingConfigurationEvent,
                 KestroDisplayChangingScreenEvent, KestroDisplayChangingVideoModeEvent, KestroDisplayCloseWindowEvent,
                 KestroDisplayFitToScreenModeEvent, KestroDisplayListResolutionChangedEvent,
                 KestroDisplayOpenWindowEvent, KestroDisplayResolutionChangedEvent, KestroDisplayScreenAddedEvent,
                 KestroDisplayScreenRemovedEvent, KestroDisplaySetResolutionEvent>;

// Group 11: dynamic bitrate.

struct KestroDynamicBitrateSetBitrateEvent {
    int32_t clientId = -1;
    uint32_t bitrate = 0;
    QOZ::CompletionHandle completion;  // empty from the quality controller
};

struct KestroDynamicBitrateStateChangedEvent {
    bool enabled = false;
    bool active = false;
};

struct KestroDynamicBitrateToggleEvent {
    QOZ::CompletionHandle completion;
};

using KestroDynamicBitrateEvents = std::variant<KestroDynamicBitrateSetBitrateEvent,
                                                KestroDynamicBitrateStateChangedEvent, KestroDynamicBitrateToggleEvent>;

// Group 12: file transfers, each handed to the observers with the same values.

struct KestroFileTransferBatchEndedEvent {
    uint64_t batchId = 0;
};

struct KestroFileTransferBatchReadyEvent {
    uint64_t batchId = 0;
    uint64_t fileCount = 0;
    uint64_t directoryCount = 0;
    uint64_t totalSize = 0;  // bytes
};

struct KestroFileTransferBatchStartedEvent {
    FileTransferDirection direction = FileTransferDirection::Undefined;
    uint64_t batchId = 0;
};

struct KestroFileTransferEndedEvent {
    FileTransferDirection direction = FileTransferDirection::Undefined;
    std::string localPath;
    std::string remotePath;
    uint64_t transferId = 0;
    uint64_t batchId = 0;
    FileTransferStatus status = FileTransferStatus::UnknownError;
    uint64_t directoryId = 0;  // the folder copy the file belongs to; 0 for a file asked for by itself
};

struct KestroFileTransferNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint64_t timestamp = 0;
};

struct KestroFileTransferProgressEvent {
    FileTransferDirection direction = FileTransferDirection::Undefined;
    std::string localPath;
    std::string remotePath;
    uint64_t transferId = 0;
    uint64_t batchId = 0;
    int32_t progress = 0;
    uint64_t bytesSent = 0;
    uint64_t directoryId = 0;  // the folder copy the file belongs to; 0 for a file asked for by itself
};

struct KestroFileTransferStartedEvent {
    FileTransferDirection direction = FileTransferDirection::Undefined;
    std::string localPath;
    std::string remotePath;
    uint64_t transferId = 0;
    uint64_t batchId = 0;
    uint64_t directoryId = 0;  // the folder copy the file belongs to; 0 for a file asked for by itself
    uint64_t fileSize = 0;  // bytes
};

using KestroFileTransferEvents =
    std::variant<KestroFileTransferBatchEndedEvent, KestroFileTransferBatchReadyEvent,
                 KestroFileTransferBatchStartedEvent, KestroFileTransferEndedEvent, KestroFileTransferNotifyEvent,
                 KestroFileTransferProgressEvent, KestroFileTransferStartedEvent>;
