/*
 * Checks three test helpers. A timeout multiplier read from text counts only when it is a plain
 * number from one to a hundred, and falls back to one otherwise. The await limit never drops below
 * its base. A temporary directory sits directly under the system temp folder, is owner-only, and
 * is removed on scope exit.
 */
#include "testing/await_limit.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

TEST(TimeoutMultiplierTest, OnlyANumberFromOneToAHundredCounts) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {nullptr, 1.0}, {"", 1.0},    {"3", 3.0},  {"2.5", 2.5}, {"100", 100.0}, {"0", 1.0},   {"0.5", 1.0},
        {"-4", 1.0},    {"101", 1.0}, {"3x", 1.0}, {"x3", 1.0},  {"nan", 1.0},   {"inf", 1.0},
    };
    for (const auto& c : cases) {
        // The streamed text names the failing case in the message, and an unset value prints as
        // "(unset)".
        EXPECT_DOUBLE_EQ(KestroTest::ParseTimeoutMultiplier(c.text), c.expected)
            << (c.text != nullptr ? c.text : "(unset)");
    }
}

TEST(AwaitLimitTest, IsNeverBelowTheBase) {
    EXPECT_GE(KestroTest::AwaitLimit(), KestroTest::kBaseAwaitLimit);
    EXPECT_EQ(KestroTest::kAwaitLimit, KestroTest::AwaitLimit());
}

TEST(TempDirTest, LivesUnderTheSystemTemporaryFolderAndIsRemoved) {
    std::filesystem::path kept;
    {
        KestroTest::TempDir dir("kestro-tempdir");
        ASSERT_FALSE(dir.path().empty());
        kept = dir.path();
        EXPECT_EQ(kept.parent_path(), std::filesystem::temp_directory_path());
        EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        // Nested directories created inside show that removal at scope exit is recursive.
        std::filesystem::create_directories(dir.File("a/b"));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
