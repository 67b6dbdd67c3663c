/*
 * Provides the Linux side of the benchmark. LinuxBenchHost makes the platform, a window system
 * around the platform's LinuxWindowManager, and a pipeline built from the rendering engine, a
 * composition manager, an OpenGL video painter and an FFmpeg decoder with its file reader.
 * SelectVideoPipeline must run before CreateVideoPipeline, because it stores the decoding options
 * the pipeline receives, and CreateVideoPipeline accepts only the window system this host made.
 * The pipeline's init calls must come in the order renderer, painter, decoder, each using what the
 * previous one built. Window events reach the benchmark through a forwarder that posts them onto
 * the window manager's own loop.
 */
#include "bench/linux_bench_host.h"

#include <utility>

#include "edid/composition_manager.h"
#include "linux/event_dispatcher.h"
#include "linux/linux_window_manager.h"
#include "logger/logger.h"
#include "platform/gpu/sdl_gpu_renderer.h"
#include "platform/mainloop/main_loop.h"
#include "renderer_interface/layout_renderer_adapter.h"
#include "renderer_interface/linux_rendering_engine.h"
#include "renderer_interface/painter_interface.h"
#include "streaming_capabilities/stream_interface.h"
#include "video/decoder_interface.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/ffmpeg/ffmpeg_video_file_reader.h"
#include "video/src/linux/linux_video_painter.h"
#include "video/src/video_buffers_index.h"
#include "video/src/video_decoding_engine.h"

namespace KestroBenchLinux {

namespace {

// The window manager hands its own events (keys, window changes, quit
// requests) to its dispatcher. With no application to take them, they are
// passed on to the window manager's event loop, where the benchmark's
// handler receives them on the main thread.
class LoopForwarder {
  public:
    // Holds only a weak pointer, so the forwarder does not keep the loop alive; events that arrive
    // after the loop is gone are dropped.
    void SetLoop(std::weak_ptr<EventLoopAbstract> target) { loop = std::move(target); }
    void Dispatch(const KestroEvent& event) {
        if (const auto live = loop.lock()) {
            live->PostEvent(event);
        }
    }

  private:
    std::weak_ptr<EventLoopAbstract> loop;
};

}  // namespace

class LinuxBenchWindowSystem : public BenchWindowSystem {
  public:
    // dynamic_pointer_cast gives null when the platform's manager is of another type. Nothing is
    // wired in that case, Init returns false and CreateWindowSystem returns null.
    LinuxBenchWindowSystem(QOZ::LinuxPlatform& platform)
        : dispatcher(std::make_shared<QOZ::EventDispatcher>()), forwarder(std::make_shared<LoopForwarder>()) {
        auto capabilities = std::make_shared<QOZ::RendererCapabilities>(platform.GetRendererCapabilities());
        manager = std::dynamic_pointer_cast<QOZ::LinuxWindowManager>(
            platform.CreateWindowManager(dispatcher, std::move(capabilities)));
        if (manager) {
            forwarder->SetLoop(manager);
            // The dispatcher's events go to the forwarder, which posts them back onto this same
            // manager's loop.
            dispatcher->SetHandler(forwarder);
        }
    }

    bool Init() { return manager && manager->Init(); }

    // The manager is itself the event loop. Like every method below, this must only be called
    // after Init succeeded, since the manager may be null.
    EventLoopAbstract& Loop() override { return *manager; }
    std::int32_t CreateWindow(std::int32_t painterKind, bool fullscreen, float sizeFraction) override {
        // The painter kind arrives as a plain integer and is cast back to PainterType.
        return manager->CreateWindow(static_cast<PainterType>(painterKind), 0, fullscreen, sizeFraction);
    }
    std::uint64_t GetWindowWidth(std::int32_t windowId) override { return manager->GetWindowFrame(windowId).width; }
    std::uint64_t GetWindowHeight(std::int32_t windowId) override {
        return manager->GetWindowFrame(windowId).height;
    }
    void ShowWindow(std::int32_t windowId) override { manager->ShowWindow(windowId); }
    void HideWindow(std::int32_t windowId) override { manager->HideWindow(windowId); }
    bool IsWindowFullscreen(std::int32_t windowId) override { return manager->IsWindowFullscreen(windowId); }
    void SetWindowFullscreen(std::int32_t windowId, bool on) override { manager->SetWindowFullscreen(windowId, on); }
    void RunMainLoop() override { manager->Run(); }
    void StopMainLoop() override { manager->Stop(); }

    const std::shared_ptr<QOZ::LinuxWindowManager>& Manager() const { return manager; }
    // The loop that owns the window: the renderer hands its presents and its
    // device's release to it.
    KestroPlatform::MainLoop& MainLoop() { return manager->GetMainLoop(); }

  private:
    std::shared_ptr<QOZ::EventDispatcher> dispatcher;
    std::shared_ptr<LoopForwarder> forwarder;
    std::shared_ptr<QOZ::LinuxWindowManager> manager;
};

namespace {

class LinuxBenchPipeline : public BenchVideoPipeline {
  public:
    LinuxBenchPipeline(LinuxBenchWindowSystem& windows, DecodingOptions decoding)
        : windows(windows), decoding(decoding), index(std::make_shared<VideoBuffersIndex>()) {}

    ~LinuxBenchPipeline() override {
        // The decoding thread writes into the painter's buffers and the
        // file reader's thread feeds the queue: both stop before the
        // renderer and the window go.
        StopDecoding();
        engine.reset();
        decoder.reset();
        StopRendering();
        composition.reset();
        rendering.reset();
    }

    // The kinds are not used here. The renderer gets the window's starting size and the
    // composition manager is built over the engine's layout renderer; the engine's Init result is
    // returned, negative on failure.
    std::int32_t InitRenderer(const BenchPipelineKinds& kinds, std::int32_t windowId, std::uint64_t width,
                              std::uint64_t height) override {
        (void)kinds;
        const auto& manager = windows.Manager();
        QOZ::SdlWindowManager* system = manager.get();
        // The native window is looked up when the engine asks for it, through a raw pointer to the
        // manager, which the window system keeps alive for the pipeline's lifetime.
        auto handle = [system, windowId]() -> void* { return system->GetNativeWindow(windowId); };
        rendering = std::make_shared<QOZ::LinuxRenderingEngine>(windowId, windows.MainLoop(), std::move(handle),
                                                                std::make_shared<KestroPlatform::SdlGpuFactory>(),
                                                                manager);
        // The renderer is kept for resizes and for InitPainter's check that InitRenderer ran.
        renderer = rendering->GetRenderer();
        renderer->SetWindowSize(width, height);
        composition = std::make_unique<QOZ::CompositionManager>(rendering->GetLayoutRenderer(),
                                                           static_cast<std::uint32_t>(windowId), nullptr, width,
                                                           height);
        return rendering->Init();
    }

    bool InitPainter(const BenchPipelineKinds& kinds) override {
        // Only an OpenGL painter is built, and only after InitRenderer; the painter shares the
        // buffer index with the decoder.
        if (static_cast<PainterType>(kinds.painter) != PainterType::OpenGL || !renderer) {
            KLOG_ERROR("No painter of kind {} on this desktop", kinds.painter);
            return false;
        }
        painter = std::make_shared<LinuxVideoPainter>(std::make_unique<QOZ::PainterInterface>(windows.Manager()),
                                                      index);
        if (!painter->Init()) {
            return false;
        }
        // The painter is registered at slot 0, the same slot SetStreamGeometry configures.
        if (composition->RegisterPainter(0, std::make_shared<QOZ::VideoLayoutPainter>(painter)) < 0) {
            return false;
        }
        painter->SetMaxFrameWait(kFrameWaitMs);
        return true;
    }

    std::int32_t InitDecoder(const BenchPipelineKinds& kinds, std::shared_ptr<VideoFrameQueue> queue,
                             std::int32_t windowId) override {
        // Only an FFmpeg decoder is built, and only after InitPainter, since the decoder writes
        // into that painter through the shared index; decoding.mode comes from
        // SelectVideoPipeline.
        if (static_cast<DecoderType>(kinds.decoder) != DecoderType::FFmpeg || !painter) {
            KLOG_ERROR("No decoder of kind {} on this desktop", kinds.decoder);
            return -1;
        }
        auto listener = std::make_shared<QOZ::DecoderInterface>(windows.Manager(), windowId, 0);
        decoder = std::make_shared<FFMPEGVideoDecoder>(painter, index, listener, decoding.mode, true);
        // The engine takes the queue the file reader fills and the same listener the decoder got.
        engine = std::make_unique<VideoDecodingEngine>(std::move(queue), decoder, std::move(listener));
        return engine->InitDecoder();
    }

    std::unique_ptr<VideoFileReaderEngine> CreateFileReader(
        std::shared_ptr<VideoFrameQueue> queue, std::shared_ptr<VideoFileReaderEngine::EofListener> observer,
        std::int32_t windowId) override {
        // A new reader per call; the engine reports end of file to the given observer.
        auto stream = std::make_shared<StreamInterface>(windows.Manager(), 0, static_cast<std::uint8_t>(windowId));
        auto reader = std::make_unique<FFMPEGVideoFileReader>(nullptr, std::move(stream));
        return std::make_unique<VideoFileReaderEngine>(std::move(reader), std::move(queue), std::move(observer));
    }

    std::optional<GpuInfos> GetGpuInfos() override { return ::GetGpuInfos(); }

    // StartRendering does nothing; StopRendering stops the engine made by InitRenderer. Both Stop
    // methods do nothing when their init never ran.
    void StartRendering() override {}
    void StopRendering() override {
        if (rendering) {
            rendering->Stop();
        }
    }
    void StartDecoding() override {
        if (engine) {
            engine->start();
        }
    }
    void StopDecoding() override {
        if (engine) {
            engine->stop();
        }
    }
    void DrainDecoding() override {
        if (engine) {
            engine->Drain();
        }
    }

    // Either part may be missing if InitRenderer was never reached, so each is checked on its own.
    void OnWindowSizeChanged(std::uint64_t width, std::uint64_t height) override {
        if (renderer) {
            renderer->SetWindowSize(width, height);
        }
        if (composition) {
            composition->OnWindowSizeChanged(width, height);
        }
    }

    // Returns false when the window has no screen or its configuration cannot be read. A non-zero
    // physical size replaces the configured one, so physical 3840x2160 overrides a configured
    // 1920x1080, while a 0 on either side keeps the configured size. Scaling is forced to 1.
    bool SetStreamGeometry(std::int32_t windowId) override {
        const auto& manager = windows.Manager();
        const auto screen = manager->GetWindowScreen(windowId);
        if (!screen) {
            return false;
        }
        Settings::ScreenConfiguration config;
        if (manager->GetCurrentScreenConfiguration(*screen, config) < 0) {
            return false;
        }
        if (config.physicalSize.width != 0 && config.physicalSize.height != 0) {
            config.width = config.physicalSize.width;
            config.height = config.physicalSize.height;
        }
        config.scaling = 1.0f;
        composition->SetStreamInfos(0, config);
        return true;
    }

  private:
    static constexpr std::int64_t kFrameWaitMs = 50;

    // Held by reference, so the window system must outlive the pipeline.
    LinuxBenchWindowSystem& windows;
    DecodingOptions decoding;
    // One index is shared by the painter and the decoder.
    std::shared_ptr<VideoBuffersIndex> index;
    std::shared_ptr<QOZ::LinuxRenderingEngine> rendering;
    std::shared_ptr<VideoRenderer> renderer;
    std::unique_ptr<QOZ::CompositionManager> composition;
    std::shared_ptr<LinuxVideoPainter> painter;
    std::shared_ptr<FFMPEGVideoDecoder> decoder;
    std::unique_ptr<VideoDecodingEngine> engine;
};

// The platform's overlay for the inputs that ask for one.
class LinuxBenchOverlay : public BenchOverlay {
  public:
    LinuxBenchOverlay(std::shared_ptr<QOZ::Overlay> overlay, std::string resourcesPath, std::int32_t windowId)
        : overlay(std::move(overlay)), resourcesPath(std::move(resourcesPath)), windowId(windowId) {}
    // Stops the overlay only if it was started.
    ~LinuxBenchOverlay() override {
        if (overlay && overlay->IsStarted()) {
            overlay->Stop();
        }
    }
    // Returns -1 when the platform gave no overlay; Start and OnWindowSizeChanged assume Init
    // succeeded.
    std::int32_t Init() override { return overlay ? overlay->Init(resourcesPath) : -1; }
    std::int32_t Start() override { return overlay->Start(windowId); }
    void OnWindowSizeChanged(std::uint64_t width, std::uint64_t height) override {
        overlay->OnWindowSizeChanged(width, height);
    }

  private:
    std::shared_ptr<QOZ::Overlay> overlay;
    std::string resourcesPath;
    std::int32_t windowId;
};

}  // namespace

LinuxBenchHost::LinuxBenchHost() : platform(QOZ::CreatePlatform()) {}

LinuxBenchHost::~LinuxBenchHost() = default;

void LinuxBenchHost::InitPlatform(const std::string& programPath) {
    (void)programPath;
    auto options = std::make_shared<QOZ::Options>();
    options->use_cef = true;
    options->cef_use_gpu = true;
    platform->Init(std::move(options));
}

// The window system is kept only after a successful Init, so that CreateVideoPipeline and
// CreateOverlay can reach its manager.
std::shared_ptr<BenchWindowSystem> LinuxBenchHost::CreateWindowSystem() {
    auto made = std::make_shared<LinuxBenchWindowSystem>(*platform);
    if (!made->Init()) {
        return nullptr;
    }
    windows = made;
    return made;
}

std::optional<BenchPipelineKinds> LinuxBenchHost::SelectVideoPipeline() {
    // Takes the first renderer type whose decoder is FFmpeg and whose capability check passes, and
    // stores the options that check filled in. With [(R1, other, P1), (R2, FFmpeg, P2)], the
    // second entry is chosen when the check passes.
    for (const auto& [renderer, decoder, painter] : platform->GetRendererTypes()) {
        if (decoder != DecoderType::FFmpeg) {
            continue;
        }
        DecodingOptions request;
        if (FFMPEGVideoDecoder::CheckCapabilities(&request) < 0) {
            continue;
        }
        decoding = request;
        return BenchPipelineKinds{static_cast<std::int32_t>(renderer), static_cast<std::int32_t>(decoder),
                                  static_cast<std::int32_t>(painter)};
    }
    KLOG_ERROR("No video pipeline found for renderer, decoder and painter Default");
    return std::nullopt;
}

std::unique_ptr<BenchVideoPipeline> LinuxBenchHost::CreateVideoPipeline(BenchWindowSystem& system) {
    // Returns null unless it is given the window system made by CreateWindowSystem, since the
    // pipeline needs that Linux manager.
    if (!windows || &system != windows.get()) {
        return nullptr;
    }
    return std::make_unique<LinuxBenchPipeline>(*windows, decoding);
}

std::shared_ptr<BenchOverlay> LinuxBenchHost::CreateOverlay(const std::string& writeLocation,
                                                            const std::string& resourcesPath) {
    (void)writeLocation;
    // The overlay is bound to the manager's main window, or to -1 when there is no window system;
    // the write location is not used.
    const std::int32_t windowId = windows ? windows->Manager()->GetMainWindowId() : -1;
    return std::make_shared<LinuxBenchOverlay>(platform->CreateOverlay(), resourcesPath, windowId);
}

std::optional<std::string> LinuxBenchHost::GetWriteLocation() {
    std::string path;
    // Returns nullopt when the platform reports failure; the resources path below follows the same
    // rule.
    if (!platform->GetWriteLocation(path)) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> LinuxBenchHost::GetResourcesPath() {
    std::string path;
    if (!platform->GetRessourcesPath(path)) {
        return std::nullopt;
    }
    return path;
}

CpuInfos LinuxBenchHost::GetCpuInfos() { return ::GetCpuInfos(); }

}  // namespace KestroBenchLinux
