// The KUFP receive path behind a seeded lossy link (testing/link_simulator.h):
// reordered, duplicated, delayed and lost chunks, replayable by seed.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kufp_test_channel.h"
#include "testing/link_simulator.h"

namespace {

using KestroTest::LinkProfile;
using KestroTest::LinkSimulator;
using KufpTest::Datagram;
using KufpTest::Feed;
using KufpTest::SplitPayload;
using KufpTest::TestKufpChannel;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each 8-byte payload splits into parts of 3, 3 and 2 bytes, so a frame has three chunks (max 2)
// and the stream has 180 chunks.
constexpr int kFrames = 60;
constexpr std::size_t kChunkPayload = 3;

std::vector<std::uint8_t> PayloadOf(int frame) {
    std::vector<std::uint8_t> payload(8);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Bytes wrap at 256, so payloads repeat every 16 frames; the checks compare payloads by
        // frame id, so the repeats do no harm.
        payload[i] = static_cast<std::uint8_t>(frame * 16 + static_cast<int>(i));
    }
    return payload;
}

// Sends kFrames frames of three chunks, one frame every 2 ms, through `link`
// into `channel`, then lets the link drain.
void Stream(LinkSimulator& link, TestKufpChannel& channel) {
    const auto deliver = [&](const LinkSimulator::Datagram& datagram) { Feed(channel, datagram); };
    for (int frame = 0; frame < kFrames; ++frame) {
        // Advancing the link clock before sending delivers what is due by then, so arrivals
        // interleave with sends.
        link.AdvanceTo(milliseconds(2 * frame), deliver);
        const auto parts = SplitPayload(PayloadOf(frame), kChunkPayload);
        const auto max = static_cast<std::uint16_t>(parts.size() - 1);
        for (std::uint16_t number = 0; number <= max; ++number) {
            // Frame ids stay below 60 and never wrap in the 8-bit field.
            link.Send(Datagram({2, 2, static_cast<std::uint8_t>(frame), number, max}, parts[number]));
        }
    }
    // Drain hands over the datagrams the link still holds, so nothing waits past the end of the
    // run.
    link.Drain(deliver);
}

struct LinkCase {
    const char* name;
    LinkProfile profile;
};

TEST(KufpLinkTest, ReorderedDuplicatedAndDelayedChunksStillGiveEveryFrameOnceInOrder) {
    const LinkCase cases[] = {
        {"delay and jitter", {milliseconds(20), microseconds(1500), 0.0, 0.0, 0, 0, 1000, 1}},
        {"duplicates", {milliseconds(5), microseconds(0), 0.0, 0.3, 0, 0, 1000, 2}},
        {"reordering", {milliseconds(5), microseconds(0), 0.0, 0.0, 2, 0, 1000, 3}},
        {"all of them at 2 Mbit/s", {milliseconds(10), microseconds(800), 0.0, 0.2, 2, 2000000, 1000, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new channel and link for each case, so no state or link randomness carries over
        // between cases.
        TestKufpChannel channel(9, nullptr);
        LinkSimulator link(c.profile);
        Stream(link, channel);
        const auto report = channel.report();
        std::vector<int> expectedIds;
        std::vector<std::vector<std::uint8_t>> expectedFrames;
        for (int frame = 0; frame < kFrames; ++frame) {
            expectedIds.push_back(frame);
            expectedFrames.push_back(PayloadOf(frame));
        }
        EXPECT_EQ(report.frameIds, expectedIds);
        EXPECT_EQ(report.frames, expectedFrames);
        EXPECT_TRUE(report.lostIds.empty());
        EXPECT_EQ(link.Stats().lost, 0u);
    }
}

TEST(KufpLinkTest, LostChunksCostTheirFramesOnlyAndTheSeedReplaysTheRun) {
    LinkProfile profile;
    profile.delay = milliseconds(8);
    profile.jitter = microseconds(500);
    profile.loss = 0.05;
    profile.reorderWindow = 1;
    profile.seed = 11;
    auto run = [&] {
        TestKufpChannel channel(9, nullptr);
        LinkSimulator link(profile);
        Stream(link, channel);
        return channel.report();
    };
    const auto report = run();
    ASSERT_FALSE(report.frameIds.empty());
    std::set<int> seen;
    // Delivered ids must be unique and strictly rising, and each must carry its own payload.
    for (std::size_t i = 0; i < report.frameIds.size(); ++i) {
        const int id = report.frameIds[i];
        EXPECT_TRUE(seen.insert(id).second) << "frame " << id << " delivered twice";
        EXPECT_EQ(report.frames[i], PayloadOf(id)) << "frame " << id;
        if (i > 0) {
            EXPECT_GT(id, report.frameIds[i - 1]);
        }
    }
    // Lost ids join the same set, so a frame that is both delivered and lost fails the insert.
    for (int id : report.lostIds) {
        EXPECT_TRUE(seen.insert(id).second) << "frame " << id << " both delivered and lost";
    }
    // Relies on seed 11 losing at least one chunk, and a single lost chunk costs its whole frame.
    EXPECT_LT(report.frameIds.size(), static_cast<std::size_t>(kFrames));  // 5 % of 180 chunks did go
    // The same profile and seed give the same deliveries and losses.
    const auto again = run();
    EXPECT_EQ(again.frameIds, report.frameIds);
    EXPECT_EQ(again.lostIds, report.lostIds);
}

}  // namespace
