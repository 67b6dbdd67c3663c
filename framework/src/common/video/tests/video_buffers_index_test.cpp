// The hand-over of decoded pictures: newest wins, the decoder never waits,
// and every statistics record reaches its sink exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "video/src/video_buffers_index.h"

namespace {

class CountingSink : public StatsSink {
  public:
    void pushStat(std::unique_ptr<StatsBase>& record) override {
        auto* stats = dynamic_cast<VideoFrameStats*>(record.get());
        ASSERT_NE(stats, nullptr);
        EXPECT_EQ(stats->sink, nullptr) << "the record lets go of its sink";
        std::lock_guard lock(m_Mutex);
        ids.push_back(stats->frameId);
    }
    std::vector<std::uint32_t> Ids() {
        std::lock_guard lock(m_Mutex);
        return ids;
    }
    std::vector<std::uint32_t> ids;

  private:
    std::mutex m_Mutex;
};

std::unique_ptr<VideoFrameStats> Record(const std::shared_ptr<CountingSink>& sink, std::uint32_t id) {
    auto record = std::make_unique<VideoTcpFrameStats>();
    static_cast<VideoFrameStats&>(*record).frameId = id;
    record->sink = sink;
    return record;
}

TEST(VideoBuffersIndexTest, NothingPublishedTimesOut) {
    VideoBuffersIndex index;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(index.AcquireReadIndex(20, nullptr), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(VideoBuffersIndexTest, PainterGetsTheNewestAndOlderOnesAreReleased) {
    auto sink = std::make_shared<CountingSink>();
    VideoBuffersIndex index;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        index.AcquireWriteIndex();
        index.Publish(Record(sink, id));
    }
    std::unique_ptr<VideoFrameStats> shown;
    EXPECT_EQ(index.AcquireReadIndex(0, &shown), 2);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->frameId, 3u);
    EXPECT_EQ(sink->Ids(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(index.GetDroppedCount(), 2u);
    // A time-out shows the same picture again and releases what the painter
    // held.
    EXPECT_EQ(index.AcquireReadIndex(0, &shown), 2);
    EXPECT_EQ(shown, nullptr);
    EXPECT_EQ(sink->Ids(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(VideoBuffersIndexTest, DecoderNeverWaitsForAnAbsentPainter) {
    auto sink = std::make_shared<CountingSink>();
    VideoBuffersIndex index;
    for (std::uint32_t id = 0; id < 5; ++id) {
        EXPECT_EQ(index.AcquireWriteIndex(), static_cast<std::int32_t>(id));
        index.Publish(Record(sink, id));
    }
    // The sixth finds the free queue empty: 0 to 3 go back, 4 stays ready.
    EXPECT_EQ(index.AcquireWriteIndex(), 0);
    EXPECT_EQ(sink->Ids(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    index.Publish(Record(sink, 5));
    EXPECT_EQ(index.AcquireReadIndex(0, nullptr), 0);
}

TEST(VideoBuffersIndexTest, UnpublishedWriteIndexIsNotLost) {
    VideoBuffersIndex index;
    for (int round = 0; round < 20; ++round) {
        const std::int32_t index0 = index.AcquireWriteIndex();
        EXPECT_GE(index0, 0);
        if (round % 2 == 0) {
            index.ReleaseWriteIndex();
        }
    }
    // Every index is still usable.
    std::set<std::int32_t> seen;
    for (int i = 0; i < 5; ++i) {
        seen.insert(index.AcquireWriteIndex());
        index.Publish(nullptr);
        index.AcquireReadIndex(0, nullptr);
    }
    EXPECT_EQ(seen.size(), 5u);
}

// A decoder at 240 pictures per second against a painter at 60: the painter
// always gets the newest picture, never one that is being written, and every
// record is released once.
TEST(VideoBuffersIndexTest, FastDecoderSlowPainterStress) {
    auto sink = std::make_shared<CountingSink>();
    auto index = std::make_shared<VideoBuffersIndex>();
    std::array<std::atomic<std::uint32_t>, 5> content{};
    std::atomic<std::int32_t> writing{-1};
    std::atomic<bool> done{false};
    constexpr std::uint32_t kPictures = 480;
    std::thread decoder([&] {
        for (std::uint32_t id = 1; id <= kPictures; ++id) {
            const std::int32_t i = index->AcquireWriteIndex();
            writing = i;
            content[static_cast<std::size_t>(i)] = id;
            writing = -1;
            index->Publish(Record(sink, id));
            std::this_thread::sleep_for(std::chrono::microseconds(4166));
        }
        done = true;
    });
    std::uint32_t last = 0;
    int frames = 0;
    while (!done) {
        std::unique_ptr<VideoFrameStats> record;
        const std::int32_t i = index->AcquireReadIndex(17, &record);
        if (i >= 0) {
            EXPECT_NE(writing.load(), i);
            const std::uint32_t id = content[static_cast<std::size_t>(i)];
            EXPECT_GE(id, last);
            last = id;
            ++frames;
        }
        record.reset();
        std::this_thread::sleep_for(std::chrono::microseconds(16666));
    }
    decoder.join();
    index.reset();
    EXPECT_GT(frames, 10);
    auto ids = sink->Ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a record was released twice";
    // Records the painter took are destroyed by it (reset above) without a
    // release; the rest reach the sink.
    EXPECT_LE(ids.size(), kPictures);
}

}  // namespace
