// The rendering engine of one window on Linux: the window's renderer (on
// the GPU layer, presenting on the main loop), its "VideoRendering" thread,
// the observer that turns its reports into engine events, the cursor layer
// above the video, and the layout adapter of the window's composition
// manager.
//
// Main loop thread (Init, Stop, the destructor, OnRenderDeviceReset from
// the loop's event handler); GetRenderer and GetLayoutRenderer any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "app_interface/ports/renderer_ports.h"
#include "events/event_loop_abstract.h"
#include "platform/gpu/gpu_renderer.h"
#include "platform/mainloop/main_loop.h"
#include "platform/window/window_system.h"
#include "renderer_interface/layout_renderer_adapter.h"
#include "renderer_interface/renderer_interface.h"
#include "video/src/linux/linux_image_painter.h"
#include "video/src/linux/linux_video_renderer.h"
#include "video/src/video_rendering_engine.h"

namespace QOZ {

class LinuxRenderingEngine : public RenderingEnginePort {
  public:
    LinuxRenderingEngine(int32_t windowId, KestroPlatform::MainLoop& loop,
                         LinuxVideoRenderer::WindowHandle window,
                         std::shared_ptr<KestroPlatform::GpuFactory> factory,
                         std::shared_ptr<EventLoopAbstract> eventLoop);
    ~LinuxRenderingEngine() override;
    LinuxRenderingEngine(const LinuxRenderingEngine&) = delete;
    LinuxRenderingEngine& operator=(const LinuxRenderingEngine&) = delete;

    // Starts the rendering thread; the device is made at the first present
    // (a failure comes back as the fatal-error event). Negative when the
    // window id cannot name a renderer or the renderer refuses to start.
    int32_t Init() override;
    // Stops the thread at once (a present waiting for the loop is dropped)
    // and destroys the device before the window goes.
    void Stop() override;
    std::shared_ptr<VideoRenderer> GetRenderer() override { return renderer; }
    std::shared_ptr<LayoutRenderer> GetLayoutRenderer() override { return layout; }

    // The remote cursor's layer, above every stream.
    const std::shared_ptr<LinuxImagePainter>& GetCursorPainter() const { return cursor; }
    // SDL told that render devices were lost: the renderer asks to be made again.
    void OnRenderDeviceReset();

  private:
    int32_t windowId;
    std::shared_ptr<RendererInterface> rendererInterface;
    std::shared_ptr<LinuxVideoRenderer> renderer;
    std::shared_ptr<LayoutRendererAdapter> layout;
    std::shared_ptr<LinuxImagePainter> cursor;
    std::unique_ptr<VideoRenderingEngine> engine;
    bool started = false;
};

// The rendering engine the application's component factory makes for a
// window of `windows` (the application's window id is the window layer's).
// `windows`, `loop` and `factory` must outlive the engine.
std::shared_ptr<RenderingEnginePort> MakeRenderingEngine(int32_t windowId,
                                                         KestroPlatform::WindowSystem& windows,
                                                         KestroPlatform::MainLoop& loop,
                                                         std::shared_ptr<KestroPlatform::GpuFactory> factory,
                                                         std::shared_ptr<EventLoopAbstract> eventLoop);

}  // namespace QOZ
