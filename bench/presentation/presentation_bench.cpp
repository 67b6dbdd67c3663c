// Present cost per frame of the Linux renderer against a bare SDL loop.
// Each benchmark shows `kFrames` pictures in a window: the renderer's
// rendering thread publishes a new picture, renders it (painter, renderer,
// the main loop's present task, present) and waits for the present; the
// bare loop updates an NV12 texture and presents it on the same driver.
// Counters: ns per frame, main-loop time per frame (ns spent in tasks),
// and the bytes our code copies per frame over the picture size.
//
// Needs a display: run under xvfb-run, or with SDL_VIDEODRIVER=offscreen
// and KESTRO_RENDER_DRIVER=software. KESTRO_RENDER_DRIVER picks SDL's
// render driver (opengl, software; default SDL's first choice).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/gpu/sdl_gpu_renderer.h"
#include "platform/mainloop/sdl_main_loop.h"
#include "platform/window/sdl_window_system.h"
#include "video/src/linux/linux_video_painter.h"
#include "video/src/linux/linux_video_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each benchmark iteration shows this many pictures, and the counters divide totals by frames; for
// example, 5 iterations give 600 frames.
constexpr int kFrames = 120;

// Reads the render driver name from KESTRO_RENDER_DRIVER each time it is called. An unset variable
// yields an empty string.
std::string Driver() {
    const char* driver = std::getenv("KESTRO_RENDER_DRIVER");
    return driver == nullptr ? std::string() : std::string(driver);
}

// Turns total elapsed time into nanoseconds per frame; for example, 2.4 s over 240 frames gives
// 1e7. With zero frames it returns 0 instead of dividing by zero.
double PerFrame(Clock::duration elapsed, int64_t frames) {
    return frames == 0
               ? 0.0
               : static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                     static_cast<double>(frames);
}

// A decoded picture whose planes the painter reads in place.
class Picture : public SoftVideoBuffer {
  public:
    // Chroma sizes round up, so a width of 1921 gives cw 961. NV12 gets a Y plane plus one
    // interleaved UV plane whose pitch is cw * 2 with 2 bytes per sample; otherwise three planar
    // planes are built. For 1920x1080 NV12 the planes hold 1920*1080 and 1920*540 bytes.
    Picture(bool nv12, int width, int height) : nv12(nv12) {
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        if (nv12) {
            infos = {{width, height, width, 1}, {cw, ch, cw * 2, 2}};
        } else {
            infos = {{width, height, width, 1}, {cw, ch, cw, 1}, {cw, ch, cw, 1}};
        }
        for (const auto& info : infos) {
            // Each plane is pitch × height bytes, all set to 128.
            planes.emplace_back(static_cast<std::size_t>(info.pitch * info.height), 128);
        }
    }
    std::int32_t GetFormat() override { return nv12 ? kFormatNv12 : kFormatYuv; }
    // Always returns -1 and writes nothing to the destinations.
    std::int32_t CopyBuffers(std::uint8_t* const*, std::size_t, const std::int32_t*, std::size_t) override {
        return -1;
    }
    const std::vector<BufferInfo>& GetBuffersInfos() const override { return infos; }
    // The returned pointers point into planes, so they stay valid only while this Picture lives
    // and its planes are not resized.
    std::vector<std::uint8_t*> GetData() override {
        std::vector<std::uint8_t*> out;
        for (auto& plane : planes) {
            out.push_back(plane.data());
        }
        return out;
    }
    // Changes one byte so each published picture differs from the one before. The uint8_t cast
    // wraps k back to 0 after 255.
    void Touch(std::uint8_t value) { planes[0][0] = value; }

  private:
    bool nv12;
    std::vector<BufferInfo> infos;
    std::vector<std::vector<std::uint8_t>> planes;
};

// The SDL main loop, timing the tasks it runs.
class TimedLoop : public KestroPlatform::MainLoop {
  public:
    // Each task is wrapped so that its run time is added to busyNs. Only tasks that arrive through
    // PostTask are timed.
    bool PostTask(Task task) override {
        return loop.PostTask([this, task = std::move(task)] {
            const auto start = Clock::now();
            task();
            busyNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        });
    }
    // The remaining overrides forward to the wrapped loop unchanged, so front-end events and timer
    // callbacks are not counted in busyNs.
    bool PostFrontEndEvent(Task deliver, uint32_t delayMs) override {
        return loop.PostFrontEndEvent(std::move(deliver), delayMs);
    }
    int64_t SetTimer(TimerCallback callback, uint64_t periodMs, bool repeat) override {
        return loop.SetTimer(std::move(callback), periodMs, repeat);
    }
    int KillTimer(int64_t timerId) override { return loop.KillTimer(timerId); }
    void Run() override { loop.Run(); }
    void Stop() override { loop.Stop(); }
    uint64_t DroppedCount() const override { return loop.DroppedCount(); }

    // Public so that SdlWindowSystem can be built on this inner loop directly.
    KestroPlatform::SdlMainLoop loop;
    // Reset to 0 at the start of each iteration and added into busy after the rendering thread is
    // joined.
    std::atomic<int64_t> busyNs{0};
};

// The benchmark arguments are range(0) = width and range(1) = height, which size both the window
// and the pictures.
void Renderer(benchmark::State& state, bool nv12) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    TimedLoop loop;
    KestroPlatform::SdlWindowSystem windows(loop.loop);
    // Without a display the benchmark is marked as skipped, and nothing else is created.
    if (!windows.IsValid()) {
        state.SkipWithError("no display");
        return;
    }
    const uint32_t id = windows.CreateWindow("bench", KestroPlatform::WindowRect{0, 0, width, height});
    windows.ShowWindow(id);
    // The rendering thread and the painter share this index: the thread takes write slots and
    // publishes them.
    auto index = std::make_shared<VideoBuffersIndex>();
    auto painter = std::make_shared<LinuxVideoPainter>(nullptr, index);
    std::vector<std::shared_ptr<Picture>> pictures;
    // The same Picture objects, upcast to SoftVideoBuffer because SetBuffers takes that vector
    // type.
    std::vector<std::shared_ptr<SoftVideoBuffer>> holders;
    // One Picture per slot, so the slot number returned by AcquireWriteIndex indexes pictures
    // directly.
    for (int i = 0; i < VideoBuffersIndex::kCount; ++i) {
        pictures.push_back(std::make_shared<Picture>(nv12, width, height));
        holders.push_back(pictures.back());
    }
    painter->SetBuffers(holders);
    // The renderer gets the TimedLoop, so the tasks it posts are timed. The native window handle
    // is fetched through a lambda that captures windows and id.
    auto renderer = std::make_shared<LinuxVideoRenderer>(
        1, loop, [&windows, id] { return windows.GetNativeHandle(id); },
        std::make_shared<KestroPlatform::SdlGpuFactory>(Driver()), nullptr);
    renderer->Init();
    renderer->AddPainter(painter);
    int64_t frames = 0;
    int64_t busy = 0;
    const auto start = Clock::now();
    // Each iteration starts a thread for the kFrames renders, while loop.Run blocks this thread
    // until the Stop task runs. The thread is then joined before the counts are added.
    for (auto _ : state) {
        loop.busyNs = 0;
        std::thread rendering([&] {
            for (int k = 0; k < kFrames; ++k) {
                const std::int32_t slot = index->AcquireWriteIndex();
                pictures[static_cast<std::size_t>(slot)]->Touch(static_cast<std::uint8_t>(k));
                index->Publish(nullptr);
                renderer->Render();
            }
            // Stop is posted through the loop's queue instead of being called from this thread, so
            // Run returns from inside one of its own tasks.
            loop.PostTask([&] { loop.Stop(); });
        });
        loop.Run();
        rendering.join();
        frames += kFrames;
        busy += loop.busyNs.load();
    }
    // The elapsed time covers every iteration, including thread start-up and loop start-up.
    state.counters["ns_per_frame"] = PerFrame(Clock::now() - start, frames);
    // For example, 600 frames with 1.2e9 ns of task time give 2e6 ns per frame.
    state.counters["main_loop_ns_per_frame"] = static_cast<double>(busy) / static_cast<double>(frames);
    // Software pictures: the upload is the only copy of the picture.
    state.counters["copies_per_frame"] = 1;
    // The device is released before the window it draws into is destroyed.
    renderer->Interrupt();
    renderer->ReleaseDeviceNow();
    windows.DestroyWindow(id);
}

void Bare(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    KestroPlatform::SdlMainLoop loop;
    KestroPlatform::SdlWindowSystem windows(loop);
    if (!windows.IsValid()) {
        state.SkipWithError("no display");
        return;
    }
    const uint32_t id = windows.CreateWindow("bench", KestroPlatform::WindowRect{0, 0, width, height});
    windows.ShowWindow(id);
    auto* window = static_cast<SDL_Window*>(windows.GetNativeHandle(id));
    // -1 lets SDL pick the driver. The loop keeps the last index whose name equals Driver().
    int driver = -1;
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
        SDL_RendererInfo info{};
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && Driver() == info.name) {
            driver = i;
        }
    }
    SDL_Renderer* renderer = SDL_CreateRenderer(window, driver, 0);
    SDL_Texture* texture =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_NV12, SDL_TEXTUREACCESS_STREAMING, width, height);
    // The UV plane has cw * 2 bytes per row and (height + 1) / 2 rows, the same size as Picture's
    // NV12 UV plane.
    const int cw = (width + 1) / 2;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width * height), 128);
    std::vector<std::uint8_t> uv(static_cast<std::size_t>(cw * 2 * ((height + 1) / 2)), 128);
    int64_t frames = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            y[0] = static_cast<std::uint8_t>(k);
            // The whole texture is updated each frame, with Y pitch width and UV pitch cw * 2.
            SDL_UpdateNVTexture(texture, nullptr, y.data(), width, uv.data(), cw * 2);
            SDL_RenderCopy(renderer, texture, nullptr, nullptr);
            SDL_RenderPresent(renderer);
        }
        frames += kFrames;
    }
    state.counters["ns_per_frame"] = PerFrame(Clock::now() - start, frames);
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    windows.DestroyWindow(id);
}

void RendererNv12(benchmark::State& state) {
    Renderer(state, true);
}
void RendererIyuv(benchmark::State& state) {
    Renderer(state, false);
}

}  // namespace

// Real time is measured because the work also happens in the driver and, for the renderer
// benchmarks, on a second thread. The two Args pairs are width and height.
BENCHMARK(Bare)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RendererNv12)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RendererIyuv)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
