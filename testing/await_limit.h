#pragma once

// The one bound on anything a test awaits (a peer's line, an engine event, a
// state change). It is reached only when the code under test is broken, so it
// is generous; loaded machines and sanitizer builds stretch it further with
// KESTRO_TEST_TIMEOUT_MULTIPLIER (a positive number, default 1).
// Any thread.

#include <chrono>

namespace KestroTest {

// The unscaled bound.
inline constexpr std::chrono::milliseconds kBaseAwaitLimit{10000};

// Parses a multiplier as given in KESTRO_TEST_TIMEOUT_MULTIPLIER: a number
// from 1 to 100; anything else (unset, empty, garbage, out of range) is 1.
double ParseTimeoutMultiplier(const char* text);

// kBaseAwaitLimit times the multiplier of the environment, read once.
std::chrono::milliseconds AwaitLimit();

// The same limit as a value for code that used a constant.
inline const std::chrono::milliseconds kAwaitLimit = AwaitLimit();

}  // namespace KestroTest
