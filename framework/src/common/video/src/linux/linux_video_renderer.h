#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gpu/gpu_renderer.h"
#include "platform/mainloop/main_loop.h"
#include "video/src/linux/linux_painter.h"
#include "video/src/video_renderer.h"
#include "video/src/video_renderer_interface.h"

// A window's renderer on the GPU layer. SDL's renderer is not thread-safe,
// so the device lives on the main loop: it is made there at the first
// present, used there and destroyed there. The rendering thread keeps the
// pacing: each Render waits up to the maximum frame wait (50 ms) for a new
// picture, lets each painter take and prepare its newest picture, then
// hands one present task to the main loop and waits for it. The task
// uploads, draws the painters in ascending z-order (equal z-orders in
// registration order) and presents once.
//
// Render results: 1 after a turn (with or without a present), -984 after a
// render-device reset (OnRenderDeviceReset), -985 when the device cannot be
// made, -986 when an upload or the present failed (the previous frame stays
// on screen; the next turn tries again).
//
// The wait for the task ends early on Interrupt (and after
// kPresentWaitLimit), so a main thread that stops the rendering thread
// cannot deadlock with it; a task left behind does nothing.
//
// Painter list operations and the layout: any thread. Render: the rendering
// thread. Interrupt and OnRenderDeviceReset: any thread. Init and Stop: the
// owner's thread.
class LinuxVideoRenderer : public VideoRenderer {
  public:
    static constexpr std::int32_t kRecreate = -984;
    static constexpr std::int32_t kFatal = -985;
    static constexpr std::int32_t kRenderFailed = -986;
    static constexpr std::chrono::milliseconds kPresentWaitLimit{500};
    static constexpr std::int64_t kDefaultMaxFrameWaitMs = 50;

    // Main loop: the window's native handle, or null when the window is gone.
    using WindowHandle = std::function<void*()>;

    LinuxVideoRenderer(std::uint8_t identifier, KestroPlatform::MainLoop& loop, WindowHandle window,
                       std::shared_ptr<KestroPlatform::GpuFactory> factory,
                       std::shared_ptr<VideoRendererInterface> listener);
    ~LinuxVideoRenderer() override;
    LinuxVideoRenderer(const LinuxVideoRenderer&) = delete;
    LinuxVideoRenderer& operator=(const LinuxVideoRenderer&) = delete;

    std::int32_t Init() override;
    // Ends the current and later waits and hands the device's destruction
    // to the main loop (done at once when the loop has stopped).
    bool Stop() override;
    void AddPainter(const std::shared_ptr<VideoPainter>& painter) override;
    void RemovePainter(const std::shared_ptr<VideoPainter>& painter) override;
    void SortPainters() override;
    void SetPainterTransform(const std::shared_ptr<VideoPainter>& painter,
                             const VideoPainter::Matrix& matrix) override;
    void SetPainterViewport(const std::shared_ptr<VideoPainter>& painter, std::int32_t x, std::int32_t y,
                            std::int32_t width, std::int32_t height, float scale) override;
    void SetWindowSize(std::uint64_t width, std::uint64_t height) override;
    std::int32_t Render() override;
    std::int32_t GetStats(std::uint64_t* out) override;

    // Any thread: Render stops waiting and returns at once until Init.
    void Interrupt();
    // Main loop, once the rendering thread has stopped: destroys the device
    // now, so that it goes before its window.
    void ReleaseDeviceNow();
    // Any thread: the render device was lost (SDL's reset events, handed on
    // by the main loop's owner). The next Render returns -984.
    void OnRenderDeviceReset();
    // A painter showed a new picture `duration` after it started on it.
    void OnFramePresented(std::uint64_t durationMs);

    // The painters in drawing order (for tests and logs).
    std::vector<std::shared_ptr<VideoPainter>> GetPainters() const;

  private:
    struct Device;
    struct PresentJob;

    std::int32_t Present(const std::vector<std::shared_ptr<LinuxPainter>>& painters,
                         std::vector<std::shared_ptr<LinuxPainter>> removed);
    // Waits until `deadline`, a change of layout, Interrupt or a reset.
    void WaitForChange(std::chrono::steady_clock::time_point deadline);
    static void RunPresent(Device& device, PresentJob& job);
    void ReleaseDevice();

    KestroPlatform::MainLoop& m_Loop;
    std::shared_ptr<VideoRendererInterface> m_Listener;
    std::shared_ptr<Device> m_Device;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::shared_ptr<LinuxPainter>> m_Painters;
    std::vector<std::shared_ptr<LinuxPainter>> m_Removed;  // textures to release
    bool m_LayoutChanged = true;
    bool m_Interrupted = false;
    std::shared_ptr<PresentJob> m_ActiveJob;
    std::uint64_t m_Width = 0;
    std::uint64_t m_Height = 0;
    std::atomic<bool> m_ResetPending{false};
    std::atomic<bool> m_DeviceReady{false};
    std::mutex m_StatsMutex;
};
