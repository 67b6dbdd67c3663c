/*
 * Tests the process-wide SpdlogLogger singleton end to end: the file line format, immediate flush
 * on errors, size-based rotation, redaction, level filtering, the console fallback, the stdout
 * sink switched on by an environment variable, and how failed or repeated Init calls behave.
 * Fixture tests get a fresh temporary directory each. Because the logger outlives each test,
 * TearDown shuts it down and turns the fallback off so no sink or setting carries into the next
 * test. Several tests capture stdout around Init, because failures there are printed rather than
 * thrown.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Kestro {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on '\n' only; a trailing newline adds no empty last element, and a last line without a
// newline is still kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// 'd' matches a digit, 's' a sign (+ or -), any other mask character itself.
bool MatchesMask(std::string_view text, std::string_view mask) {
    // Lengths must match first, so the mask also fixes the exact length of the matched text.
    if (text.size() != mask.size()) {
        return false;
    }
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const char c = text[i];
        // For example "+02:00" matches "sdd:dd", while "02:00+" fails at its first character.
        const bool ok = mask[i] == 'd'   ? (c >= '0' && c <= '9')
                        : mask[i] == 's' ? (c == '+' || c == '-')
                                         : c == mask[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Left-aligns by padding on the right, e.g. "1234" at width 6 gives "1234  "; text already at or
// past the width comes back unchanged.
std::string Padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it is handed the string's own buffer
        // and the created name is read back from pattern.
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro_logger_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        logPath = dir / "kestro.log";
        // A KESTRO_LOG_STDOUT inherited from the environment would add a stdout sink and change
        // what the tests capture.
        unsetenv("KESTRO_LOG_STDOUT");
    }
    void TearDown() override {
        // Shutdown closes the file before the directory is removed, and leaves the singleton ready
        // for the next test's Init.
        Logger().Shutdown();
        Logger().SetConsoleFallbackEnabled(false);
        unsetenv("KESTRO_LOG_STDOUT");
        fs::remove_all(dir);
    }
    static SpdlogLogger& Logger() { return SpdlogLogger::Instance(); }
    bool InitFile(LogLevel level = LogLevel::Verbose) {
        // File sink only: no remote sinks and an empty resource description.
        return Logger().Init(logPath.string(), false, level, {}, LogResourceInfo{});
    }

    fs::path dir;
    fs::path logPath;
};

TEST_F(LoggerTest, FileLineFollowsThePattern) {
    ASSERT_TRUE(InitFile());
    EXPECT_EQ(Logger().GetLogFilePath(), logPath.string());
    KLOG_INFO("hello {} {}", 42, "world");
    KLOG_FATAL("last");
    // The file line is expected to carry the kernel thread id, so the test reads it the same way
    // on the logging thread.
    const auto tid = std::to_string(syscall(SYS_gettid));
    // Shutdown flushes the file; reading before it would not be guaranteed to see both lines.
    Logger().Shutdown();

    const auto lines = Lines(ReadFile(logPath));
    ASSERT_EQ(lines.size(), 2u);
    // Thread id left-aligned in six columns, local time with milliseconds and
    // UTC offset, one-letter level, base name padded to 35 columns, message,
    // one trailing space.
    const std::string head = "[" + Padded(tid, 6) + "] [";
    const std::string tail = "] [I] [" + Padded("logger_test.cpp", 35) + "] hello 42 world ";
    const std::string_view timeMask = "dddd-dd-ddTdd:dd:dd.dddsdd:dd";
    const std::string& line = lines[0];
    // The length is asserted first so the substr offsets below split the line exactly at head,
    // timestamp and tail.
    ASSERT_EQ(line.size(), head.size() + timeMask.size() + tail.size()) << line;
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    EXPECT_TRUE(MatchesMask(std::string_view(line).substr(head.size(), timeMask.size()), timeMask)) << line;
    EXPECT_EQ(line.substr(head.size() + timeMask.size()), tail) << line;
    // Fatal messages are written with the level letter C.
    EXPECT_NE(lines[1].find("] [C] [" + Padded("logger_test.cpp", 35) + "] last "), std::string::npos)
        << lines[1];
}

TEST_F(LoggerTest, ErrorReachesTheFileWithoutWaitingForTheFlushThread) {
    ASSERT_TRUE(InitFile());
    KLOG_INFO("before the error");
    KLOG_ERROR("the error");
    // No shutdown and no wait: the error flushes the file logger at once.
    const auto text = ReadFile(logPath);
    EXPECT_NE(text.find("before the error"), std::string::npos);
    EXPECT_NE(text.find("the error "), std::string::npos);
}

TEST_F(LoggerTest, RotationKeepsTheCurrentFileAndOneRotatedFile) {
    ASSERT_TRUE(InitFile());
    // 13 * 1024 lines of just over 1000 bytes make about 13 MiB; with each file kept at or under 5
    // MiB that means at least two rotations.
    const std::string payload(1000, 'x');
    // About 13 MiB: the file rotates twice, the older rotated file is replaced.
    for (int i = 0; i < 13 * 1024; ++i) {
        KLOG_INFO("{} {}", i, payload);
    }
    KLOG_INFO("final line");
    Logger().Shutdown();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(fs::file_size(entry.path()), 5u * 1024 * 1024) << entry.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kestro.1.log", "kestro.log"}));
    EXPECT_NE(ReadFile(logPath).find("final line"), std::string::npos);
    // The rotated file holds lines from just before the last rotation, not the first ones.
    EXPECT_EQ(ReadFile(dir / "kestro.1.log").find("] 0 x"), std::string::npos);
}

TEST_F(LoggerTest, RedactedSecretNeverReachesTheFile) {
    ASSERT_TRUE(InitFile());
    const std::string secret = "s3cr3tT0k3nV4lu3-0123456789abcdef0123456789abcdef0123456789abcdef";
    KLOG_ERROR("token {}", Redact(secret));
    Logger().Shutdown();
    const auto text = ReadFile(logPath);
    // Redact keeps the first four characters, then an ellipsis and the full byte length of the
    // secret.
    EXPECT_NE(text.find("token s3cr\u2026(65 bytes)"), std::string::npos) << text;
    // Even five leading characters of the secret must not appear anywhere in the file.
    EXPECT_EQ(text.find(secret.substr(0, 5)), std::string::npos);
}

TEST(RedactTest, ShowsAtMostAQuarterOfTheSecret) {
    const struct {
        std::string secret;
        std::string expected;
    } cases[] = {
        {"", "\u2026(0 bytes)"},
        {"abc", "\u2026(3 bytes)"},
        {"abcdefghijklmno", "\u2026(15 bytes)"},
        {"abcdefghijklmnop", "abcd\u2026(16 bytes)"},
        {std::string(64, 'k'), "kkkk\u2026(64 bytes)"},
        {std::string("a\nb\tcdefghijklmnopq"), "a?b?\u2026(19 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Redact(c.secret), c.expected) << c.secret;
    }
}

TEST_F(LoggerTest, LevelFiltersTheFile) {
    const struct {
        LogLevel level;
        std::vector<std::string> expected;
    } cases[] = {
        {LogLevel::Verbose, {"v", "d", "i", "w", "e", "f"}},
        {LogLevel::Warning, {"w", "e", "f"}},
        {LogLevel::Fatal, {"f"}},
        {LogLevel::Off, {}},
        {static_cast<LogLevel>(7), {}},
        {static_cast<LogLevel>(-1), {}},
    };
    for (const auto& c : cases) {
        // Removing the file makes each case read only the lines its own Init wrote.
        fs::remove(logPath);
        ASSERT_TRUE(InitFile(c.level));
        KLOG_VERBOSE("v");
        KLOG_DEBUG("d");
        KLOG_INFO("i");
        KLOG_WARN("w");
        KLOG_ERROR("e");
        KLOG_FATAL("f");
        Logger().Shutdown();
        std::vector<std::string> got;
        for (const auto& line : Lines(ReadFile(logPath))) {
            // Each line ends with the one-letter message and a space, so the letter is the second
            // to last character.
            got.push_back(line.substr(line.size() - 2, 1));
        }
        EXPECT_EQ(got, c.expected) << static_cast<int>(c.level);
    }
}

TEST_F(LoggerTest, ConsoleFallbackPrintsOnlyWhileEnabled) {
    const struct {
        bool enabled;
        std::string expected;
    } cases[] = {
        {false, ""},
        {true, "[info ] one 1\n[warni] two\n[error] three\n[criti] four\n"},
    };
    for (const auto& c : cases) {
        Logger().SetConsoleFallbackEnabled(c.enabled);
        ::testing::internal::CaptureStdout();
        KLOG_INFO("one {}", 1);
        KLOG_WARN("two");
        KLOG_ERROR("three");
        KLOG_FATAL("four");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
    }
}

TEST_F(LoggerTest, InitWithoutAnySinkKeepsTheFallback) {
    Logger().SetConsoleFallbackEnabled(true);
    const std::string pathBefore = Logger().GetLogFilePath();
    // An empty path and no stdout variable give no sink at all; Init still succeeds and the old
    // file path and the fallback stay.
    ASSERT_TRUE(Logger().Init("", false, LogLevel::Info, {}, LogResourceInfo{}));
    EXPECT_EQ(Logger().GetLogFilePath(), pathBefore);
    ::testing::internal::CaptureStdout();
    KLOG_INFO("still here");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[info ] still here\n");
}

TEST_F(LoggerTest, AfterShutdownMessagesFallBackToTheConsole) {
    Logger().SetConsoleFallbackEnabled(true);
    ASSERT_TRUE(InitFile());
    ::testing::internal::CaptureStdout();
    KLOG_INFO("to the file");
    Logger().Shutdown();
    // After Shutdown the same macro reaches stdout through the fallback, while the earlier line
    // stays in the file.
    KLOG_INFO("to the console");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[info ] to the console\n");
    EXPECT_NE(ReadFile(logPath).find("to the file"), std::string::npos);
}

TEST_F(LoggerTest, StdoutSinkWhenEnvironmentVariableIsSetEvenEmpty) {
    // Only the presence of the variable counts, so an empty value still turns the stdout sink on.
    setenv("KESTRO_LOG_STDOUT", "", 1);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Logger().Init("", false, LogLevel::Info, {}, LogResourceInfo{}));
    KLOG_WARN("on stdout");
    // Debug is below the Info level given to Init, so it must not reach the stdout sink.
    KLOG_DEBUG("below the level");
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] [W] [" + Padded("logger_test.cpp", 35) + "] on stdout \n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("below the level"), std::string::npos);
}

TEST_F(LoggerTest, FileThatCannotBeOpenedLeavesOutOnlyTheFile) {
    // A regular file where a directory is needed makes the log path impossible to create.
    std::ofstream(dir / "plain").put('x');
    const auto badPath = (dir / "plain" / "sub" / "x.log").string();
    const std::string pathBefore = Logger().GetLogFilePath();
    ::testing::internal::CaptureStdout();
    const bool ok = Logger().Init(badPath, false, LogLevel::Info, {}, LogResourceInfo{});
    const auto out = ::testing::internal::GetCapturedStdout();
    // Only the file sink is lost: Init still returns true, the path is unchanged, and both
    // failures are printed to stdout.
    EXPECT_TRUE(ok);
    EXPECT_EQ(Logger().GetLogFilePath(), pathBefore);
    EXPECT_NE(out.find("logger: failed to create file sink: "), std::string::npos) << out;
    EXPECT_NE(out.find("logger: failed to get file sink"), std::string::npos) << out;
}

TEST_F(LoggerTest, SecondInitWithoutShutdownKeepsTheFirstLoggers) {
    const auto other = dir / "other.log";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Logger().Init(logPath.string(), false, LogLevel::Info, {}, LogResourceInfo{}));
    // The second Init without Shutdown finds the local logger name already registered; it still
    // returns true and messages keep going to the first file.
    ASSERT_TRUE(Logger().Init(other.string(), false, LogLevel::Info, {}, LogResourceInfo{}));
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unable to create logger kestro-local: already exists"), std::string::npos) << out;
    KLOG_ERROR("goes to the first file");
    EXPECT_NE(ReadFile(logPath).find("goes to the first file"), std::string::npos);
    EXPECT_EQ(ReadFile(other).find("goes to the first file"), std::string::npos);
}

TEST_F(LoggerTest, RemoteSinksWithoutExportLeaveLocalLoggingWorking) {
    // One Elk sink with a level and one sink of an unnamed type with no level; stdout is captured
    // only to keep their messages out of the test output.
    std::vector<RemoteSinkConfig> remote{{RemoteSinkType::Elk, LogLevel::Info},
                                         {static_cast<RemoteSinkType>(3), std::nullopt}};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Logger().Init(logPath.string(), false, LogLevel::Info, remote, LogResourceInfo{}));
    ::testing::internal::GetCapturedStdout();
    KLOG_ERROR("local still works");
    EXPECT_NE(ReadFile(logPath).find("local still works"), std::string::npos);
}

TEST_F(LoggerTest, ManyThreadsLogCompleteLines) {
    ASSERT_TRUE(InitFile());
    // 8 threads of 500 messages give 4000 lines, each checked to be whole.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                KLOG_INFO("thread {} message {} end", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Logger().Shutdown();
    const auto lines = Lines(ReadFile(logPath));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> perThread(kThreads, 0);
    for (const auto& line : lines) {
        const auto at = line.find("] thread ");
        ASSERT_NE(at, std::string::npos) << line;
        // Nine characters past the match is the digit after "] thread "; one digit is enough while
        // kThreads stays below 10.
        const int t = line[at + 9] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each line must end with " end ", so no two messages were interleaved or cut within a
        // line.
        ASSERT_EQ(line.substr(line.size() - 5), " end ") << line;
        ++perThread[t];
    }
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kPerThread));
}

}  // namespace
}  // namespace Kestro
