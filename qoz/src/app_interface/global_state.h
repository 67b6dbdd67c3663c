// The snapshot of the whole application the overlay asks for when its page
// loads. Filled on the main thread by the fetch-state handler; a plain value
// afterwards. The two tokens stay secret values: every printed form shows
// them redacted; only the overlay's page encoder reveals them.
#pragma once

#include <cstdint>
#include <string>

#include "app_interface/notification_values.h"
#include "app_interface/topology.h"
#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "settings/setting_records.h"
#include "values/secret.h"
#include "values/streaming_profile.h"

namespace QOZ {

// Six ints of a video pipeline, in this order.
struct PipelineSix {
    int32_t decoder = 1;
    int32_t renderer = 1;
    int32_t painter = 1;
    int32_t codec = 1;
    int32_t chroma = 1;
    int32_t mode = 1;
};

struct GlobalState {
    Capabilities capabilities;
    bool fullscreen = false;
    MouseUserState mouseMode = MouseUserState::None;
    MouseControl mouseControl = MouseControl::User;
    std::string userUuid;
    std::string sessionId;
    std::string sessionStartDate;
    std::string sessionEndDate;
    int64_t fairUseTotal = 0;
    int64_t fairUseUsage = 0;
    float fairUseThreshold = 0.0f;
    std::string fairUseRenewalDate;
    uint32_t userBitrate = 0;
    uint32_t bitrate = 0;
    VideoCodecEnum userCodec = VideoCodecEnum::Undefined;
    VideoCodecEnum codec = VideoCodecEnum::Undefined;
    float bitrateRatio = 0.0f;
    bool supportsVideoChroma444 = false;
    bool automaticFramerate = false;
    bool automaticMultiscreen = false;
    Topology topology;
    bool gamepadCompatibilityMode = false;
    bool gamepadToMouse = false;
    bool fitToScreen = false;
    bool displaySafeMode = false;
    int32_t networkState = 0;
    bool dynamicBitrateEnabled = false;
    AudioCodecEnum audioOutCodec = AudioCodecEnum::Undefined;
    StreamingProfile streamingProfile = StreamingProfile::Undefined;
    int32_t powerSource = 0;
    std::string vmIp;
    int32_t vmPort = 0;
    SecretString vmToken;
    SecretString usbToken;
    std::string environment;
    std::string miraboleUrl;
    std::string messagingUrl;
    int32_t vmProvider = 0;
    std::string vmSessionId;
    PipelineSix pipelineInput;
    PipelineSix pipelineOutput;
    bool fallbackSoftwareDecoding = false;
    double boxPing = 0.0;
    double vmPing = 0.0;
    bool useMicrophone = false;
    bool enableMicrophone = false;
    bool followDefaultMicrophone = false;
    bool clipboardSync = false;
    uint8_t maxScreenCount = 0;
};

}  // namespace QOZ
