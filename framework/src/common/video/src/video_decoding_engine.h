#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "stats/stats_list.h"
#include "video/src/video_channel.h"
#include "video/src/video_decoder.h"
#include "video/src/video_decoder_interface.h"

// The "VideoDecoding" thread of one output: pops frames from the stream's
// queue, skips what cannot be decoded yet (before the first IDR frame, after
// a failure, after an unsupported size), decodes the rest and turns decoder
// failures into notifications for its listener.
//
// start, stop and InitDecoder on the owner's thread; PrintStats on any.
class VideoDecodingEngine {
  public:
    // Consecutive failed decodes that end the stream.
    static constexpr std::uint64_t kMaxConsecutiveFailures = 10;
    static constexpr std::int64_t kPopTimeoutMs = 10;

    VideoDecodingEngine(std::shared_ptr<VideoFrameQueue> queue, std::shared_ptr<VideoDecoder> decoder,
                        std::shared_ptr<VideoDecoderInterface> listener);
    ~VideoDecodingEngine();

    std::int32_t InitDecoder();
    void start();
    void stop();
    // Any thread. Once the queue has been emptied, the decoder gives out the
    // pictures it still holds (the input has ended: a local file's end).
    void Drain() { m_DrainRequested = true; }
    void PrintStats();
    void HandleError(std::int32_t code);
    std::recursive_mutex& GetLock() { return m_Mutex; }
    // Whether the loop ended by itself (init failure, fatal error).
    bool HasStoppedItself() const { return m_Stop.load() && m_Thread != nullptr; }

  private:
    void decode();

    std::shared_ptr<VideoFrameQueue> m_Queue;
    std::shared_ptr<VideoDecoder> m_Decoder;
    std::shared_ptr<VideoDecoderInterface> m_Listener;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_DrainRequested{false};
    std::unique_ptr<std::thread> m_Thread;
    StatsList m_Stats;
    std::uint8_t m_StatFps;
    std::chrono::steady_clock::time_point m_LastFpsReport{};
    std::int32_t m_DecodedThisSecond = 0;
    bool m_WaitingForIdr = true;
    bool m_WaitingForNewResolution = true;
    std::uint64_t m_ConsecutiveFailures = 0;
    std::int32_t m_Codec = VideoFrame::kCodecH264;
    std::uint64_t m_Width = 0;
    std::uint64_t m_Height = 0;
    std::recursive_mutex m_Mutex;
};
