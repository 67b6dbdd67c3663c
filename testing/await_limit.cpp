/*
 * Scales the ten-second test await bound by a multiplier from the environment. The multiplier is
 * parsed strictly and the result is computed once per process.
 */
#include "testing/await_limit.h"

#include <cstdlib>
#include <string>

namespace KestroTest {

double ParseTimeoutMultiplier(const char* text) {
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Rejects text with no digits, trailing characters, and values outside 1..100; the negated
    // range test also rejects NaN. "2.5" gives 2.5, "2x" gives 1.
    if (end == text || *end != '\0' || !(value >= 1.0 && value <= 100.0)) {
        return 1.0;
    }
    return value;
}

std::chrono::milliseconds AwaitLimit() {
    // Static, so the environment is read on the first call only; a multiplier of 2.5 gives 25000
    // ms.
    static const std::chrono::milliseconds limit{static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(kBaseAwaitLimit.count()) *
        ParseTimeoutMultiplier(std::getenv("KESTRO_TEST_TIMEOUT_MULTIPLIER")))};
    return limit;
}

}  // namespace KestroTest
