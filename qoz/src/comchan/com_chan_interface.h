#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_interface/actionner.h"
#include "app_interface/observer.h"
#include "comchan/com_chan_manager.h"
#include "core/base_engine.h"
#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "renderer_state/renderer_state.h"
#include "values/quit_reason.h"
#include "values/streaming_profile.h"

namespace QOZ {

// The engine's end of the launcher link: owns the "Com Chan" engine and the
// manager of the launcher channel. As an application observer it turns the
// notifications the launcher follows into launcher lines; as the action
// registry it hands the "data" of every "action" command to Do (on the
// engine thread: a registered handler must hand its work elsewhere). Register
// the actions before Init.
//
// The notification operations do nothing (and fail nothing) before Init.
// Init and Stop: main thread. IsReady and the notifications: any thread; they
// never block on the engine.
class ComChanInterface : public Observer, public Actionner {
  public:
    using StateHandler = ComChanManager::StateHandler;

    // How long Stop waits for the lines already sent to reach the pipe.
    static constexpr std::chrono::milliseconds kStopFlushLimit{500};

    ComChanInterface() = default;
    // Stops the link, so that no action arrives for a registry that is gone.
    ~ComChanInterface() override;
    ComChanInterface(const ComChanInterface&) = delete;
    ComChanInterface& operator=(const ComChanInterface&) = delete;

    // Starts the engine and the channel on `descriptor`. Always 0: a link that
    // does not come up shows as IsReady staying false. `heartbeatPeriodMs`
    // exists for tests.
    int Init(int descriptor, const StateHandler& stateHandler,
             std::uint32_t heartbeatPeriodMs = ComChanChannel::kHeartbeatPeriodMs);
    bool IsReady();
    // Stops the channel, then the engine. Both objects are kept.
    void Stop();

    void OnUserSetBitrate(uint32_t bitrate) override;
    void OnUserBitrateApplied(uint32_t bitrate, int32_t error) override;
    void OnBitrateChanged(uint32_t bitrate) override;
    void OnUserSetCodec(VideoCodecEnum codec) override;
    void OnUserCodecApplied(VideoCodecEnum codec, int32_t error) override;
    void OnCodecChanged(int32_t window, VideoCodecEnum codec) override;
    void OnAutomaticFramerateSettingChanged(bool automatic) override;
    void OnWindowVisible() override;
    void OnWindowHidden() override;
    void OnRendererStateChanged(RendererState state) override;
    void OnRendererReady(bool ready) override;
    void OnSendMetric(const nlohmann::json& metric) override;
    void OnChannelStatus(const std::string& channel, const std::string& status, const std::string& reason) override;
    void OnChannelError(const std::string& channel, const std::string& status, std::int64_t code,
                        QuitReason reason) override;
    // Nothing is sent when `suppressed` is true.
    void OnDynamicBitrateStateChanged(bool enabled, bool suppressed) override;
    void OnStreamingProfileChanged(StreamingProfile profile) override;
    void OnAudioOutCodecChanged(AudioCodecEnum codec) override;

  private:
    std::shared_ptr<ComChanManager> Manager();
    void Notify(const std::string& type, const nlohmann::json& args);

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
