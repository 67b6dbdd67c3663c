/*
 * Tests the current-time helpers with TZ forced to UTC, so the results do not depend on the
 * machine's zone. The fixture restores the caller's TZ afterwards.
 */
#include "utils/date_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace KestroUtils {
namespace {

class DateUtilsTest : public ::testing::Test {
  protected:
    // The fixture records whether TZ existed at all, so TearDown can unset it rather than set an
    // empty value. tzset makes the C library reread the variable.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz = tz != nullptr;
        if (hadTz) {
            savedTz = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz) {
            setenv("TZ", savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(DateUtilsTest, SecondsAreNow) {
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto seconds = GetCurrentLocalDateTimeInSeconds();
    EXPECT_GE(seconds, before);
    // The result must lie within five seconds after a system_clock reading taken just before the
    // call.
    EXPECT_LE(seconds, before + 5);
}

TEST_F(DateUtilsTest, Formatting) {
    // An empty format gives an empty string. "%Y-%m-%d_%H" gives 4+1+2+1+2+1+2 = 13 characters,
    // with separators at indexes 4 and 10, and %% gives a single percent sign.
    EXPECT_EQ(GetFormattedCurrentLocalDateTime(""), "");
    const auto text = GetFormattedCurrentLocalDateTime("%Y-%m-%d_%H");
    ASSERT_EQ(text.size(), 13u) << text;
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], '_');
    EXPECT_EQ(GetFormattedCurrentLocalDateTime("literal %%"), "literal %");
}

}  // namespace
}  // namespace KestroUtils
