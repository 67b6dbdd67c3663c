/*
 * Assembles one window's rendering stack. The renderer interface turns renderer reports into
 * events on the event loop. The renderer presents into the window through it. The layout adapter
 * and VideoRenderingEngine both wrap that renderer, and a cursor painter sits on top. Init
 * validates the window id and starts the thread once. Stop undoes Init and may be called
 * repeatedly, and the destructor calls it.
 */
#include "renderer_interface/linux_rendering_engine.h"

#include "logger/logger.h"

namespace QOZ {

// Members are initialized in declaration order: rendererInterface, renderer, layout, cursor,
// engine. Each later member uses an earlier one, so the header's order must be kept.
LinuxRenderingEngine::LinuxRenderingEngine(int32_t windowId, KestroPlatform::MainLoop& loop,
                                           LinuxVideoRenderer::WindowHandle window,
                                           std::shared_ptr<KestroPlatform::GpuFactory> factory,
                                           std::shared_ptr<EventLoopAbstract> eventLoop)
    : windowId(windowId),
      rendererInterface(std::make_shared<RendererInterface>(windowId, std::move(eventLoop))),
      renderer(std::make_shared<LinuxVideoRenderer>(static_cast<uint8_t>(windowId), loop, std::move(window),
                                                    std::move(factory), rendererInterface)),
      layout(std::make_shared<LayoutRendererAdapter>(renderer)),
      cursor(std::make_shared<LinuxImagePainter>()),
      engine(std::make_unique<VideoRenderingEngine>(renderer, rendererInterface)) {}

LinuxRenderingEngine::~LinuxRenderingEngine() {
    Stop();
}

int32_t LinuxRenderingEngine::Init() {
    // The cast in the constructor keeps only 8 bits, so ids outside 0..255, such as 256 or -1, are
    // refused here before anything starts.
    if (windowId < 0 || windowId > UINT8_MAX) {
        // The renderer's identifier is 8-bit.
        KLOG_ERROR("renderer: window id {} cannot name a renderer", windowId);
        return -1;
    }
    if (started) {
        // A second Init returns 0 and does nothing more.
        return 0;
    }
    const int32_t result = engine->Init();
    if (result < 0) {
        return result;
    }
    // The cursor is added after the engine initializes, then sorted, so that it sits above every
    // stream.
    renderer->AddPainter(cursor);
    renderer->SortPainters();
    engine->start();
    // Set only after a full start, so a failed Init leaves Stop with nothing to do.
    started = true;
    return 0;
}

void LinuxRenderingEngine::Stop() {
    if (!started) {
        return;
    }
    // Cleared first, so a second Stop, including the one from the destructor, returns early. The
    // renderer is interrupted so a waiting present is dropped. Then the thread stops, and only
    // then is the device released, while the window still exists.
    started = false;
    renderer->Interrupt();
    engine->stop();
    renderer->ReleaseDeviceNow();
}

void LinuxRenderingEngine::OnRenderDeviceReset() {
    renderer->OnRenderDeviceReset();
}

std::shared_ptr<RenderingEnginePort> MakeRenderingEngine(int32_t windowId,
                                                         KestroPlatform::WindowSystem& windows,
                                                         KestroPlatform::MainLoop& loop,
                                                         std::shared_ptr<KestroPlatform::GpuFactory> factory,
                                                         std::shared_ptr<EventLoopAbstract> eventLoop) {
    // Holds a pointer to `windows`, which must outlive the engine. A negative id yields a null
    // handle instead of being cast to a large uint32_t.
    KestroPlatform::WindowSystem* system = &windows;
    auto handle = [system, windowId]() -> void* {
        return windowId < 0 ? nullptr : system->GetNativeHandle(static_cast<uint32_t>(windowId));
    };
    return std::make_shared<LinuxRenderingEngine>(windowId, loop, std::move(handle), std::move(factory),
                                                  std::move(eventLoop));
}

}  // namespace QOZ
