// Shared pieces of the Linux presentation tests: a decoded-picture holder
// with planes in memory, and a renderer on the hashing GPU backend whose
// main loop runs on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gpu/hashing_gpu_renderer.h"
#include "platform/mainloop/fake_main_loop.h"
#include "video/src/linux/linux_video_painter.h"
#include "video/src/linux/linux_video_renderer.h"
#include "video/src/soft_video_buffer.h"
#include "video/src/video_buffers_index.h"

namespace KestroTest {

// One picture as the decoder's holder describes it. Planes are stored with
// `padding` extra bytes per row; `direct` holders give their planes, the
// others copy them (and can fail on command).
class PlanePicture : public SoftVideoBuffer {
  public:
    // format: SoftVideoBuffer::kFormat*; chroma planes of 4:2:0 formats are
    // (w+1)/2 x (h+1)/2.
    void Fill(std::int32_t format, std::int32_t width, std::int32_t height, std::uint8_t seed, bool direct,
              std::int32_t padding = 0);
    // Bytes of the visible planes, rows packed (what the hashing backend hashes).
    std::vector<std::uint8_t> Packed() const;

    std::int32_t GetFormat() override { return format; }
    std::int32_t CopyBuffers(std::uint8_t* const* planes, std::size_t planeCount, const std::int32_t* pitches,
                             std::size_t pitchCount) override;
    const std::vector<BufferInfo>& GetBuffersInfos() const override { return infos; }
    std::vector<std::uint8_t*> GetData() override;

    std::int32_t format = kFormatYuv;
    std::vector<BufferInfo> infos;
    std::vector<std::vector<std::uint8_t>> planes;
    bool direct = true;
    bool failCopy = false;
};

// A listener that counts metrics reports and renderer failures.
class RendererListener : public VideoRendererInterface {
  public:
    void ReportMetrics(std::uint64_t averageMs, std::int64_t framesPerSecond) override {
        (void)averageMs;
        (void)framesPerSecond;
        ++reports;
    }
    void OnRendererRequireRecreate() override { ++recreate; }
    void OnRendererFatalError() override { ++fatal; }
    std::atomic<int> reports{0};
    std::atomic<int> recreate{0};
    std::atomic<int> fatal{0};
};

// A main loop that can be held: while held, posted tasks wait; the number
// of posts is counted and can be awaited.
class HoldableLoop : public KestroPlatform::MainLoop {
  public:
    HoldableLoop();
    ~HoldableLoop() override;
    bool PostTask(Task task) override;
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

    void Hold();
    void Release();
    // Waits until `count` tasks were posted in all.
    bool AwaitPosts(std::size_t count);
    // Waits until every task posted so far has run.
    bool AwaitIdle();

  private:
    KestroPlatform::FakeMainLoop loop;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::vector<Task> waiting;
    std::size_t posted = 0;
    std::size_t ran = 0;
};

// Five holders shared by the decoder side (the test) and one painter.
struct PictureSource {
    PictureSource();
    // Fills a free holder and publishes it; returns the holder.
    PlanePicture& Publish(std::int32_t format, std::int32_t width, std::int32_t height, std::uint8_t seed,
                          bool direct, std::int32_t padding = 0,
                          std::unique_ptr<VideoFrameStats> record = nullptr);

    std::shared_ptr<VideoBuffersIndex> index = std::make_shared<VideoBuffersIndex>();
    std::vector<std::shared_ptr<PlanePicture>> holders;
    std::shared_ptr<LinuxVideoPainter> painter;
};

}  // namespace KestroTest
