/*
 * Checks HashString against reference values for empty, short, non-ASCII and long inputs.
 */
#include "utils/hash_string.h"

#include <gtest/gtest.h>

namespace KestroUtils {
namespace {

// Computed independently with Python (bytes >= 0x80 sign-extended to 32 bits).
TEST(HashStringTest, MatchesReference) {
    const struct {
        const char* text;
        std::uint64_t hash;
    } cases[] = {
        {"", 0x1505ULL},
        {"a", 0x2B606ULL},
        {"Start", 0x31107249B3ULL},
        {"Reset", 0x31106B7368ULL},
        {"GetClientsList", 0x1A6967E9B1650773ULL},
        {"\xc3\xa9t\xc3\xa9", 0x12A53501B91B31ULL},
        {"\xff", 0x10002B5A4ULL},
        {"A much longer name that wraps the sixty-four bit hash", 0xF722AF896D0CD3A7ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HashString(c.text), c.hash) << c.text;
    }
    // A static_assert fails the build rather than the test if HashString can no longer be
    // evaluated at compile time.
    static_assert(HashString("Start") == 0x31107249B3ULL, "usable in constant expressions");
}

}  // namespace
}  // namespace KestroUtils
