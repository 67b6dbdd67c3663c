// Group 0: requests of the application interface and the front end, and the
// application's own timers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "events/event_common.h"
#include "renderer_state/renderer_state.h"
#include "settings/setting_enums.h"
#include "values/session_notification_type.h"
#include "values/streaming_profile.h"
#include "values/video_chroma.h"

// An aggregate, so brace initialisation follows field order: transferId first, then completion.
// transferId has the same 64-bit type as the ids the group 12 file-transfer events carry.
struct KestroAppCancelFileTransferEvent {
    uint64_t transferId = 0;
    QOZ::CompletionHandle completion;
};

struct KestroAppEndOfSessionEvent {
    int32_t minutesLeft = 0;
    // The default kind is EndInFiveMinutes while minutesLeft defaults to 0. A producer that sets
    // only minutesLeft therefore still reports that kind.
    QOZ::SessionNotificationType notificationType = QOZ::SessionNotificationType::EndInFiveMinutes;
};

struct KestroAppFetchStateEvent {
    // The default -1 means the request names no particular client.
    int32_t clientId = -1;
    QOZ::CompletionHandle completion;
    uint64_t reserved = 0;
};

struct KestroAppGetVmStatsEvent {
    // The default is 0, so a default-constructed event stops the statistics rather than starting
    // them.
    int32_t periodSeconds = 0;  // 0 or less stops the statistics
    QOZ::CompletionHandle completion;
};

struct KestroAppGrabKeyboardEvent {
    bool grab = false;
    QOZ::CompletionHandle completion;
};

struct KestroAppGrabMouseEvent {
    bool grab = false;
    QOZ::CompletionHandle completion;
};

struct KestroAppOpenURLEvent {
    std::string url;
    QOZ::CompletionHandle completion;
};

struct KestroAppRendererStateChangedEvent {
    // Defaults to NoState, so an event whose state was never set reports no renderer state.
    QOZ::RendererState state = QOZ::RendererState::NoState;
};

struct KestroAppRendererStateTimeoutEvent {
    QOZ::RendererState state = QOZ::RendererState::NoState;
    // errorCode defaults to 0 when the producer gives none.
    int32_t errorCode = 0;
};

struct KestroAppRequestShutdownEvent {
    QOZ::CompletionHandle completion;
};

struct KestroAppRestartEvent {
    // Because this is the default, a default-constructed restart targets every client.
    int32_t clientId = -1;  // -1: every client
    QOZ::CompletionHandle completion;
};

struct KestroAppRestartSentEvent {
    // Uses the same client convention as KestroAppRestartEvent, with -1 by default.
    int32_t clientId = -1;
    bool notify = false;  // as given to the restart request
};

struct KestroAppSetAudioOutCodecEvent {
    AudioCodecEnum codec = AudioCodecEnum::Undefined;
    QOZ::CompletionHandle completion;
};

struct KestroAppSetAutomaticFramerateEvent {
    bool enabled = false;
    QOZ::CompletionHandle completion;
};

struct KestroAppSetBitrateEvent {
    // Defaults to 0. The unit is not fixed by this structure.
    uint32_t bitrate = 0;
    QOZ::CompletionHandle completion;  // empty from the front end
};

struct KestroAppSetBitrateRatioEvent {
    // The ratio defaults to 0.0f. No range is enforced here.
    float ratio = 0.0f;
    QOZ::CompletionHandle completion;
};

struct KestroAppSetCodecEvent {
    int32_t clientId = -1;
    // The codec defaults to Undefined. A producer must set it for the request to name a codec.
    VideoCodecEnum codec = VideoCodecEnum::Undefined;
    bool userRequest = false;
    QOZ::CompletionHandle completion;
};

struct KestroAppSetMouseControlEvent {
    MouseControl control = MouseControl::Undefined;
    QOZ::CompletionHandle completion;
};

struct KestroAppSetMouseModeEvent {
    int32_t mouseMode = 0;
    QOZ::CompletionHandle completion;
};

struct KestroAppSetStreamingProfileEvent {
    QOZ::StreamingProfile profile = QOZ::StreamingProfile::Undefined;
    QOZ::CompletionHandle completion;
};

struct KestroAppSetVideoChromaEvent {
    VideoChroma chroma = VideoChroma::Undefined;
    QOZ::CompletionHandle completion;
};

struct KestroAppShutdownEvent {
    QOZ::CompletionHandle completion;
};

// Carries no data: the variant alternative alone selects the action.
struct KestroAppStartDebugInfoEvent {};

struct KestroAppStartFileTransferEvent {
    std::vector<std::string> paths;
    QOZ::CompletionHandle completion;
};

// Also empty, like KestroAppStartDebugInfoEvent.
struct KestroAppStopDebugInfoEvent {};

struct KestroAppToggleFullscreenEvent {
    QOZ::CompletionHandle completion;
};

struct KestroAppToggleMousemodeEvent {
    QOZ::CompletionHandle completion;
    // Unlike the neighbouring events, completion comes before the flag, so brace initialisation
    // must give the completion first.
    bool userRequest = false;
};

struct KestroAppToggleOverlayEvent {
    QOZ::CompletionHandle completion;
};

struct KestroAppToggleStatsOverlayEvent {
    QOZ::CompletionHandle completion;
};

using KestroAppEvents =
    std::variant<KestroAppCancelFileTransferEvent, KestroAppEndOfSessionEvent, KestroAppFetchStateEvent,
                 KestroAppGetVmStatsEvent, KestroAppGrabKeyboardEvent, KestroAppGrabMouseEvent,
                 KestroAppOpenURLEvent, KestroAppRendererStateChangedEvent, KestroAppRendererStateTimeoutEvent,
                 KestroAppRequestShutdownEvent, KestroAppRestartEvent, KestroAppRestartSentEvent,
                 KestroAppSetAudioOutCodecEvent, KestroAppSetAutomaticFramerateEvent, KestroAppSetBitrateEvent,
                 KestroAppSetBitrateRatioEvent, KestroAppSetCodecEvent, KestroAppSetMouseControlEvent,
                 KestroAppSetMouseModeEvent, KestroAppSetStreamingProfileEvent, KestroAppSetVideoChromaEvent,
                 KestroAppShutdownEvent, KestroAppStartDebugInfoEvent, KestroAppStartFileTransferEvent,
                 KestroAppStopDebugInfoEvent, KestroAppToggleFullscreenEvent, KestroAppToggleMousemodeEvent,
                 KestroAppToggleOverlayEvent, KestroAppToggleStatsOverlayEvent>;
