/*
 * Checks that DropCollector turns one drop's begin, file and complete calls into a started event
 * followed by a completed or cancelled event. It also checks how refused paths and extra files are
 * counted.
 */
#include "linux/drop_collector.h"

#include <gtest/gtest.h>

#include <vector>

namespace QOZ {
namespace {

class DropCollectorTest : public ::testing::Test {
  protected:
    // Returns event i as the window event of type T, or null when the index is out of range or the
    // event has another type.
    template <typename T>
    const T* At(std::size_t i) const {
        if (i >= posted.size()) {
            return nullptr;
        }
        const auto* group = std::get_if<KestroWindowEvents>(&posted[i]);
        return group != nullptr ? std::get_if<T>(group) : nullptr;
    }

    std::vector<KestroEvent> posted;
    // Declared after `posted`, which therefore exists before the collector's callback can run.
    DropCollector drops{[this](const KestroEvent& event) { posted.push_back(event); }};
};

TEST_F(DropCollectorTest, FilesOfOneDropArriveTogetherWithThePoint) {
    drops.Begin(3);
    drops.File(3, "/home/u/a.txt");
    drops.File(3, "/home/u/b c.png");
    drops.Complete(3, 40, 50);
    ASSERT_EQ(posted.size(), 2u);
    ASSERT_NE(At<KestroWindowDragNDropStartedEvent>(0), nullptr);
    EXPECT_EQ(At<KestroWindowDragNDropStartedEvent>(0)->windowId, 3);
    const auto* done = At<KestroWindowDragNDropCompletedEvent>(1);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->windowId, 3);
    // Paths arrive in the order they were given, spaces included.
    EXPECT_EQ(done->paths, (std::vector<std::string>{"/home/u/a.txt", "/home/u/b c.png"}));
    EXPECT_EQ(done->x, 40);
    EXPECT_EQ(done->y, 50);
}

TEST_F(DropCollectorTest, NothingUsableCancelsAndUnusablePathsAreCounted) {
    drops.Begin(1);
    drops.File(1, "");
    drops.File(1, "relative/path");
    // One character longer than kMaxPathLength, this path is refused.
    drops.File(1, "/" + std::string(DropCollector::kMaxPathLength, 'x'));
    drops.Complete(1, 0, 0);
    ASSERT_EQ(posted.size(), 2u);
    ASSERT_NE(At<KestroWindowDragNDropCancelledEvent>(1), nullptr);
    EXPECT_EQ(At<KestroWindowDragNDropCancelledEvent>(1)->windowId, 1);
    // The empty path, the relative path and the overlong path each count as refused.
    EXPECT_EQ(drops.RefusedCount(), 3u);
    // A completion without a drop posts nothing.
    drops.Complete(1, 0, 0);
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(DropCollectorTest, ManyFilesAreBounded) {
    drops.Begin(2);
    // Five files beyond the limit are sent; those five are refused and counted, and the first
    // kMaxDroppedFiles are kept.
    for (std::size_t i = 0; i < DropCollector::kMaxDroppedFiles + 5; ++i) {
        drops.File(2, "/f" + std::to_string(i));
    }
    drops.Complete(2, 1, 1);
    const auto* done = At<KestroWindowDragNDropCompletedEvent>(1);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->paths.size(), DropCollector::kMaxDroppedFiles);
    EXPECT_EQ(drops.RefusedCount(), 5u);
}

}  // namespace
}  // namespace QOZ
