#pragma once

#include <cstddef>
#include <cstdint>

namespace KestroUtils {

// Names the calling thread. Linux allows 15 characters: longer names are cut
// to their first 15 (log lines keep the full name). Nothing is logged.
void SetThreadName(const char* name);

// Scheduling of the calling thread:
//   0  the current policy's minimum priority
//   1  SCHED_OTHER, half the range of its priorities
//   2  SCHED_RR, two thirds of the real-time priority cap
//   3  SCHED_RR at the real-time priority cap
//   >3 nothing
// Real-time priorities are capped at kMaxRealtimePriority so that a busy
// thread cannot starve the machine. A failure (usually: no privilege for
// real-time scheduling) is logged once per process and the thread keeps its
// scheduling.
void SetThreadPrio(std::uint32_t level);

inline constexpr int kMaxRealtimePriority = 10;
inline constexpr std::size_t kMaxThreadNameLength = 15;

}  // namespace KestroUtils
