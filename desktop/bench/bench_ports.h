// What the benchmark runner asks of the program around it: the platform's
// factories and paths, the window manager with its main loop, the video
// pipeline objects and the overlay. The desktop front end provides the real
// ones; tests give fakes. Every operation runs on the main thread unless
// noted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bench/system_infos.h"
#include "events/event_loop_abstract.h"
#include "video/src/video_channel.h"
#include "video/src/video_file_reader_engine.h"

// The renderer, decoder and painter kinds the pipeline selection chose.
struct BenchPipelineKinds {
    std::int32_t renderer = 0;
    std::int32_t decoder = 0;
    std::int32_t painter = 0;
};

// The window manager, which is also the main thread's event loop.
class BenchWindowSystem {
  public:
    virtual ~BenchWindowSystem() = default;
    // The loop that delivers posted events and runs timers on this thread.
    virtual EventLoopAbstract& Loop() = 0;
    // A window sized to `sizeFraction` of its screen; its id or -1.
    virtual std::int32_t CreateWindow(std::int32_t painterKind, bool fullscreen, float sizeFraction) = 0;
    virtual std::uint64_t GetWindowWidth(std::int32_t windowId) = 0;
    virtual std::uint64_t GetWindowHeight(std::int32_t windowId) = 0;
    virtual void ShowWindow(std::int32_t windowId) = 0;
    virtual void HideWindow(std::int32_t windowId) = 0;
    virtual bool IsWindowFullscreen(std::int32_t windowId) = 0;
    virtual void SetWindowFullscreen(std::int32_t windowId, bool on) = 0;
    // Runs the loop until StopMainLoop.
    virtual void RunMainLoop() = 0;
    virtual void StopMainLoop() = 0;
};

// The drawing half (renderer, its engine, composition, painter) and the
// decoding half (decoder and its engine) of one window's video pipeline.
class BenchVideoPipeline {
  public:
    virtual ~BenchVideoPipeline() = default;
    // Renderer for the window, its size, composition, rendering engine Init:
    // negative on failure.
    virtual std::int32_t InitRenderer(const BenchPipelineKinds& kinds, std::int32_t windowId, std::uint64_t width,
                                      std::uint64_t height) = 0;
    // Painter made and initialised, registered under stream 0 with a 50 ms
    // frame wait: false on failure.
    virtual bool InitPainter(const BenchPipelineKinds& kinds) = 0;
    // Decoder and decoding engine on `queue`, decoder initialised; the
    // decoder's reports are posted for stream `windowId`: negative on failure.
    virtual std::int32_t InitDecoder(const BenchPipelineKinds& kinds, std::shared_ptr<VideoFrameQueue> queue,
                                     std::int32_t windowId) = 0;
    // The file reader engine on `queue`; the reader posts the stream's format
    // for output `windowId`.
    virtual std::unique_ptr<VideoFileReaderEngine> CreateFileReader(
        std::shared_ptr<VideoFrameQueue> queue, std::shared_ptr<VideoFileReaderEngine::EofListener> observer,
        std::int32_t windowId) = 0;
    virtual std::optional<GpuInfos> GetGpuInfos() = 0;

    virtual void StartRendering() = 0;
    virtual void StopRendering() = 0;
    virtual void StartDecoding() = 0;
    virtual void StopDecoding() = 0;
    // The file has been read to its end: decode what is left in the queue,
    // then give back every frame the decoder still holds.
    virtual void DrainDecoding() = 0;

    virtual void OnWindowSizeChanged(std::uint64_t width, std::uint64_t height) = 0;
    // The stream's format is known: lay stream 0 out on the window's screen.
    // False when the window has no screen.
    virtual bool SetStreamGeometry(std::int32_t windowId) = 0;
};

class BenchOverlay {
  public:
    virtual ~BenchOverlay() = default;
    virtual std::int32_t Init() = 0;   // negative on failure
    virtual std::int32_t Start() = 0;  // negative on failure
    virtual void OnWindowSizeChanged(std::uint64_t width, std::uint64_t height) = 0;
};

// The platform object and the application core's pipeline selection.
class BenchHost {
  public:
    virtual ~BenchHost() = default;
    // Initialises the platform with the program path and the overlay flags on.
    virtual void InitPlatform(const std::string& programPath) = 0;
    // The window manager (no event handler given to its dispatcher).
    virtual std::shared_ptr<BenchWindowSystem> CreateWindowSystem() = 0;
    // The first pipeline the platform offers for the default request; none
    // when there is none (a failure line is logged by the selection).
    virtual std::optional<BenchPipelineKinds> SelectVideoPipeline() = 0;
    virtual std::unique_ptr<BenchVideoPipeline> CreateVideoPipeline(BenchWindowSystem& windows) = 0;
    virtual std::shared_ptr<BenchOverlay> CreateOverlay(const std::string& writeLocation,
                                                        const std::string& resourcesPath) = 0;
    virtual std::optional<std::string> GetWriteLocation() = 0;
    virtual std::optional<std::string> GetResourcesPath() = 0;
    virtual CpuInfos GetCpuInfos() = 0;
};
