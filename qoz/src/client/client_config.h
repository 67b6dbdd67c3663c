// What the application gives a session client at its creation: one record,
// copied into the client. Plain value.
#pragma once

#include <cstdint>
#include <string>

#include "client/streaming_config.h"
#include "client_role/client_role.h"
#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "values/secret.h"
#include "values/streaming_profile.h"

namespace QOZ {

struct SessionClientConfig {
    ClientRole role{false, static_cast<std::uint16_t>(0x1FF)};
    std::string host;
    std::uint16_t portOffset = 0;
    std::string vmProxyUrl;
    std::uint32_t vmProvider = 0;
    // When not empty the session runs a VM proxy client first.
    SecretString vmProxyToken;
    std::string vmProxyAgent;
    std::string metricsUrl;
    std::string vmProxyStreamUrl;
    std::uint32_t metricSenderType = 1;  // 1 through the VM proxy, 2 through the launcher
    float maxRefreshRate = 60.0f;
    std::uint32_t bitrate = 10000000;
    float globalBitrateRatio = 1.0f;
    float dedicatedBitrateRatio = 0.5f;
    bool displaySafeMode = false;
    VideoCodecEnum videoCodec = VideoCodecEnum::H264;
    AudioCodecEnum audioOutCodec = AudioCodecEnum::Opus;
    StreamingProfile streamingProfile = StreamingProfile::Speed;
    std::uint8_t outputId = 0;
    std::string ctrlChanParamA;  // this client's component version, for the control channel
    std::string ctrlChanParamB;  // this client's component name
    bool checkScreenAtStart = false;
    std::int32_t vrMode = 0;  // 0: no VR
    std::string sessionId;
    std::string vmUuid;
    std::string vmSessionId;
    bool audioInEnabled = false;
    std::uint16_t overrideWidth = 0;
    std::uint16_t overrideHeight = 0;
    float overrideRefreshRate = 0.0f;
};

}  // namespace QOZ
