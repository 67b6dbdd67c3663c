// The video streams' life as the windows see it.
#include "app/app.h"
#include "edid/composition_manager.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "overlay/overlay.h"
#include "state_monitor/state_monitor.h"

namespace QOZ {

// Only the primary client's events are handled. The painter key packs the client id into the high
// byte and the output id into the low byte: client 2, output 1 gives (2 << 8) | 1 = 513. A window
// without a composition manager gets no painter and no log.
void App::HandleEvent(const KestroVideoChannelStartedEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Video channel started on client {} not found", event.clientId);
        return;
    }
    KLOG_INFO("Client {} / Output {} : video stream started", event.clientId, static_cast<int>(event.outputId));
    DumpClientWindowTopology();
    const int32_t window = FindWindowOfOutput(event.clientId, event.outputId);
    const auto manager = compositionManagers.find(window);
    if (manager != compositionManagers.end() && manager->second) {
        manager->second->RegisterPainter(static_cast<uint16_t>((event.clientId << 8) | event.outputId),
                                         m_PrimaryClient->GetVideoPipeline(event.outputId));
    }
}

// Runs with no primary-client check. Video is marked unavailable first, then the painter is
// removed under the same packed key it was registered with.
void App::HandleEvent(const KestroVideoChannelStoppedEvent& event) {
    const int32_t window = FindWindowOfOutput(event.clientId, event.outputId);
    NotifyVideoAvailable(window, false);
    const auto manager = compositionManagers.find(window);
    if (manager != compositionManagers.end() && manager->second) {
        KLOG_INFO("Unregistering associated painter for client {} output {} on window {}", event.clientId,
                  static_cast<int>(event.outputId), window);
        manager->second->UnregisterPainter(static_cast<uint16_t>((event.clientId << 8) | event.outputId));
    }
}

// Forwarded without checking which client the event names; with no primary client it is dropped.
void App::HandleEvent(const KestroVideoChannelNotifyEvent& event) {
    if (m_PrimaryClient) {
        m_PrimaryClient->OnVideoChannelNotification(event.notification, event.outputId);
    }
}

// Codec is reported on the output's window, chroma comes from selectedPipeline rather than from
// the event, and availability is reported on primaryWindowId whatever window the output maps to.
void App::HandleEvent(const KestroVideoChannelFormatChangedEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    const auto codec = static_cast<VideoCodecEnum>(event.codec);
    const int32_t window = FindWindowOfOutput(event.clientId, event.outputId);
    NotifyCodecChanged(window, codec);
    NotifyVideoChromaChanged(selectedPipeline.chroma);
    NotifyVideoAvailable(primaryWindowId, true);
    m_PrimaryClient->OnVideoFormatChanged(event.width, event.height, codec);
    const auto manager = compositionManagers.find(window);
    if (manager != compositionManagers.end() && manager->second) {
        const auto streamId = static_cast<uint16_t>((event.clientId << 8) | event.outputId);
        // Registers a painter when this manager does not know the stream yet; a stream it already
        // knows keeps its painter.
        if (!manager->second->HasStream(streamId)) {
            manager->second->RegisterPainter(streamId, m_PrimaryClient->GetVideoPipeline(event.outputId));
        }
        StreamInfos infos;
        // A failure returns at once, so the cursor request and the aspect-ratio update below are
        // skipped for this event.
        if (manager->second->GetStreamInfos(streamId, infos) < 0) {
            KLOG_ERROR("Failed to get stream infos");
            return;
        }
        infos.config.width = event.width;
        infos.config.height = event.height;
        manager->second->SetStreamInfos(streamId, infos.config);
        if (window == primaryWindowId) {
            debugInfo.resolutionWidth = event.width;
            debugInfo.resolutionHeight = event.height;
            NotifyDebugInfo(debugInfo);
        }
    }
    m_PrimaryClient->AskForNewCursor();
    // Only clients allowed video resize the window; a zero height skips the division. 1920 × 1080
    // gives a ratio of about 1.778.
    if (m_PrimaryClient->GetRole().HasPermissions(Permission::kVideo) && event.height != 0) {
        const float ratio = static_cast<float>(event.width) / static_cast<float>(event.height);
        KLOG_INFO("Aspect ratio changed : {}", ratio);
        windowManager->SetAspectRatio(window, ratio);
    }
}

// A window id of -1 is rejected. The old engine is stopped before it is erased, and the window's
// composition manager is discarded with it, so painters registered there are lost.
void App::HandleEvent(const KestroVideoRendererRequireRecreateEvent& event) {
    if (event.windowId == -1) {
        KLOG_FATAL("invalid window id for KestroVideoRendererRequireRecreateEvent");
        return;
    }
    if (const auto it = renderingEngines.find(event.windowId); it != renderingEngines.end()) {
        it->second->Stop();
        renderingEngines.erase(it);
    }
    compositionManagers.erase(event.windowId);
    if (!CreateRenderer(event.windowId)) {
        OnKestroQuit(VIDEO_RENDERER_CREATION_FAILED, QuitReason::RenderingNotSupported);
        return;
    }
    // Without a primary client the new renderer stays, but streaming is not restarted and no
    // overlay is set up.
    if (!m_PrimaryClient) {
        return;
    }
    m_PrimaryClient->RestartStreaming(1);
    KLOG_INFO("Init overlay rendering");
    // operator[] would insert an empty entry if CreateRenderer had stored no engine for this
    // window. A null overlay yields POINTER_NULL, which is logged and also skips StartOverlay.
    const int32_t result =
        overlay ? overlay->InitRendering(renderingEngines[event.windowId]->GetRenderer()) : POINTER_NULL;
    if (result < 0) {
        KLOG_ERROR("failed to InitOverlayRendering ({})", result);
        return;
    }
    if (const int32_t started = StartOverlay(event.windowId); started < 0) {
        KLOG_ERROR("failed to StartOverlay ({})", started);
    }
}

// Only the primary window feeds debugInfo.
void App::HandleEvent(const KestroVideoRendererStatsEvent& event) {
    if (event.windowId != primaryWindowId) {
        return;
    }
    debugInfo.rendererDuration = event.duration;
    debugInfo.rendererFps = event.fps;
    NotifyDebugInfo(debugInfo);
}

// Fatal errors on other windows are ignored and do not end the app.
void App::HandleEvent(const KestroVideoRendererFatalErrorEvent& event) {
    // The main window's renderer is fatal, whatever id the window has.
    if (event.windowId == primaryWindowId) {
        OnKestroQuit(VIDEO_RENDERER_FATAL_ERROR, QuitReason::RendererFatalError);
    }
}

// Only for the primary client; a failed request is logged with its error text and not retried.
void App::HandleEvent(const KestroVideoDecoderRequiresIFrameEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Client {} not found to handle I-Frame request", event.clientId);
        return;
    }
    if (const int32_t result = m_PrimaryClient->RequestIFrame(event.outputId); result < 0) {
        KLOG_WARN("RequestIFrame failed with ret {}({}) for output {}", result, KestroErrorToStr(result),
                  static_cast<int>(event.outputId));
    }
}

// value becomes the decoder duration and count its fps, with no client or window filter.
void App::HandleEvent(const KestroVideoDecoderStatsEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    debugInfo.decoderDuration = event.value;
    debugInfo.decoderFps = event.count;
    NotifyDebugInfo(debugInfo);
}

// Both decoder failures end the session alike: keyboard state is flushed, then the client stops
// with its own error code.
void App::HandleEvent(const KestroVideoDecoderFatalErrorEvent&) {
    if (m_PrimaryClient) {
        FlushKeyboard();
        m_PrimaryClient->Stop(VIDEO_DECODER_FATAL_ERROR);
    }
}

void App::HandleEvent(const KestroVideoDecoderInitFailedEvent&) {
    if (m_PrimaryClient) {
        FlushKeyboard();
        m_PrimaryClient->Stop(VIDEO_DECODER_INIT_FAILED);
    }
}

// Observers always hear of the rejection first. A streamer rejection only sets
// h264ResolutionLimitReached, and only for H264; only client-decoder rejections lead to a
// fallback. A non-zero raw codec means the codec was refused, a zero one that the size was.
void App::HandleEvent(const KestroVideoConfigurationNotSupportedEvent& event) {
    const auto source = static_cast<KestroSource>(event.source);
    const auto codec = static_cast<VideoCodecEnum>(event.codec);
    NotifyVideoConfigurationNotSupported(source, codec, event.width, event.height, event.clientId, event.outputId);
    if (source == KestroSource::Streamer) {
        if (codec == VideoCodecEnum::H264) {
            h264ResolutionLimitReached = true;
        }
        return;
    }
    if (source != KestroSource::ClientDecoder) {
        return;
    }
    if (event.codec != 0) {
        OnVideoDecoderCodecNotSupported(codec, event.clientId, event.outputId);
    } else {
        OnVideoDecoderResolutionNotSupported(event.width, event.height, event.clientId, event.outputId,
                                             VideoCodecEnum::Undefined);
    }
}

// Drops the refused codec and tries the first one left in the container's iteration order; none
// left stops the client. If that codec is H264 and the streamer already hit its H264 limit, the
// resolution fallback runs with size 0 × 0, which never equals 1920 × 1080, so with renderer
// fallback allowed it requests H264 at 1920 × 1080 instead of calling SetVideoCodec.
void App::OnVideoDecoderCodecNotSupported(VideoCodecEnum codec, int32_t clientId, uint8_t outputId) {
    if (!m_PrimaryClient) {
        return;
    }
    KLOG_WARN("Video codec {} not supported", static_cast<int32_t>(codec));
    videoCodecCandidates.erase(codec);
    if (videoCodecCandidates.empty()) {
        KLOG_ERROR("No video codec supported, stopping...");
        FlushKeyboard();
        m_PrimaryClient->Stop(VIDEO_DECODER_CODEC_NOT_SUPPORTED);
        return;
    }
    const VideoCodecEnum next = *videoCodecCandidates.begin();
    KLOG_WARN("Trying next video codec {}", static_cast<int32_t>(next));
    if (next == VideoCodecEnum::H264 && h264ResolutionLimitReached) {
        KLOG_WARN("max h264 resolution reached, fallback to safe resolution");
        OnVideoDecoderResolutionNotSupported(0, 0, clientId, outputId, VideoCodecEnum::H264);
        return;
    }
    if (m_PrimaryClient->SetVideoCodec(next) < 0) {
        FlushKeyboard();
        m_PrimaryClient->Stop(VIDEO_DECODER_CODEC_NOT_SUPPORTED);
    }
}

// Requests 1920 × 1080 at 60 Hz for the output, or stops the client when the renderer has no
// resolution fallback or the refused size already is 1920 × 1080: 3840 × 2160 refused leads to
// 1920 × 1080; 1920 × 1080 refused then stops. An Undefined codec keeps the current one.
void App::OnVideoDecoderResolutionNotSupported(uint64_t width, uint64_t height, int32_t clientId, uint8_t outputId,
                                               VideoCodecEnum codec) {
    if (!m_PrimaryClient) {
        return;
    }
    if (m_PrimaryClient->GetId() != clientId) {
        KLOG_ERROR("Client {} not found to handle unsupported resolution", clientId);
        return;
    }
    constexpr uint64_t kSafeWidth = 1920;
    constexpr uint64_t kSafeHeight = 1080;
    if (!rendererCapabilities->resolutionFallback || (width == kSafeWidth && height == kSafeHeight)) {
        FlushKeyboard();
        m_PrimaryClient->Stop(VIDEO_DECODER_RESOLUTION_NOT_SUPPORTED);
        return;
    }
    Settings::ScreenConfiguration safe;
    safe.width = kSafeWidth;
    safe.height = kSafeHeight;
    safe.rate = 60.0f;
    if (codec != VideoCodecEnum::Undefined) {
        m_PrimaryClient->SetResolutionAndCodec(outputId, safe, codec);
    } else {
        m_PrimaryClient->SetResolution(outputId, safe);
    }
    // Observers get the refused size (0 × 0 on the H264 path) and the new one; screen id 0 is
    // reported when GetScreenID returns none.
    NotifyVideoResolutionFallback(GetScreenID(clientId, outputId).value_or(0), KestroSource::ClientDecoder, width,
                                  height, kSafeWidth, kSafeHeight);
}

// The framerate changes only with automatic framerate on and a primary client. Any non-zero
// SetFramerate result counts as failure; observers hear of the change only after success.
void App::HandleEvent(const KestroVideoDecoderTooSlowEvent& event) {
    KLOG_INFO("Video decoder too slow event. For the last {} ms | COUNT: {} | AVG: {} | MAX: {} | RATE: {} | "
              "RECOMMENDED RATE: {}",
              event.windowMs, event.count, event.average, event.maximum, event.currentFrameRate,
              event.recommendedFrameRate);
    if (!automaticFramerate) {
        KLOG_INFO("Automatic framerate adjustment is disabled, ignoring decoder too slow event.");
        return;
    }
    if (!m_PrimaryClient) {
        return;
    }
    if (m_PrimaryClient->SetFramerate(event.recommendedFrameRate) != 0) {
        KLOG_WARN("Could not set new framerate to {} Hz (on decoder too slow event)", event.recommendedFrameRate);
        return;
    }
    NotifyAutomaticFramerateUpdate(event.currentFrameRate, event.recommendedFrameRate);
}

// Same policy as the decoder-too-slow handler.
void App::HandleEvent(const KestroVideoDecoderQueueFullEvent& event) {
    KLOG_WARN("Queue-full storm event. {} events in {}ms at {}Hz; recommending {}Hz", event.count, event.windowMs,
              event.currentFrameRate, event.recommendedFrameRate);
    if (!automaticFramerate) {
        KLOG_INFO("Automatic framerate adjustment is disabled, ignoring queue-full event.");
        return;
    }
    if (!m_PrimaryClient) {
        return;
    }
    if (m_PrimaryClient->SetFramerate(event.recommendedFrameRate) != 0) {
        KLOG_WARN("Could not set new framerate to {} Hz (on queue-full event)", event.recommendedFrameRate);
        return;
    }
    NotifyAutomaticFramerateUpdate(event.currentFrameRate, event.recommendedFrameRate);
}

void App::HandleEvent(const KestroVideoRenderingStartEvent& event) {
    KLOG_INFO("Video started on client {}", event.clientId);
    if (!m_PrimaryClient) {
        return;
    }
    // The event names the output in its byte after the client id.
    m_PrimaryClient->OnVideoRenderingStarted(event.flag);
    // Recorded so MoveToReadyIfPossible shows this window once the client is ready.
    renderingStartedWindows.insert(FindWindowOfOutput(event.clientId, event.flag));
    MoveToReadyIfPossible();
    NotifyChannelStatus("video", "started", "");
    // The flag is set before InitMultipleScreen, so a failed attempt is logged and not repeated by
    // later start events.
    if (IsMultiscreenAllowed() && m_PrimaryClient->GetRole().IsMainScreen() && !multiScreenInitialised) {
        multiScreenInitialised = true;
        if (InitMultipleScreen() != 0) {
            KLOG_ERROR("Could not init multiple screens");
        }
    }
}

// Ready needs the primary client in state 9 and, if it may show video, IsVideoReady; without video
// permission the state alone decides. Each passing call reports Ready again.
void App::MoveToReadyIfPossible() {
    KLOG_INFO("Checking if we can move to Ready state");
    if (!m_PrimaryClient) {
        return;
    }
    constexpr int32_t kClientReady = 9;
    if (m_PrimaryClient->GetState() != kClientReady) {
        KLOG_INFO("Primary client is not ready yet");
        return;
    }
    bool ready = true;
    if (m_PrimaryClient->GetRole().HasPermissions(Permission::kVideo)) {
        ready = m_PrimaryClient->IsVideoReady();
        KLOG_INFO("Primary client video started: {}", ready ? "yes" : "no");
    }
    if (!ready) {
        KLOG_INFO("Renderer is not ready yet");
        return;
    }
    KLOG_INFO("Moving to Ready state");
    // Windows are shown unless options->server is set and the client is not secondary.
    if (!(options->server && !m_PrimaryClient->GetRole().IsSecondary())) {
        for (const int32_t window : renderingStartedWindows) {
            windowManager->ShowWindow(window);
        }
        windowsShown = true;
        UpdateMouseMode();
    }
    if (stateMonitor) {
        stateMonitor->onStateChanged(RendererState::Ready);
    }
}

}  // namespace QOZ
