#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "comchan/com_chan_manager.h"
#include "core/base_engine.h"
#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "renderer_state/renderer_state.h"
#include "values/quit_reason.h"
#include "values/streaming_profile.h"

namespace QOZ {

// The engine's end of the launcher link: owns the "Com Chan" engine and the
// manager of the launcher channel, turns application notifications into
// launcher lines, and hands the "data" of every "action" command to the
// action handler given at construction (the application's action registry).
//
// The notification operations carry the names and arguments of the
// application's observer operations; each does nothing (and fails nothing)
// before Init. Init and Stop: main thread. IsReady and the notifications: any
// thread; they never block on the engine.
class ComChanInterface {
  public:
    using ActionHandler = ComChanManager::ActionHandler;
    using StateHandler = ComChanManager::StateHandler;

    // `onAction` runs on the engine thread and must hand its work elsewhere.
    explicit ComChanInterface(ActionHandler onAction = {}) : m_OnAction(std::move(onAction)) {}

    // Starts the engine and the channel on `descriptor`. Always 0: a link that
    // does not come up shows as IsReady staying false. `heartbeatPeriodMs`
    // exists for tests.
    int Init(int descriptor, const StateHandler& stateHandler,
             std::uint32_t heartbeatPeriodMs = ComChanChannel::kHeartbeatPeriodMs);
    bool IsReady();
    // Stops the channel, then the engine. Both objects are kept.
    void Stop();

    void OnUserSetBitrate(unsigned bitrate);
    void OnUserBitrateApplied(unsigned bitrate, int error);
    void OnBitrateChanged(unsigned bitrate);
    void OnUserSetCodec(VideoCodecEnum codec);
    void OnUserCodecApplied(VideoCodecEnum codec, int error);
    void OnCodecChanged(int output, VideoCodecEnum codec);
    void OnAutomaticFramerateSettingChanged(bool automatic);
    void OnWindowVisible();
    void OnWindowHidden();
    void OnRendererStateChanged(RendererState state);
    void OnRendererReady(bool ready);
    void OnSendMetric(const nlohmann::json& metric);
    void OnChannelStatus(const std::string& channel, const std::string& status, const std::string& reason);
    void OnChannelError(const std::string& channel, const std::string& status, std::int64_t code,
                        QuitReason reason);
    // Nothing is sent when `suppressed` is true.
    void OnDynamicBitrateStateChanged(bool enabled, bool suppressed);
    void OnStreamingProfileChanged(StreamingProfile profile);
    void OnAudioOutCodecChanged(AudioCodecEnum codec);

  private:
    std::shared_ptr<ComChanManager> Manager();
    void Notify(const std::string& type, const nlohmann::json& args);

    ActionHandler m_OnAction;
    std::mutex m_Mutex;
    std::shared_ptr<BaseEngine> m_Engine;       // guarded by m_Mutex
    std::shared_ptr<ComChanManager> m_Manager;  // guarded by m_Mutex
};

// Names sent to the launcher. "Undefined", "Default", "H264", "H265", "AV1";
// empty for any other value.
std::string_view VideoCodecLauncherName(VideoCodecEnum codec);
// "default", "opus", "pcm", "flac"; "undefined" for any other value.
std::string_view AudioCodecLauncherName(AudioCodecEnum codec);
// "speed", "reliability", "manual"; "undefined" for any other value.
std::string_view StreamingProfileLauncherName(StreamingProfile profile);

}  // namespace QOZ
