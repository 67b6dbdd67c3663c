#pragma once

// A seeded network link on a virtual clock, for tests that need loss, delay,
// jitter, duplication, reordering and a rate limit they can replay exactly.
// The test sends datagrams into the link and advances the clock; the link
// hands each datagram that has arrived by then to the test's delivery
// function, in arrival order, with the clock set to its arrival time. The
// same profile and seed give the same deliveries on every run and machine.
//
// Single-threaded: one thread sends, advances and receives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <vector>

namespace KestroTest {

struct LinkProfile {
    // One-way delay every datagram takes.
    std::chrono::microseconds delay{0};
    // Uniform variation of the delay, +- this much (never before sending).
    std::chrono::microseconds jitter{0};
    // Probability that a datagram is lost.
    double loss = 0.0;
    // Probability that a datagram arrives twice (the copy has its own jitter).
    double duplicate = 0.0;
    // A datagram may be overtaken by up to this many datagrams sent after it.
    std::size_t reorderWindow = 0;
    // Bits per second of the bottleneck; 0: unlimited.
    std::uint64_t rateBitsPerSecond = 0;
    // Datagrams waiting for the bottleneck beyond this many are dropped.
    std::size_t queueLimit = 1000;
    std::uint64_t seed = 1;
};

struct LinkStats {
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t queueDrops = 0;
};

class LinkSimulator {
  public:
    using Datagram = std::vector<std::uint8_t>;
    using Clock = std::chrono::microseconds;  // time since the link was made
    using Deliver = std::function<void(const Datagram&)>;

    explicit LinkSimulator(const LinkProfile& profile);

    Clock Now() const { return m_Now; }

    // Puts a datagram on the link at Now().
    void Send(Datagram datagram);
    // Moves the clock to `until` (never backwards), delivering every datagram
    // that arrives by then. `deliver` may send (replies enter the link at the
    // arrival time of what they answer).
    void AdvanceTo(Clock until, const Deliver& deliver);
    void AdvanceBy(Clock step, const Deliver& deliver) { AdvanceTo(m_Now + step, deliver); }
    // Advances until nothing is in flight any more; returns the final time.
    Clock Drain(const Deliver& deliver);
    // Datagrams sent and neither delivered nor lost yet.
    std::size_t InFlight() const { return m_InFlight.size() + m_Held.size(); }

    const LinkStats& Stats() const { return m_Stats; }

  private:
    struct Flight {
        Clock arrival;
        std::uint64_t sequence;  // send order, breaks ties
        Datagram datagram;
    };
    struct Held {
        Flight flight;
        std::size_t overtakers;  // later datagrams still to pass it
    };

    // Heap order: the earliest arrival (then the earliest sent) on top.
    static bool Later(const Flight& a, const Flight& b);
    Clock Arrival(Clock departure);
    void Enqueue(Flight flight);
    void ReleaseHeld(bool all);

    LinkProfile m_Profile;
    std::mt19937_64 m_Random;
    Clock m_Now{0};
    Clock m_BottleneckFree{0};
    std::uint64_t m_Sequence = 0;
    std::deque<Clock> m_Departures;  // of datagrams still waiting for the bottleneck
    std::vector<Flight> m_InFlight;  // a heap ordered by (arrival, sequence)
    std::deque<Held> m_Held;
    Clock m_LastArrival{0};
    LinkStats m_Stats;
};

}  // namespace KestroTest
