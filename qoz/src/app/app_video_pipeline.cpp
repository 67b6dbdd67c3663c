// Video pipeline selection and the codec, chroma, bitrate, bitrate-ratio and
// automatic-frame-rate commands.
#include <array>

#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "state_monitor/state_monitor.h"

namespace QOZ {

namespace {

// Renderer state reported while the pipeline is rebuilt (no time-out).
constexpr RendererState kReconfiguringPipelineState = static_cast<RendererState>(49);

// Looks a name up by the enum's integer value; negative or too-large values give the fallback
// text, so with four chroma names value 4 yields an empty string. Each list below must follow its
// enum's declaration order, since position is the only link. Renderer and painter fall back to
// "undefined", the others to an empty string.
template <std::size_t N>
std::string NameOf(const std::array<const char*, N>& names, int32_t value, const char* outside) {
    return value >= 0 && value < static_cast<int32_t>(N) ? names[static_cast<std::size_t>(value)] : outside;
}

std::string RendererName(RendererType type) {
    static constexpr std::array<const char*, 8> kNames = {"undefined", "default", "AvFoundation", "OpenGL",
                                                          "VaX11",     "Drm",     "D3D11",        "MediaCodec"};
    return NameOf(kNames, static_cast<int32_t>(type), "undefined");
}

std::string DecoderName(DecoderType type) {
    static constexpr std::array<const char*, 9> kNames = {
        "Undefined", "Default", "MediaCodec", "MediaCodecUntunneled", "Mpp", "Vaapi", "AvFoundation", "Dxva2",
        "FFmpeg"};
    return NameOf(kNames, static_cast<int32_t>(type), "");
}

std::string PainterName(PainterType type) {
    static constexpr std::array<const char*, 16> kNames = {
        "undefined",  "default", "DirectX", "DXVA2", "Metal", "MetalSoft", "MetalFFmpeg", "AvFoundation",
        "MediaCodec", "OpenGL",  "OpenGLES", "GLX",  "VaX11", "VaEGL",     "Drm",         "AvDrmEGL"};
    return NameOf(kNames, static_cast<int32_t>(type), "undefined");
}

std::string CodecName(VideoCodecEnum codec) {
    static constexpr std::array<const char*, 5> kNames = {"Undefined", "Default", "H264", "H265", "AV1"};
    return NameOf(kNames, static_cast<int32_t>(codec), "");
}

std::string ChromaName(VideoChroma chroma) {
    static constexpr std::array<const char*, 4> kNames = {"Undefined", "Default", "VC420", "VC444"};
    return NameOf(kNames, static_cast<int32_t>(chroma), "");
}

std::string ModeName(DecodingMode mode) {
    static constexpr std::array<const char*, 11> kNames = {"Undefined", "Default",    "Software", "CUDA",
                                                           "DXVA2",     "AvFoundation", "MediaCodec", "Vaapi",
                                                           "Mpp",       "VDPAU",      "Raspi"};
    return NameOf(kNames, static_cast<int32_t>(mode), "");
}

// Builds the object sent as both "wanted" and "selected" in the pipeline metric, one name per
// field.
nlohmann::json PipelineJson(const VideoPipeline& p) {
    return {{"decoder", DecoderName(p.decoder)}, {"renderer", RendererName(p.renderer)},
            {"painter", PainterName(p.painter)}, {"chroma", ChromaName(p.chroma)},
            {"codec", CodecName(p.codec)},       {"mode", ModeName(p.mode)}};
}

std::string PipelineText(const VideoPipeline& p) {
    return fmt::format("decoder = {}, renderer = {}, painter = {}, codec = {}, chroma = {}, mode = {}",
                       DecoderName(p.decoder), RendererName(p.renderer), PainterName(p.painter), CodecName(p.codec),
                       ChromaName(p.chroma), ModeName(p.mode));
}

}  // namespace

// Returns the first catalog entry that matches the request and passes its tests, so catalog order
// decides between several fits. Renderer, decoder and painter come from the entry; codec, chroma
// and mode are copied from the request unchanged. The full available list is logged on every call,
// silent chroma probes included.
std::optional<VideoPipeline> App::SelectVideoPipeline(const VideoPipeline& request, bool logIfNone) {
    auto& catalog = factory->PipelineCatalog();
    const auto available = catalog.GetAvailablePipelines();
    KLOG_INFO("List available pipelines:");
    for (const auto& entry : available) {
        KLOG_INFO("Renderer = {}, Decoder = {}, Painter = {}", RendererName(entry.renderer),
                  DecoderName(entry.decoder), PainterName(entry.painter));
    }
    const auto decoderTests = catalog.GetDecoderTests();
    const auto painterTests = catalog.GetPainterTests();
    for (const auto& entry : available) {
        // A Default field is a wildcard: a request with renderer OpenGL and everything else
        // Default keeps only OpenGL entries, with any decoder and painter.
        if ((request.decoder != DecoderType::Default && entry.decoder != request.decoder) ||
            (request.renderer != RendererType::Default && entry.renderer != request.renderer) ||
            (request.painter != PainterType::Default && entry.painter != request.painter)) {
            continue;
        }
        // A decoder test is required: an entry whose decoder has no test, or an empty one, is
        // skipped. A negative result means it cannot handle the request's codec, chroma and mode.
        const auto decoderTest = decoderTests.find(entry.decoder);
        if (decoderTest == decoderTests.end() || !decoderTest->second) {
            KLOG_INFO("{} not found", DecoderName(entry.decoder));
            continue;
        }
        if (decoderTest->second(request.codec, request.chroma, request.mode) < 0) {
            KLOG_INFO("{} is not able to decode with : codec = {}, chroma = {}, mode = {}", DecoderName(entry.decoder),
                      CodecName(request.codec), ChromaName(request.chroma), ModeName(request.mode));
            continue;
        }
        // A painter test is optional by contrast: with none registered the entry is accepted, and
        // only a negative result rejects it.
        const auto painterTest = painterTests.find(entry.painter);
        if (painterTest != painterTests.end() && painterTest->second &&
            painterTest->second(request.codec, request.chroma, request.mode) < 0) {
            KLOG_INFO("{} is not able to paint with : codec = {}, chroma = {}, mode = {}", PainterName(entry.painter),
                      CodecName(request.codec), ChromaName(request.chroma), ModeName(request.mode));
            continue;
        }
        return VideoPipeline{entry.renderer, entry.decoder, entry.painter, request.codec, request.chroma,
                             request.mode};
    }
    if (logIfNone) {
        KLOG_INFO("No pipeline found with : {}", PipelineText(request));
    }
    return std::nullopt;
}

// Commits a found pipeline to selectedPipeline and refreshes the metric and debug labels; with no
// match nothing changes and false is returned. Since mode is copied from the request, the
// software-fallback notice fires when the request asks for Software while options->decoding_mode
// does not. An FFmpeg decoder is labelled with its mode, as in "FFmpeg - Software".
bool App::UpdateVideoPipeline(const VideoPipeline& request) {
    const auto found = SelectVideoPipeline(request, true);
    if (!found) {
        KLOG_ERROR("Failed to update video pipeline");
        return false;
    }
    KLOG_INFO("Pipeline found with :\n<input>\n{}\n<output>\n{}\n", PipelineText(request), PipelineText(*found));
    selectedPipeline = *found;
    if (options->decoding_mode != DecodingMode::Software && selectedPipeline.mode == DecodingMode::Software) {
        NotifyVideoFallbackSoftware();
    }
    SendPipelineMetric();
    debugInfo.decoderType = selectedPipeline.decoder == DecoderType::FFmpeg
                                ? "FFmpeg - " + ModeName(selectedPipeline.mode)
                                : DecoderName(selectedPipeline.decoder);
    debugInfo.painterType = PainterName(selectedPipeline.painter);
    return true;
}

// "wanted" is built from the options, not from wantedPipeline. Under the proxy's mutex its
// metadata is copied, or a fresh object used if it is not a JSON object, so the proxy's own
// metadata stays unchanged. The pipeline goes in as a serialised string, not a nested object.
void App::SendPipelineMetric() {
    const VideoPipeline wanted{options->renderer_type, options->decoder_type, options->painter_type,
                               options->video_codec,   options->video_chroma, options->decoding_mode};
    const nlohmann::json pipeline = {{"wanted", PipelineJson(wanted)}, {"selected", PipelineJson(selectedPipeline)}};
    nlohmann::json values = {{"type", "renderer_settings"}, {"event", "video"}};
    if (eventSenderProxy) {
        std::lock_guard lock(eventSenderProxy->mutex);
        nlohmann::json metadata = eventSenderProxy->metadata.is_object() ? eventSenderProxy->metadata
                                                                           : nlohmann::json::object();
        metadata["video-pipeline"] = pipeline.dump();
        values["metadata"] = metadata;
    } else {
        values["metadata"] = {{"video-pipeline", pipeline.dump()}};
    }
    SendRendererMetric("event", std::move(values));
}

// Probes wantedPipeline with the given chroma and no failure log; selectedPipeline is left
// untouched.
bool App::SupportsVideoChroma(VideoChroma chroma) {
    KLOG_INFO("Test if {} is supported with chosen pipeline", ChromaName(chroma));
    VideoPipeline request = wantedPipeline;
    request.chroma = chroma;
    return SelectVideoPipeline(request, false).has_value();
}

// A failed selection returns VIDEO_PIPELINE_UPDATE_FAILED before any renderer is torn down. Then
// every window's engine and composition manager are replaced; the first window whose renderer
// cannot be created ends the app and stops the loop. Only once all renderers exist is the client
// given the pipeline and streaming restarted. Returns 0 on success.
int32_t App::ReconfigureVideoPipeline(const VideoPipeline& request) {
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client, cannot reconfigure video pipeline");
        return CLIENT_NOT_INITIALIZED;
    }
    if (!UpdateVideoPipeline(request)) {
        KLOG_ERROR("Failed to update video pipeline");
        return VIDEO_PIPELINE_UPDATE_FAILED;
    }
    if (stateMonitor) {
        stateMonitor->onStateChanged(kReconfiguringPipelineState);
    }
    for (const int32_t windowId : windowManager->GetWindowIds()) {
        if (const auto it = renderingEngines.find(windowId); it != renderingEngines.end()) {
            it->second->Stop();
            renderingEngines.erase(it);
        }
        compositionManagers.erase(windowId);
        if (!CreateRenderer(windowId)) {
            KLOG_ERROR("Failed to create renderer for window {}", windowId);
            OnKestroQuit(VIDEO_RENDERER_CREATION_FAILED, QuitReason::RenderingNotSupported);
            return VIDEO_RENDERER_CREATION_FAILED;
        }
    }
    // Overlay setup touches only the primary window. StartOverlay still runs after InitRendering
    // reports an error, as long as an overlay exists; with no primary engine both steps are
    // skipped.
    if (const auto primary = renderingEngines.find(primaryWindowId); primary != renderingEngines.end()) {
        KLOG_INFO("Init overlay rendering");
        const int32_t result = overlay ? overlay->InitRendering(primary->second->GetRenderer()) : POINTER_NULL;
        if (result < 0) {
            KLOG_ERROR("failed to InitOverlayRendering ({})", result);
        }
        if (overlay) {
            if (const int32_t started = StartOverlay(primaryWindowId); started < 0) {
                KLOG_ERROR("failed to StartOverlay ({})", started);
            }
        }
    }
    m_PrimaryClient->SetVideoPipeline(selectedPipeline);
    m_PrimaryClient->RestartStreaming(1);
    return 0;
}

// The pipeline is rebuilt only when the new codec forces a different renderer, decoder, painter,
// chroma or mode; the codec itself is not compared. When no pipeline fits the new codec, changes
// is false and the codec-only path is taken. A failed rebuild completes with 1, not with the error
// code.
void App::HandleEvent(const KestroAppSetCodecEvent& event) {
    KLOG_INFO("Set codec {} requested (API call)", CodecName(event.codec));
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to set codec");
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    VideoPipeline request = wantedPipeline;
    request.codec = event.codec;
    const auto found = SelectVideoPipeline(request, true);
    const bool changes = found && (found->renderer != selectedPipeline.renderer ||
                                   found->decoder != selectedPipeline.decoder ||
                                   found->painter != selectedPipeline.painter ||
                                   found->chroma != selectedPipeline.chroma || found->mode != selectedPipeline.mode);
    if (changes) {
        KLOG_INFO("Pipeline needs to change to update codec to {}", CodecName(event.codec));
        if (ReconfigureVideoPipeline(request) != 0) {
            KLOG_ERROR("Failed to reconfigure video pipeline for codec {}", CodecName(event.codec));
            event.completion.Complete(1);
            return;
        }
        event.completion.Complete(0);
        return;
    }
    KLOG_INFO("Pipeline won't change, only update codec");
    // Without userRequest nothing is sent to the client. The callback holds the loop only weakly,
    // so a result arriving after windowManager is gone is dropped; clientId is captured now, not
    // when the client answers.
    if (event.userRequest) {
        NotifyUserSetCodec(event.codec);
        // The client answers on its own thread: the result comes back to
        // the main thread as an event.
        const std::weak_ptr<EventLoopAbstract> loop = windowManager;
        const int32_t clientId = m_PrimaryClient->GetId();
        m_PrimaryClient->SetCodec(event.codec, [loop, clientId](VideoCodecEnum codec, int32_t result) {
            if (const auto target = loop.lock()) {
                target->PostEvent(MakeKestroEvent(KestroUserCodecAppliedEvent{clientId, codec, result}));
            }
        });
    }
    // Done, whether or not a codec change was asked of the client.
    event.completion.Complete(0);
}

// Undefined is refused with 1, and the current chroma succeeds with no work. Any other value
// rebuilds every window's renderer from wantedPipeline with the new chroma, so decoder or painter
// may change too.
void App::HandleEvent(const KestroAppSetVideoChromaEvent& event) {
    KLOG_INFO("Set chroma {} requested (API call)", ChromaName(event.chroma));
    if (event.chroma == VideoChroma::Undefined) {
        KLOG_ERROR("Invalid chroma {}", ChromaName(event.chroma));
        event.completion.Complete(1);
        return;
    }
    if (event.chroma == selectedPipeline.chroma) {
        KLOG_INFO("Chroma already set to {}", ChromaName(event.chroma));
        event.completion.Complete(0);
        return;
    }
    VideoPipeline request = wantedPipeline;
    request.chroma = event.chroma;
    if (ReconfigureVideoPipeline(request) != 0) {
        KLOG_ERROR("Failed to reconfigure video pipeline for chroma {}", ChromaName(event.chroma));
        event.completion.Complete(1);
        return;
    }
    event.completion.Complete(0);
}

// Builds the client's completion callback, which posts a KestroUserBitrateAppliedEvent to the main
// loop. The client id is read now, -1 without a primary client. With heldBitrate set the event
// carries that value instead of the one the client reports; with nullopt the client's value passes
// through.
ClientPort::BitrateCallback App::BitrateAppliedPoster(std::optional<uint32_t> heldBitrate) {
    const std::weak_ptr<EventLoopAbstract> loop = windowManager;
    const int32_t clientId = m_PrimaryClient ? m_PrimaryClient->GetId() : -1;
    return [loop, clientId, heldBitrate](uint32_t bitrate, uint8_t flag, int32_t result) {
        if (const auto target = loop.lock()) {
            target->PostEvent(MakeKestroEvent(
                KestroUserBitrateAppliedEvent{clientId, heldBitrate.value_or(bitrate), flag, result}));
        }
    };
}

// Values above kMaxBitrate are clamped, and the clamped value is what the applied event reports.
// Callers must ensure m_PrimaryClient exists, as the bitrate handler does.
void App::SetBitrateForMultiscreen(uint32_t bitrate) {
    if (bitrate > kMaxBitrate) {
        KLOG_INFO("Trying to set a bitrate > {} : {}", kMaxBitrate, bitrate);
        bitrate = kMaxBitrate;
    }
    KLOG_INFO("Set bitrate {} (ratio {}) for multiscreen on primary client {}", bitrate, bitrateRatio,
              m_PrimaryClient->GetId());
    m_PrimaryClient->SetBitrate(bitrate, BitrateAppliedPoster(bitrate));
}

void App::UpdateBitrateRatioForMultiscreen() {
    if (m_PrimaryClient) {
        m_PrimaryClient->SetGlobalBitrateRatio(bitrateRatio, BitrateAppliedPoster(std::nullopt));
    }
}

// Completes with 0 once the request is handed to the client; the client's actual result arrives
// later as the applied event from BitrateAppliedPoster.
void App::HandleEvent(const KestroAppSetBitrateEvent& event) {
    KLOG_INFO("Set bitrate {} requested (API call)", event.bitrate);
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to set bitrate");
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    NotifyUserSetBitrate(event.bitrate);
    SetBitrateForMultiscreen(event.bitrate);
    SendRendererMetric("event", {{"type", "user_action"}, {"event", "set_user_bitrate"}, {"bitrate", event.bitrate}});
    event.completion.Complete(0);
}

// The ratio is stored before UpdateBitrateRatioForMultiscreen reads it, then persisted through a
// local Settings instance kept in its own scope.
void App::HandleEvent(const KestroAppSetBitrateRatioEvent& event) {
    KLOG_INFO("Set bitrate ratio {} requested (API call)", event.ratio);
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to set bitrate ratio");
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    bitrateRatio = event.ratio;
    UpdateBitrateRatioForMultiscreen();
    NotifyBitrateRatioChanged(event.ratio);
    {
        Settings settings;
        settings.setBitrateRatio(event.ratio);
    }
    event.completion.Complete(0);
}

// The flag gates both framerate-lowering handlers, decoder too slow and queue full; observers hear
// only of real changes, and the call always completes with 0.
void App::HandleEvent(const KestroAppSetAutomaticFramerateEvent& event) {
    KLOG_INFO("Set automatic framerate {} requested (API call)", event.enabled);
    if (event.enabled == automaticFramerate) {
        KLOG_INFO("Automatic framerate already set to {}", event.enabled);
    } else {
        automaticFramerate = event.enabled;
        NotifyAutomaticFramerateSettingChanged(event.enabled);
    }
    event.completion.Complete(0);
}

}  // namespace QOZ
