/*
 * Runs a window's renderer on its own thread. start spawns render, which calls Render until m_Stop
 * is set, counts successful turns into a per-second "fps" stat and sends negative results to
 * HandleError. Recreate and fatal codes notify the listener and end the loop, while repeated
 * render failures back off and then escalate to recreate. stop joins the thread before stopping
 * the renderer and resetting the listener, so both happen after the last Render.
 */
#include "video/src/video_rendering_engine.h"

#include <pthread.h>

#include <algorithm>

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"

VideoRenderingEngine::VideoRenderingEngine(std::shared_ptr<VideoRenderer> renderer,
                                           std::shared_ptr<VideoRendererInterface> listener)
    : m_Renderer(std::move(renderer)), m_Listener(std::move(listener)), m_Stats(0, "video rendering engine") {
    m_StatFps = m_Stats.AddStat("fps");
}

// Setting m_Stop first lets the loop leave at its next check; the renderer itself is not stopped
// here.
VideoRenderingEngine::~VideoRenderingEngine() {
    m_Stop = true;
    if (m_Thread && m_Thread->joinable()) {
        m_Thread->join();
    }
}

// -1 when no renderer was given.
std::int32_t VideoRenderingEngine::Init() { return m_Renderer ? m_Renderer->Init() : -1; }

void VideoRenderingEngine::start() {
    // A thread that ended on its own after a recreate or fatal code stays joinable, so start is
    // refused until stop has joined it.
    if (m_Thread && m_Thread->joinable()) {
        KLOG_ERROR("Rendering already started");
        return;
    }
    m_Stop = false;
    m_Thread = std::make_unique<std::thread>(&VideoRenderingEngine::render, this);
    KLOG_INFO("Rendering started");
}

void VideoRenderingEngine::stop() {
    m_Stop = true;
    if (m_Thread && m_Thread->joinable()) {
        m_Thread->join();
    }
    if (m_Renderer) {
        m_Renderer->Stop();
    }
    if (m_Listener) {
        m_Listener->Reset();
    }
    KLOG_INFO("Rendering stopped");
}

bool VideoRenderingEngine::HandleError(std::int32_t code) {
    switch (code) {
        case kRecreate:
            KLOG_ERROR("Video Error need to recreate");
            if (m_Listener) {
                m_Listener->OnRendererRequireRecreate();
            }
            return true;
        case kFatal:
            KLOG_ERROR("Fatal error");
            if (m_Listener) {
                m_Listener->OnRendererFatalError();
            }
            return true;
        case kRenderFailed: {
            KUFP_LOG_LIMITED(KLOG_ERROR, "Failed to render");
            // Failure n in a row waits n ms, so the 99th waits 99 ms; the 100th goes to the
            // recreate path instead and ends the loop.
            ++m_FailedRenders;
            if (m_FailedRenders >= kMaxFailedRenders) {
                return HandleError(kRecreate);
            }
            // A renderer that fails at once would spin this thread.
            const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(m_FailedRenders), kMaxBackOff);
            if (m_Sleep) {
                m_Sleep(wait);
            } else {
                std::this_thread::sleep_for(wait);
            }
            return false;
        }
        default:
            return false;
    }
}

void VideoRenderingEngine::render() {
    pthread_setname_np(pthread_self(), "VideoRendering");
    while (!m_Stop) {
        const std::int32_t result = m_Renderer->Render();
        if (result < 0) {
            if (HandleError(result)) {
                m_Stop = true;
            }
            continue;
        }
        // A successful turn clears the failure streak. m_LastFpsReport starts at the clock's
        // epoch, so the first success records an fps of 1 at once; later records hold the turns
        // counted over just over a second.
        m_FailedRenders = 0;
        ++m_RenderedThisSecond;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_LastFpsReport > std::chrono::seconds(1)) {
            m_Stats.Record(m_StatFps, static_cast<std::uint64_t>(m_RenderedThisSecond));
            m_RenderedThisSecond = 0;
            m_LastFpsReport = now;
        }
    }
}
