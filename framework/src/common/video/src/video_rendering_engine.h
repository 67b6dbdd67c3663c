#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "stats/stats_list.h"
#include "video/src/video_renderer.h"
#include "video/src/video_renderer_interface.h"

// The "VideoRendering" thread of one window: calls the renderer's render step
// over and over (the renderer paces it) and turns its failures into a
// recreate request or a fatal-error report. A renderer that keeps failing
// with -986 is backed off, and after kMaxFailedRenders in a row it is
// reported for recreation once.
//
// Init, start and stop on the owner's thread.
class VideoRenderingEngine {
  public:
    static constexpr std::int32_t kRecreate = -984;
    static constexpr std::int32_t kFatal = -985;
    static constexpr std::int32_t kRenderFailed = -986;
    static constexpr std::int32_t kMaxFailedRenders = 100;
    static constexpr std::chrono::milliseconds kMaxBackOff{100};

    VideoRenderingEngine(std::shared_ptr<VideoRenderer> renderer, std::shared_ptr<VideoRendererInterface> listener);
    virtual ~VideoRenderingEngine();

    virtual std::int32_t Init();
    virtual void start();
    virtual void stop();
    // Tests replace the back-off wait.
    void SetSleep(std::function<void(std::chrono::milliseconds)> sleep) { m_Sleep = std::move(sleep); }

  private:
    void render();
    // True when the loop ends.
    bool HandleError(std::int32_t code);

    std::shared_ptr<VideoRenderer> m_Renderer;
    std::shared_ptr<VideoRendererInterface> m_Listener;
    std::atomic<bool> m_Stop{false};
    std::unique_ptr<std::thread> m_Thread;
    StatsList m_Stats;
    std::uint8_t m_StatFps;
    std::chrono::steady_clock::time_point m_LastFpsReport{};
    std::int32_t m_RenderedThisSecond = 0;
    std::int32_t m_FailedRenders = 0;
    std::function<void(std::chrono::milliseconds)> m_Sleep;
};
