/*
 * Exercises a deterministic link simulator by sending numbered datagrams on its virtual clock and
 * recording when each one comes out. The tests check delay, rate limiting, the queue bound,
 * jitter, loss, duplication and the reorder window against exact times or expected counts. RunLink
 * advances the clock to each send time before sending, so deliveries due earlier fire first, and
 * then drains whatever is still in flight.
 */
#include "testing/link_simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

using KestroTest::LinkProfile;
using KestroTest::LinkSimulator;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Stores the low sixteen bits of the number little-endian in bytes 0 and 1, so size must be at
// least 2; for example 300 gives bytes 44 and 1.
LinkSimulator::Datagram Numbered(int number, std::size_t size = 4) {
    LinkSimulator::Datagram datagram(size, 0);
    datagram[0] = static_cast<std::uint8_t>(number & 0xFF);
    datagram[1] = static_cast<std::uint8_t>(number >> 8);
    return datagram;
}

// Inverse of Numbered: 44 | (1 << 8) gives back 300.
int NumberOf(const LinkSimulator::Datagram& datagram) {
    return datagram[0] | (datagram[1] << 8);
}

struct Arrival {
    int number;
    microseconds at;
    bool operator==(const Arrival&) const = default;
};

// Sends `count` datagrams, one every `spacing`, and drains the link.
std::vector<Arrival> RunLink(const LinkProfile& profile, int count, microseconds spacing,
                             LinkSimulator* out = nullptr, std::size_t size = 4) {
    LinkSimulator local(profile);
    // Passing a simulator lets the caller read its Stats afterwards; otherwise a local one with
    // the same profile is used.
    LinkSimulator& link = out != nullptr ? *out : local;
    std::vector<Arrival> arrivals;
    const auto record = [&](const LinkSimulator::Datagram& d) {
        // The arrival time is the simulator's virtual clock at delivery, not wall time.
        arrivals.push_back({NumberOf(d), link.Now()});
    };
    for (int i = 0; i < count; ++i) {
        link.AdvanceTo(spacing * i, record);
        link.Send(Numbered(i, size));
    }
    link.Drain(record);
    return arrivals;
}

TEST(LinkSimulatorTest, APerfectLinkDeliversEverythingInOrderAfterTheDelay) {
    LinkProfile profile;
    profile.delay = milliseconds(30);
    LinkSimulator link(profile);
    const auto arrivals = RunLink(profile, 5, milliseconds(10), &link);
    ASSERT_EQ(arrivals.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // Datagram i leaves at 10*i ms and arrives 30 ms later, so i=2 lands at 50 ms.
        EXPECT_EQ(arrivals[i], (Arrival{i, milliseconds(10 * i + 30)}));
    }
    EXPECT_EQ(link.Stats().delivered, 5u);
    EXPECT_EQ(link.InFlight(), 0u);
}

TEST(LinkSimulatorTest, NothingArrivesBeforeItsTimeAndRepliesTravelToo) {
    LinkProfile profile;
    profile.delay = milliseconds(20);
    LinkSimulator link(profile);
    std::vector<int> seen;
    const auto deliver = [&](const LinkSimulator::Datagram& d) {
        seen.push_back(NumberOf(d));
        if (NumberOf(d) == 1) {
            link.Send(Numbered(2));  // the answer leaves when the question arrives
        }
    };
    link.Send(Numbered(1));
    // At 19 ms the 20 ms delay has not elapsed; the reply sent at 20 ms in turn needs until 40 ms.
    link.AdvanceTo(milliseconds(19), deliver);
    EXPECT_TRUE(seen.empty());
    link.AdvanceTo(milliseconds(20), deliver);
    EXPECT_EQ(seen, (std::vector<int>{1}));
    link.AdvanceTo(milliseconds(39), deliver);
    EXPECT_EQ(seen, (std::vector<int>{1}));
    link.AdvanceTo(milliseconds(40), deliver);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(LinkSimulatorTest, TheRateLimitSpacesDatagramsAndTheQueueIsBounded) {
    LinkProfile profile;
    profile.rateBitsPerSecond = 80000;  // 1000 bytes take 100 ms
    profile.queueLimit = 3;
    LinkSimulator link(profile);
    std::vector<Arrival> arrivals;
    for (int i = 0; i < 5; ++i) {
        link.Send(Numbered(i, 1000));  // a burst at time 0
    }
    link.Drain([&](const LinkSimulator::Datagram& d) { arrivals.push_back({NumberOf(d), link.Now()}); });
    // Only three datagrams fit the queue limit. At 100 ms each, they arrive at 100, 200 and 300
    // ms, and the other two count as queue drops.
    EXPECT_EQ(arrivals,
              (std::vector<Arrival>{{0, milliseconds(100)}, {1, milliseconds(200)}, {2, milliseconds(300)}}));
    EXPECT_EQ(link.Stats().queueDrops, 2u);
}

TEST(LinkSimulatorTest, JitterStaysWithinItsBoundsAndNeverBeforeSending) {
    LinkProfile profile;
    profile.delay = milliseconds(5);
    profile.jitter = milliseconds(10);
    profile.seed = 7;
    const auto arrivals = RunLink(profile, 500, milliseconds(1));
    ASSERT_EQ(arrivals.size(), 500u);
    bool reordered = false;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        // Datagram n was sent at n ms, so with 5 ms delay and 10 ms jitter its arrival must fall
        // between sending and 15 ms after it.
        const microseconds sent = milliseconds(arrivals[i].number);
        EXPECT_GE(arrivals[i].at, sent);
        EXPECT_LE(arrivals[i].at, sent + milliseconds(15));
        reordered = reordered || (i > 0 && arrivals[i].number < arrivals[i - 1].number);
    }
    // Sends 1 ms apart with up to 10 ms jitter are expected to swap order at least once.
    EXPECT_TRUE(reordered);
}

TEST(LinkSimulatorTest, LossAndDuplicationFollowTheirRatesAndTheSeedReplaysExactly) {
    LinkProfile profile;
    profile.loss = 0.2;
    profile.duplicate = 0.1;
    profile.jitter = milliseconds(3);
    profile.reorderWindow = 2;
    profile.seed = 42;
    LinkSimulator link(profile);
    const auto first = RunLink(profile, 5000, milliseconds(1), &link);
    // Counts are checked against the rates with a tolerance, and every arrival is accounted for as
    // sent minus lost plus duplicated.
    EXPECT_NEAR(static_cast<double>(link.Stats().lost), 1000.0, 120.0);
    EXPECT_NEAR(static_cast<double>(link.Stats().duplicated), 400.0, 80.0);
    EXPECT_EQ(first.size(), 5000u - link.Stats().lost + link.Stats().duplicated);
    // The same seed must replay the identical sequence of numbers and times, while a different
    // seed must change it.
    EXPECT_EQ(RunLink(profile, 5000, milliseconds(1)), first);
    profile.seed = 43;
    EXPECT_NE(RunLink(profile, 5000, milliseconds(1)), first);
}

TEST(LinkSimulatorTest, ADatagramIsOvertakenByAtMostTheReorderWindow) {
    LinkProfile profile;
    profile.reorderWindow = 3;
    profile.seed = 5;
    LinkSimulator link(profile);
    const auto arrivals = RunLink(profile, 2000, microseconds(100), &link);
    ASSERT_EQ(arrivals.size(), 2000u);
    std::map<int, std::size_t> position;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        // Keying by number both confirms each datagram arrives once and records its arrival index.
        position[arrivals[i].number] = i;
    }
    ASSERT_EQ(position.size(), 2000u);  // each exactly once
    for (const auto& [number, at] : position) {
        std::size_t overtakers = 0;
        // An overtaker is any higher-numbered datagram delivered before this one.
        for (std::size_t i = 0; i < at; ++i) {
            overtakers += arrivals[i].number > number ? 1 : 0;
        }
        EXPECT_LE(overtakers, 3u) << number;
    }
    EXPECT_GT(link.Stats().reordered, 100u);
}

}  // namespace
