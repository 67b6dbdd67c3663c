// The global state the overlay's page asks for when it loads.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "settings/settings.h"

namespace QOZ {

namespace {

// Casts the fields to int32 in the order decoder, renderer, painter, codec, chroma, mode, so the
// page gets plain numbers.
PipelineSix ToSix(const VideoPipeline& p) {
    return {static_cast<int32_t>(p.decoder), static_cast<int32_t>(p.renderer), static_cast<int32_t>(p.painter),
            static_cast<int32_t>(p.codec),   static_cast<int32_t>(p.chroma),   static_cast<int32_t>(p.mode)};
}

}  // namespace

// With no client, completes with CLIENT_NOT_INITIALIZED and reports nothing; otherwise it sends
// the whole state to observers and then completes with 0.
void App::HandleEvent(const KestroAppFetchStateEvent& event) {
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    bool savedFit = true;
    bool automaticMultiscreen = false;
    MicrophoneConfiguration microphone;
    {
        // The settings object is used only inside this block; fit to screen defaults to true and
        // automatic multiscreen to false when they are not stored.
        Settings settings;
        savedFit = settings.getFitToScreen(true);
        automaticMultiscreen = settings.getAutomaticMultiscreen(false);
        microphone = settings.getMicrophoneConfiguration();
    }
    GlobalState state;
    state.fullscreen = windowManager->IsWindowFullscreen(primaryWindowId);
    // Both mouse values are atomics, read once each here.
    state.mouseMode = userMouseMode.load();
    state.mouseControl = mouseControl.load();
    state.userUuid = options->user_uuid;
    state.sessionId = options->session_id;
    state.sessionStartDate = sessionStartDate;
    state.sessionEndDate = sessionEndDate;
    state.fairUseTotal = options->fair_use_total;
    state.fairUseUsage = options->fair_use_usage;
    state.fairUseThreshold = options->fair_use_threshold;
    state.fairUseRenewalDate = options->fair_use_renewal_date;
    state.userBitrate = m_PrimaryClient->GetTotalBitrate();
    // The reported bitrate is the same value as the user's total bitrate.
    state.bitrate = state.userBitrate;
    state.userCodec = m_PrimaryClient->GetUserVideoCodec();
    state.codec = m_PrimaryClient->GetVideoCodec();
    state.bitrateRatio = bitrateRatio;
    // 4:4:4 chroma is reported only when the options do not disable it and the renderer supports
    // it.
    state.supportsVideoChroma444 = !options->disable_444 && SupportsVideoChroma(VideoChroma::VC444);
    state.automaticFramerate = automaticFramerate;
    state.automaticMultiscreen = automaticMultiscreen;
    state.gamepadCompatibilityMode = gamepadCompatibilityMode;
    state.gamepadToMouse = gamepadToMouse && gamepadToMouse->IsEnabled();
    state.fitToScreen = savedFit;
    state.displaySafeMode = options->display_safe_mode;
    state.networkState = m_PrimaryClient->GetNetworkState();
    state.dynamicBitrateEnabled = m_PrimaryClient->IsDynamicBitrateEnabled();
    state.audioOutCodec = m_PrimaryClient->GetAudioOutCodec();
    state.streamingProfile = m_PrimaryClient->GetStreamingProfile();
    state.powerSource = platform->GetPowerSource();
    state.vmIp = options->ip;
    state.vmPort = options->port;
    state.vmToken = options->token;
    // The page's USB connect needs a token: the VM's when there is no
    // separate one.
    state.usbToken = options->usb_token.Reveal().empty() ? options->token : options->usb_token;
    state.environment = options->vm_env;
    state.miraboleUrl = options->mirabole_url;
    state.messagingUrl = options->messaging_url;
    state.vmProvider = static_cast<int32_t>(options->vm_provider);
    state.vmSessionId = options->vm_session_id;
    state.pipelineInput = ToSix(VideoPipeline{options->renderer_type, options->decoder_type, options->painter_type,
                                              options->video_codec, options->video_chroma, options->decoding_mode});
    state.pipelineOutput = ToSix(selectedPipeline);
    state.fallbackSoftwareDecoding =
        options->decoding_mode != DecodingMode::Software && selectedPipeline.mode == DecodingMode::Software;
    state.boxPing = boxLatencyMs;
    state.vmPing = serverLatencyMs;
    state.useMicrophone = options->use_mic;
    state.enableMicrophone = microphone.enabled;
    state.followDefaultMicrophone = microphone.followDefault;
    state.clipboardSync = clipboardSync;
    state.maxScreenCount = options->max_screen_count;
    // Capabilities and topology are computed again on each fetch.
    state.capabilities = ComputeCapabilities();
    state.topology = GetTopology();
    NotifyStateFetched(state);
    event.completion.Complete(0);
}

}  // namespace QOZ
