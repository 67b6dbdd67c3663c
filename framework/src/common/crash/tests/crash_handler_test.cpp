/*
 * Checks the CrashHandler front end by itself: the singleton keeps the disabled flag its first
 * caller gave, and a handler with no reporter configured still accepts every operation and logs
 * instead. Console fallback sends the logger to stdout so that gtest's capture can read the log
 * lines.
 */
#include "crash/crash_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "logger/logger.h"
#include "utils/singleton.h"

namespace {

// Counts overlapping matches, because each search restarts one character past the previous hit:
// "aa" occurs twice in "aaa".
int CountOccurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(CrashHandler, FirstCallersFlagHoldsForTheProcess) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    testing::internal::CaptureStdout();
    const bool disabled = true;
    QOZ::CrashHandler* first = Singleton<QOZ::CrashHandler>::instance(disabled);
    // No argument here; the flag from the first call must still hold, and the creation line must
    // be logged only once.
    QOZ::CrashHandler* later = Singleton<QOZ::CrashHandler>::instance();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(first, later);
    EXPECT_TRUE(later->IsDisabled());
    EXPECT_EQ(CountOccurrences(log, "Creating singleton of type N3QOZ12CrashHandlerE"), 1) << log;
    EXPECT_EQ(CountOccurrences(log, "Sentry crash handler is disabled"), 1) << log;
}

TEST(CrashHandler, EveryOperationIsUsableWithoutAReporter) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    testing::internal::CaptureStdout();
    QOZ::CrashHandler handler;
    handler.Init(nullptr, {{"Defender", true, false}});
    handler.SetCtrlChanVersion(13, 2, 5);
    handler.CaptureEvent("NSException", {{"name", "x"}}, nullptr, "error");
    handler.AddGPUInformation({{"overlay_accel", "hardware"}});
    handler.Cleanup();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(handler.IsDisabled());
    EXPECT_NE(log.find("Sentry crash handler is enabled"), std::string::npos) << log;
    EXPECT_NE(log.find("GPU information: {\"overlay_accel\":\"hardware\"}"), std::string::npos) << log;
}

}  // namespace
