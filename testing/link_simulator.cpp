/*
 * Simulates a one-way datagram link in virtual time. Send passes each datagram through a
 * rate-limited bottleneck with a bounded queue, then applies random loss, duplication and a
 * jittered delay. Enqueue may hold a datagram back until a random number of later ones have passed
 * it. AdvanceTo delivers, in arrival order, everything due by a given time. One seeded generator
 * drives every choice, so the same profile and calls reproduce the same run.
 */
#include "testing/link_simulator.h"

#include <algorithm>

namespace KestroTest {
// Used with the std heap functions, this comparator keeps the earliest arrival at the front. Ties
// go to the lower sequence number, preserving send order.
bool LinkSimulator::Later(const Flight& a, const Flight& b) {
    return a.arrival != b.arrival ? a.arrival > b.arrival : a.sequence > b.sequence;
}

LinkSimulator::LinkSimulator(const LinkProfile& profile) : m_Profile(profile), m_Random(profile.seed) {}

// Jitter is uniform in [-jitter, +jitter] and the result is never before departure. With delay 10,
// jitter 20 and a draw of -25, departure-15 is clamped to departure.
LinkSimulator::Clock LinkSimulator::Arrival(Clock departure) {
    Clock arrival = departure + m_Profile.delay;
    if (m_Profile.jitter.count() > 0) {
        std::uniform_int_distribution<std::int64_t> spread(-m_Profile.jitter.count(),
                                                           m_Profile.jitter.count());
        arrival += Clock(spread(m_Random));
    }
    return std::max(arrival, departure);
}

void LinkSimulator::Send(Datagram datagram) {
    ++m_Stats.sent;
    // The bottleneck: datagrams leave one after another at the link's rate.
    while (!m_Departures.empty() && m_Departures.front() <= m_Now) {
        m_Departures.pop_front();
    }
    Clock departure = m_Now;
    if (m_Profile.rateBitsPerSecond > 0) {
        // Tail drop: a full queue rejects the datagram before any loss or duplicate draw is made.
        if (m_Departures.size() >= m_Profile.queueLimit) {
            ++m_Stats.queueDrops;
            return;
        }
        const auto bits = static_cast<std::uint64_t>(datagram.size()) * 8;
        // Rounded-up serialisation time in millionths of a second: 1500 bytes (12000 bits) at
        // 1000000 bit/s gives 12000.
        const Clock serialisation((bits * 1000000 + m_Profile.rateBitsPerSecond - 1) /
                                  m_Profile.rateBitsPerSecond);
        // Transmission starts when the link is free, or now if it is already idle; the chained
        // m_BottleneckFree makes bursts queue back to back.
        departure = std::max(m_Now, m_BottleneckFree) + serialisation;
        m_BottleneckFree = departure;
        m_Departures.push_back(departure);
    }
    std::bernoulli_distribution lose(m_Profile.loss);
    std::bernoulli_distribution twice(m_Profile.duplicate);
    // Both draws happen every time, so a loss does not shift the random stream for later choices.
    const bool lost = lose(m_Random);
    const bool duplicated = twice(m_Random);
    if (lost) {
        ++m_Stats.lost;
        return;
    }
    // The duplicate takes a later sequence number but is enqueued first, with its own jittered
    // arrival.
    const std::uint64_t sequence = m_Sequence++;
    if (duplicated) {
        ++m_Stats.duplicated;
        Enqueue({Arrival(departure), m_Sequence++, datagram});
    }
    Enqueue({Arrival(departure), sequence, std::move(datagram)});
}

void LinkSimulator::Enqueue(Flight flight) {
    // Datagrams already held back count this one as passing them.
    for (auto& held : m_Held) {
        if (held.overtakers > 0) {
            --held.overtakers;
        }
    }
    std::size_t overtakers = 0;
    if (m_Profile.reorderWindow > 0) {
        // Inclusive range 0..reorderWindow; a draw of 0 sends the datagram straight into flight.
        std::uniform_int_distribution<std::size_t> pick(0, m_Profile.reorderWindow);
        overtakers = pick(m_Random);
    }
    // m_LastArrival is the latest arrival scheduled so far; released datagrams are placed after
    // it.
    m_LastArrival = std::max(m_LastArrival, flight.arrival);
    if (overtakers > 0) {
        m_Held.push_back({std::move(flight), overtakers});
    } else {
        m_InFlight.push_back(std::move(flight));
        std::push_heap(m_InFlight.begin(), m_InFlight.end(), Later);
    }
    ReleaseHeld(false);
}

void LinkSimulator::ReleaseHeld(bool all) {
    // Release is FIFO: only the front's count is checked, so a later held datagram at zero waits
    // behind an earlier one.
    while (!m_Held.empty() && (all || m_Held.front().overtakers == 0)) {
        Flight flight = std::move(m_Held.front().flight);
        m_Held.pop_front();
        // It arrives just after the last datagram that passed it.
        if (flight.arrival <= m_LastArrival) {
            flight.arrival = m_LastArrival + Clock(1);
            ++m_Stats.reordered;
        }
        m_LastArrival = flight.arrival;
        m_InFlight.push_back(std::move(flight));
        std::push_heap(m_InFlight.begin(), m_InFlight.end(), Later);
    }
}

void LinkSimulator::AdvanceTo(Clock until, const Deliver& deliver) {
    for (;;) {
        // Held datagrams whose overtakers never came leave once the clock
        // passes the last arrival: the window closes with the traffic.
        if (!m_Held.empty() && (m_InFlight.empty() || m_InFlight.front().arrival > until)) {
            if (m_LastArrival < until) {
                ReleaseHeld(true);
            }
        }
        if (m_InFlight.empty() || m_InFlight.front().arrival > until) {
            break;
        }
        // Takes the earliest arrival off the heap and advances the clock to it, never backwards.
        std::pop_heap(m_InFlight.begin(), m_InFlight.end(), Later);
        Flight flight = std::move(m_InFlight.back());
        m_InFlight.pop_back();
        m_Now = std::max(m_Now, flight.arrival);
        ++m_Stats.delivered;
        deliver(flight.datagram);
    }
    // The clock reaches `until` even when nothing was delivered.
    m_Now = std::max(m_Now, until);
}

LinkSimulator::Clock LinkSimulator::Drain(const Deliver& deliver) {
    // Releases everything held and jumps to each next arrival until nothing is left. The return
    // value is the final virtual time.
    while (InFlight() > 0) {
        ReleaseHeld(true);
        AdvanceTo(m_InFlight.front().arrival, deliver);
    }
    return m_Now;
}

}  // namespace KestroTest
