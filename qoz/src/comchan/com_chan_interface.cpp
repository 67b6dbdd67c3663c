/*
 * Links the application to the launcher. Init starts a "Com Chan" engine and a channel manager on
 * the given descriptor, and passes Do as the handler of incoming actions. Each observer callback
 * becomes a named notification with a JSON argument object, sent through Notify; channel status
 * and channel errors instead use the manager's own line formats. Both pointers live under one
 * mutex, so a notification from any thread sees either nothing or a started pair, and before Init
 * every notification is dropped. Stop flushes queued lines, stops the channel, then stops the
 * engine.
 */
#include "comchan/com_chan_interface.h"

#include <array>

namespace QOZ {

std::string_view VideoCodecLauncherName(VideoCodecEnum codec) {
    // Indexed by the enum's integer value: a codec whose value is 2 gets "H264".
    static constexpr std::array<std::string_view, 5> kNames = {"Undefined", "Default", "H264", "H265", "AV1"};
    const auto value = static_cast<std::int32_t>(codec);
    // The sign check runs before the cast to size_t, so a negative value yields an empty view
    // instead of a huge index.
    return value >= 0 && value < static_cast<std::int32_t>(kNames.size())
               ? kNames[static_cast<std::size_t>(value)]
               : std::string_view();
}

std::string_view AudioCodecLauncherName(AudioCodecEnum codec) {
    switch (codec) {
        case AudioCodecEnum::Default:
            return "default";
        case AudioCodecEnum::Opus:
            return "opus";
        case AudioCodecEnum::Pcm:
            return "pcm";
        case AudioCodecEnum::Flac:
            return "flac";
        default:
            return "undefined";
    }
}

std::string_view StreamingProfileLauncherName(StreamingProfile profile) {
    switch (profile) {
        case StreamingProfile::Speed:
            return "speed";
        case StreamingProfile::Reliability:
            return "reliability";
        case StreamingProfile::Manual:
            return "manual";
        default:
            return "undefined";
    }
}

int ComChanInterface::Init(int descriptor, const StateHandler& stateHandler,
                           std::uint32_t heartbeatPeriodMs) {
    // The engine is started before the manager is built, so the channel that Start adds lands on a
    // running loop.
    auto engine = std::make_shared<BaseEngine>("Com Chan");
    engine->start();
    auto manager = std::make_shared<ComChanManager>(descriptor, engine, stateHandler, heartbeatPeriodMs);
    {
        // Both pointers are published before Start, so a notification racing with Init finds
        // either no manager or one whose engine already runs.
        std::lock_guard lock(m_Mutex);
        m_Engine = engine;
        m_Manager = manager;
    }
    // The link's result is not the launcher's business: a refused action is
    // logged by Do.
    manager->Start([this](const nlohmann::json& data) { Do(data); });
    return 0;
}

ComChanInterface::~ComChanInterface() {
    Stop();
}

std::shared_ptr<ComChanManager> ComChanInterface::Manager() {
    std::lock_guard lock(m_Mutex);
    // Returns a copy, so a caller keeps the manager alive across a send without holding the lock.
    return m_Manager;
}

bool ComChanInterface::IsReady() {
    const auto manager = Manager();
    return manager && manager->IsReady();
}

void ComChanInterface::Stop() {
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<ComChanManager> manager;
    {
        // Copies are taken under the lock and used outside it. Flush can wait up to
        // kStopFlushLimit, and holding m_Mutex that long would stall every notification.
        std::lock_guard lock(m_Mutex);
        engine = m_Engine;
        manager = m_Manager;
    }
    if (manager) {
        // Flushing comes first because stopping the channel discards lines still queued. The
        // manager stops before the engine since its Stop removes the channel from that engine. The
        // pointers stay set, so a second Stop finds no channel to flush or remove.
        manager->Flush(kStopFlushLimit);
        manager->Stop();
    }
    if (engine) {
        engine->stop();
    }
}

void ComChanInterface::Notify(const std::string& type, const nlohmann::json& args) {
    // Before Init there is no manager, and the notification is dropped without error.
    if (const auto manager = Manager()) {
        manager->SendNotification(type, args);
    }
}

void ComChanInterface::OnUserSetBitrate(uint32_t bitrate) {
    Notify("userSetBitrate", {{"bitrate", bitrate}});
}

void ComChanInterface::OnUserBitrateApplied(uint32_t bitrate, int32_t error) {
    Notify("userBitrateApplied", {{"bitrate", bitrate}, {"error", error}});
}

void ComChanInterface::OnBitrateChanged(uint32_t bitrate) {
    Notify("bitrateChanged", {{"bitrate", bitrate}});
}

void ComChanInterface::OnUserSetCodec(VideoCodecEnum codec) {
    Notify("userSetCodec", {{"codec", VideoCodecLauncherName(codec)}});
}

void ComChanInterface::OnUserCodecApplied(VideoCodecEnum codec, int32_t error) {
    Notify("userCodecApplied", {{"codec", VideoCodecLauncherName(codec)}, {"error", error}});
}

// The window argument is not sent; the launcher only learns the codec.
void ComChanInterface::OnCodecChanged(int, VideoCodecEnum codec) {
    Notify("codecChanged", {{"codec", VideoCodecLauncherName(codec)}});
}

void ComChanInterface::OnAutomaticFramerateSettingChanged(bool automatic) {
    Notify("automaticFramerateSettingChanged", {{"automatic", automatic}});
}

void ComChanInterface::OnWindowVisible() {
    Notify("windowVisibility", {{"visibility", "visible"}});
}

void ComChanInterface::OnWindowHidden() {
    Notify("windowVisibility", {{"visibility", "hidden"}});
}

void ComChanInterface::OnRendererStateChanged(RendererState state) {
    Notify("rendererStateChanged", {{"state", RendererStateToString(state)}});
}

void ComChanInterface::OnRendererReady(bool ready) {
    Notify("rendererReady", {{"ready", ready}});
}

void ComChanInterface::OnSendMetric(const nlohmann::json& metric) {
    // Renderer metrics travel as a "rendererMetrics" notification, not through the manager's
    // metrics line.
    Notify("rendererMetrics", metric);
}

void ComChanInterface::OnChannelStatus(const std::string& channel, const std::string& status,
                                       const std::string& reason) {
    // Status and errors skip Notify because the manager frames them as channel lines, not
    // notifications.
    if (const auto manager = Manager()) {
        manager->SendChannelStatus(channel, status, reason);
    }
}

void ComChanInterface::OnChannelError(const std::string& channel, const std::string& status,
                                      std::int64_t code, QuitReason reason) {
    if (const auto manager = Manager()) {
        manager->SendChannelError(channel, status, code, reason);
    }
}

void ComChanInterface::OnDynamicBitrateStateChanged(bool enabled, bool suppressed) {
    if (!suppressed) {
        Notify("dynamicBitrateStateChanged", {{"enabled", enabled}});
    }
}

void ComChanInterface::OnStreamingProfileChanged(StreamingProfile profile) {
    Notify("streamingProfileChanged", {{"profile", StreamingProfileLauncherName(profile)}});
}

void ComChanInterface::OnAudioOutCodecChanged(AudioCodecEnum codec) {
    Notify("audioOutCodecChanged", {{"codec", AudioCodecLauncherName(codec)}});
}

}  // namespace QOZ
