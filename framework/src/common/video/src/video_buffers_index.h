#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "video/src/video_frame_stats.h"

// The hand-over of decoded pictures from the decoder to the painter: five
// buffer indices, a free queue and a ready queue under one lock. The decoder
// takes a free index, fills that holder and publishes it; the painter takes
// the newest ready index and gives it back on its next turn. When the painter
// falls behind, older ready pictures are dropped, never the newest, and the
// decoder never waits.
//
// Each index carries the statistics record of the picture last published in
// it; the record is released (handed to its sink) when the picture is shown,
// dropped or replaced.
//
// Decoder thread: AcquireWriteIndex, Publish, ReleaseWriteIndex. Painter
// thread: AcquireReadIndex.
class VideoBuffersIndex {
  public:
    static constexpr std::int32_t kCount = 5;

    VideoBuffersIndex();
    ~VideoBuffersIndex();

    std::int32_t GetCount() const { return kCount; }

    std::int32_t AcquireWriteIndex();
    // Makes the write index ready, with its picture's statistics record.
    void Publish(std::unique_ptr<VideoFrameStats> record);
    // The write index could not be filled: it goes back to the free queue.
    void ReleaseWriteIndex();
    // The index to show: the newest ready one (the previous read index goes
    // back to the free queue), the previous one after `timeoutMs` without a
    // new picture, or -1 when nothing was ever shown. `record`, when given,
    // receives the shown picture's statistics record.
    std::int32_t AcquireReadIndex(std::int64_t timeoutMs, std::unique_ptr<VideoFrameStats>* record);

    // How many pictures were dropped unseen.
    std::uint64_t GetDroppedCount();

  private:
    void Reclaim();

    std::array<std::unique_ptr<VideoFrameStats>, kCount> m_Stats;
    std::deque<std::int32_t> m_Free;
    std::int32_t m_WriteIndex = -1;
    std::deque<std::int32_t> m_Ready;
    std::int32_t m_ReadIndex = -1;
    std::uint64_t m_Dropped = 0;
    std::mutex m_Mutex;
    std::condition_variable m_ReadySignal;
    std::atomic<bool> m_NewPicture{false};
};
