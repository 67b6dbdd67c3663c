// What the application asks of its session client: outputs, profile and
// codecs, rates, screens, video readiness and the state it reads back.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "client/client.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

// Returns 0 only when the control channel is still alive and has received an authentication
// result. An expired channel gives CTRLCHAN_SESSION_NOT_STARTED, and a live but unauthenticated
// one gives NETWORK_STATE_INVALID. Most of the setters below use this as their first guard.
std::int32_t Client::CheckCtrlChan() const {
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CTRLCHAN_SESSION_NOT_STARTED;
    }
    return ctrl->HasAuthenticationResult() ? 0 : NETWORK_STATE_INVALID;
}

// The main output is always included, and the set merges duplicates: main output 0 with streams
// {0, 2} yields {0, 2}.
std::set<std::uint8_t> Client::GetOutputIds() const {
    std::set<std::uint8_t> outputs{m_Config.outputId};
    outputs.insert(m_OutputStreams.begin(), m_OutputStreams.end());
    return outputs;
}

// Tests the same membership as GetOutputIds without building the set.
bool Client::OwnsOutput(std::uint8_t outputId) const {
    return outputId == m_Config.outputId || m_OutputStreams.contains(outputId);
}

void Client::SetMouseMode(std::int32_t mode) { m_MouseMode = mode; }

// Without a VM proxy the result is CHANNEL_INVALID; otherwise it is whatever the proxy's Shutdown
// returns.
std::int32_t Client::ShutdownVm() { return m_VmProxy ? m_VmProxy->Shutdown() : CHANNEL_INVALID; }

// Only the main output is checked against the full ExpectedStreams set; any other output is
// expected to carry video alone. Granted sessions are skipped, so an empty string means every
// expected stream was granted.
std::string Client::DescribeUnregisteredSessions(std::uint8_t outputId) const {
    std::set<StreamType> expected{StreamType::VIDEO};
    if (outputId == m_Config.outputId) {
        expected = ExpectedStreams();
    }
    std::string text;
    for (const auto type : expected) {
        const char* status = nullptr;
        const auto answers = m_GrantedSessions.find(type);
        // The status is "not_found" when the stream type has no answers at all or none for this
        // output, and "not_granted" when the recorded answer is false.
        if (answers == m_GrantedSessions.end() || !answers->second.contains(outputId)) {
            status = "not_found";
        } else if (!answers->second.at(outputId)) {
            status = "not_granted";
        } else {
            continue;
        }
        // The separator goes in only after the first entry, giving e.g. "<video>:not_found,
        // <audio>:not_granted".
        text += (text.empty() ? "" : ", ") + StreamTypeToString(type) + ":" + status;
    }
    return text;
}

// ------------------------------------------------------------------ profile and codecs

std::int32_t Client::SetStreamingProfile(StreamingProfile profile) {
    if (const auto check = CheckCtrlChan(); check != 0) {
        return check;
    }
    // Only Speed and Reliability map to a StreamingConfig. Any other value is rejected before the
    // stored profile or config is touched.
    if (profile != StreamingProfile::Speed && profile != StreamingProfile::Reliability) {
        KLOG_WARN("StreamingProfile '{}' can't be converted to a StreamingConfig", static_cast<int>(profile));
        return CALL_REJECTED;
    }
    m_StreamingProfile = profile;
    m_StreamingConfig = GetStreamingConfigFromProfile(profile);
    SessionEvent("renderer", "streaming_profile_changed",
                 {{"streaming_profile", profile == StreamingProfile::Speed ? "speed" : "reliability"}});
    // The new transports apply to the registrations that follow: the
    // application restarts the streaming when it sees the event.
    Post(MakeKestroEvent(KestroClientStreamingProfileChangedEvent{m_Id, profile}));
    return 0;
}

// Requests made while stopping get CLIENT_ALREADY_STOPPING. Requests made during a restart return
// 0 without posting their renderer state, so they merge into the restart already running.
// Otherwise the optional state is posted first, then the streaming is stopped with mode 1.
std::int32_t Client::RestartForReconfiguration(std::optional<RendererState> state) {
    switch (m_State) {
        case State::Stopping:
        case State::StoppingStreaming:
        case State::WaitingVmShutdownOrReboot:
            return CLIENT_ALREADY_STOPPING;
        case State::RestartStreaming:
        case State::RestartingVmproxy:
            KLOG_INFO("Client {} : reconfiguration already under way, folding this request into it", m_Id);
            return 0;
        default: break;
    }
    if (state) {
        PostRendererState(*state, true);
    }
    ConnectionStep("ctrlchan_stop_session");
    return StopStreaming(1);
}

std::int32_t Client::ReconfigureVideoCodec(VideoCodecEnum codec) {
    KLOG_INFO("Client {} : reconfigure video codec to {}", m_Id, static_cast<int>(codec));
    // Stored before the restart and kept even when the restart refuses, so the next video
    // registration asks for this codec.
    m_VideoCodec = codec;
    // The video sessions are registered again with the new codec.
    return RestartForReconfiguration(std::nullopt);
}

// A pending configuration from SetResolution takes precedence. After that, a missing display or
// safe mode gives a default-constructed configuration. Otherwise the display's values are used,
// with the overrides applied and the rate capped.
Settings::ScreenConfiguration Client::GetCurrentScreenConfiguration(std::uint8_t outputId) const {
    if (const auto next = m_NextConfigurations.find(outputId); next != m_NextConfigurations.end()) {
        return next->second;
    }
    Settings::ScreenConfiguration screen;
    auto display = m_Deps.display.lock();
    if (!display) {
        return screen;
    }
    if (m_Config.displaySafeMode) {
        KLOG_INFO("Client {}: In display safe mode, using empty configuration", m_Id);
        return screen;
    }
    display->GetScreenConfiguration(m_Id, outputId, screen);
    // The override applies only when all three values are nonzero. A width override with a zero
    // height is ignored entirely.
    if (m_Config.overrideWidth != 0 && m_Config.overrideHeight != 0 && m_Config.overrideRefreshRate != 0.0f) {
        screen.width = screen.physicalSize.width = m_Config.overrideWidth;
        screen.height = screen.physicalSize.height = m_Config.overrideHeight;
        screen.rate = m_Config.overrideRefreshRate;
    }
    // The cap also applies to an overridden rate: with an override of 144 and maxRefreshRate 60,
    // the result is 60.
    screen.rate = std::min(screen.rate, m_Config.maxRefreshRate);
    return screen;
}

// When a callback is given, it is called exactly once: with the guard's error when the check
// fails, otherwise with the restart's outcome. The video-mode event is posted before the restart
// begins.
void Client::SetCodec(VideoCodecEnum codec, CodecCallback onDone) {
    if (const auto check = CheckCtrlChan(); check != 0) {
        if (onDone) {
            onDone(codec, check);
        }
        return;
    }
    Post(MakeKestroEvent(KestroDisplayChangingVideoModeEvent{codec}));
    SessionEvent("user_action", "set_codec");
    const auto result = ReconfigureVideoCodec(codec);
    if (onDone) {
        // Negative restart results pass through unchanged, and any non-negative result is reported
        // as 0.
        onDone(codec, result < 0 ? result : 0);
    }
}

// Takes the same path as SetCodec, but posts no events and reports through the return value.
std::int32_t Client::SetVideoCodec(VideoCodecEnum codec) {
    if (const auto check = CheckCtrlChan(); check != 0) {
        return check;
    }
    return ReconfigureVideoCodec(codec);
}

std::int32_t Client::SetAudioOutCodec(AudioCodecEnum codec) {
    if (const auto check = CheckCtrlChan(); check != 0) {
        return check;
    }
    // Kept even when the restart fails: the next registration asks for it.
    m_AudioOutCodec = codec;
    KLOG_INFO("Client {}: reconfigure audio streaming with codec {}", m_Id, static_cast<int>(codec));
    return RestartForReconfiguration(RendererState::ReconfiguringAudioCodec);
}

std::int32_t Client::RestartStreaming(std::int32_t mode) {
    // Only main-screen and secondary roles may restart. Unlike the other setters, this needs a
    // live channel but no authentication result.
    if (!m_Config.role.IsMainScreen() && !m_Config.role.IsSecondary()) {
        return CALL_REJECTED;
    }
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    SessionEvent("user_action", "reco_streaming");
    KLOG_INFO("Client {} : control send restart", m_Id);
    ctrl->RestartStreamer(mode != 0);
    return 0;
}

// ------------------------------------------------------------------ rates

void Client::SetBitrate(std::uint32_t bitrate, BitrateCallback onDone) {
    // The callback is passed on to ApplyBitrate. It is called here only when that call returns a
    // negative result, carrying the requested bitrate.
    if (const auto result = ApplyBitrate(bitrate, onDone); result < 0 && onDone) {
        onDone(bitrate, m_Config.outputId, result);
    }
}

void Client::SetGlobalBitrateRatio(float ratio, BitrateCallback onDone) {
    // A failure is reported with the current total bitrate, because the callback has no field for
    // the ratio.
    if (const auto result = ApplyGlobalBitrateRatio(ratio, onDone); result < 0 && onDone) {
        onDone(m_TotalBitrate, m_Config.outputId, result);
    }
}

std::int32_t Client::SetDynamicBitrate() {
    if (const auto check = CheckCtrlChan(); check != 0) {
        return check;
    }
    // Enabling requires UDP video, but disabling is always allowed.
    if (!m_DynamicBitrate && m_StreamingConfig.video != ChannelType::UDP) {
        return CALL_REJECTED;  // the network analysis needs the UDP video
    }
    m_DynamicBitrate = !m_DynamicBitrate;
    KLOG_INFO("Client {}: Dynamic bitrate {}", m_Id, m_DynamicBitrate ? "enabled" : "disabled");
    // The event is always posted when enabling. When disabling, it is posted unless streaming is
    // already being stopped.
    if (m_DynamicBitrate || m_State != State::StoppingStreaming) {
        Post(MakeKestroEvent(KestroDynamicBitrateStateChangedEvent{m_DynamicBitrate, false}));
    }
    return 0;
}

// Each output's reported rate is stored. When a rate changes, the total is summed in 64 bits and
// clamped: outputs sending 3,000,000,000 and 2,000,000,000 give 5,000,000,000, which is stored as
// 4294967295.
std::int32_t Client::OnCtrlChanV2BitrateChanged(std::uint8_t outputId, std::uint32_t bitrate) {
    if (!m_CtrlChan.lock()) {
        return CHANNEL_INVALID;
    }
    // The streamer reports the rate it now sends; the next computed share is
    // compared with it, so it is not asked for again.
    auto& current = m_OutputBitrates[outputId];
    // A repeated report of the same rate sends no metrics.
    if (current == bitrate) {
        return 0;
    }
    current = bitrate;
    std::uint64_t total = 0;
    for (const auto& [output, rate] : m_OutputBitrates) {
        total += rate;
    }
    const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    if (clamped != m_TotalBitrate) {
        KLOG_INFO("Client {}: total bitrate changed from {} to {}", m_Id, m_TotalBitrate, clamped);
        m_TotalBitrate = clamped;
    }
    SendConfigMetrics("bitrate");
    return 0;
}

std::int32_t Client::OnCtrlChanV2FramerateChanged(float rate) {
    if (!m_CtrlChan.lock()) {
        return CHANNEL_INVALID;
    }
    // NaN, infinity and negative values are rejected, while zero is accepted.
    if (!std::isfinite(rate) || rate < 0.0f) {
        return CALL_REJECTED;  // kept: a rate that is no rate tells nothing
    }
    // Metrics are sent only when the rate actually changes.
    if (rate != m_Framerate) {
        KLOG_INFO("Client {} : control rate changed from {} to {}", m_Id, m_Framerate, rate);
        m_Framerate = rate;
        SendConfigMetrics("control_rate");
    }
    return 0;
}

// ------------------------------------------------------------------ screens

Settings::ScreenConfiguration Client::GetCurrentResolution(std::uint8_t outputId) const {
    const auto found = m_CurrentResolutions.find(outputId);
    // Outputs with no recorded resolution get a default-constructed configuration.
    return found == m_CurrentResolutions.end() ? Settings::ScreenConfiguration{} : found->second;
}

void Client::SetCurrentResolution(std::uint8_t outputId, const Settings::ScreenConfiguration& config) {
    m_CurrentResolutions[outputId] = config;
}

bool Client::IsDisplayManagementDisabled() const { return m_Config.displaySafeMode || !IsDisplayManagementSupported(); }

std::int32_t Client::SetResolution(std::uint8_t outputId, const Settings::ScreenConfiguration& config) {
    if (const auto check = CheckCtrlChan(); check != 0) {
        return check;
    }
    // Covers both safe mode and a display that lacks management support.
    if (IsDisplayManagementDisabled()) {
        return CALL_REJECTED;
    }
    KLOG_INFO("Client {} / Output {}: reconfigure display management to {}x{}@{}", m_Id, outputId, config.width,
              config.height, config.rate);
    // The next display configuration asks for it; the sessions follow the
    // VM's reply with the new size.
    m_NextConfigurations[outputId] = config;
    SessionEvent("user_action", "set_resolution");
    return RestartForReconfiguration(RendererState::ReconfiguringDisplayManagement);
}

std::int32_t Client::SetResolutionAndCodec(std::uint8_t outputId, const Settings::ScreenConfiguration& config,
                                           VideoCodecEnum codec) {
    // A codec change is attempted only when the resolution step did not fail.
    if (const auto result = SetResolution(outputId, config); result < 0) {
        return result;
    }
    // An unchanged codec costs nothing. A different one triggers a second reconfiguration request,
    // which merges into the first while it is still restarting.
    return codec == m_VideoCodec ? 0 : SetVideoCodec(codec);
}

// Reads the display directly, skipping the pending configuration and the overrides. It compares
// width, height and rate with the last recorded resolution, and returns
// CLIENT_CONFIGURATION_ALREADY_APPLIED on a match.
std::int32_t Client::ApplyCurrentScreenConfiguration(std::uint8_t outputId) {
    auto display = m_Deps.display.lock();
    if (!display) {
        return POINTER_NULL;
    }
    Settings::ScreenConfiguration screen;
    display->GetScreenConfiguration(m_Id, outputId, screen);
    // Capped before the comparison, so a display at 144 with a 60 cap matches a recorded rate of
    // 60.
    screen.rate = std::min(screen.rate, m_Config.maxRefreshRate);
    const auto current = m_CurrentResolutions.find(outputId);
    if (current != m_CurrentResolutions.end() && current->second.width == screen.width &&
        current->second.height == screen.height && current->second.rate == screen.rate) {
        return CLIENT_CONFIGURATION_ALREADY_APPLIED;
    }
    return SetResolution(outputId, screen);
}

std::optional<std::uint64_t> Client::GetOutputScreenId(std::uint8_t outputId) const {
    auto display = m_Deps.display.lock();
    // Without a display, no screen id is available.
    return display ? display->GetScreenID(m_Id, outputId) : std::nullopt;
}

Settings::ScreenConfiguration Client::GetOutputScreenConfiguration(std::uint8_t outputId) const {
    // Includes any pending configuration, so it may differ from what the display currently
    // reports.
    return GetCurrentScreenConfiguration(outputId);
}

void Client::StopVideoStream(std::uint8_t outputId) {
    // The bookkeeping is cleared for every output, including the main one; only the stream manager
    // stop is limited to other outputs.
    m_OutputStreams.erase(outputId);
    m_PendingAdditionalStreams.erase(outputId);
    m_RenderingOutputs.erase(outputId);
    if (outputId == m_Config.outputId) {
        return;  // the main output's video lives as long as the session
    }
    if (auto manager = GetStreamManager(StreamType::VIDEO, outputId)) {
        manager->Stop();
    }
}

// ------------------------------------------------------------------ video

std::int32_t Client::RequestIFrame(std::uint8_t outputId) {
    auto* video = ControlOf<VideoStreamControl>(StreamType::VIDEO, outputId);
    // Gives CHANNEL_INVALID when this output has no video stream control.
    return video ? video->RequestIFrame() : CHANNEL_INVALID;
}

void Client::OnRendererAvailable(const std::shared_ptr<VideoRenderer>& renderer, std::uint8_t outputId) {
    KLOG_INFO("Client {} / Output {} : renderer available", m_Id, outputId);
    // Every output shares the one renderer, decoder, painter and format selection held in
    // m_VideoPipeline. Errors are only logged, and the pipeline is started only after a successful
    // init.
    if (!m_VideoStreams.HasPipeline(outputId)) {
        KLOG_ERROR("Video pipeline {} not found", outputId);
        return;
    }
    const VideoPipelineSelection selection{m_VideoPipeline.renderer, m_VideoPipeline.decoder, m_VideoPipeline.painter};
    const DecodingOptions format{m_VideoPipeline.codec, m_VideoPipeline.chroma, m_VideoPipeline.mode};
    const std::int32_t result = m_VideoStreams.Init(outputId, selection, format, renderer);
    if (result < 0) {
        KLOG_ERROR("Client {} / Output {} : video pipeline init failed with {}({})", m_Id, outputId,
                   KestroErrorToStr(result), result);
        return;
    }
    m_VideoStreams.Start(outputId);
}

// Unlike OnRendererAvailable, this returns Start's result to the caller.
std::int32_t Client::StartVideoPipeline(std::uint8_t outputId) { return m_VideoStreams.Start(outputId); }

void Client::OnVideoRenderingStarted(std::uint8_t outputId) {
    // Outputs recorded here are the ones IsVideoReady checks.
    m_RenderingOutputs.insert(outputId);
    ConnectionStep("video_started");
}

// True only when at least one video output exists and every one of them has reported rendering; no
// outputs means false.
bool Client::IsVideoReady() const {
    const auto outputs = VideoOutputs();
    if (outputs.empty()) {
        return false;
    }
    for (const auto output : outputs) {
        if (!m_RenderingOutputs.contains(output)) {
            return false;
        }
    }
    return true;
}

void Client::OnVideoFormatChanged(std::uint64_t width, std::uint64_t height, VideoCodecEnum codec) {
    KLOG_INFO("Client {} : video format changed to {}x{} ({})", m_Id, width, height, static_cast<int>(codec));
    // The codec the stream reports replaces the requested one, and SetResolutionAndCodec compares
    // against it. Width and height are only logged.
    m_VideoCodec = codec;
    SendConfigMetrics("stream_change");
}


}  // namespace QOZ
