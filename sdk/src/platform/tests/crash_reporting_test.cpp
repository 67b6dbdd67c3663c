/*
 * Checks that a captured event is stored in the crash database under HOME, in the reporter's form,
 * and that a repeat of the same name within kEventInterval is dropped.
 */
#include "platform/crash_reporting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "network/tests/peer_process.h"
#include "platform/crash/crash_reporter.h"

namespace {

TEST(CrashReportingTest, EventsAreStoredInTheReporterFormAndRateLimited) {
    PeerTest::ScratchDir dir;
    const std::string home = dir.File("home");
    std::filesystem::create_directories(home);
    // Points HOME at the scratch folder, so the write location and crash database land there.
    setenv("HOME", home.c_str(), 1);
    KestroUSB::SentryCrashHandler::Init("");
    KestroUSB::SentryCrashHandler::CaptureEvent("CLIENT_TRANSPORT_ERROR", {{"err", "OnReadError"}, {"status", -4095}});
    // The rate-limit state is process-wide, so the count is read first instead of assuming zero.
    const std::size_t dropped = KestroUSB::SentryCrashHandler::DroppedEventCount();
    KestroUSB::SentryCrashHandler::CaptureEvent("CLIENT_TRANSPORT_ERROR", {{"err", "again"}, {"status", 1}});
    EXPECT_EQ(KestroUSB::SentryCrashHandler::DroppedEventCount(), dropped + 1);
    const std::string database = home + "/.kestro/crashhandler";
    const auto reports = Kestro::Crash::StoredReports(database);
    // The second event was rate-limited, so only one report exists.
    ASSERT_EQ(reports.size(), 1u);
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(database)) {
        if (entry.path().filename() == "report.json") {
            std::ifstream in(entry.path());
            std::stringstream content;
            content << in.rdbuf();
            text = content.str();
        }
    }
    const auto report = nlohmann::json::parse(text);
    EXPECT_EQ(report["message"], "CLIENT_TRANSPORT_ERROR");
    // In the stored form, each context value is the JSON text of the original: a string keeps its
    // quotes, and a number becomes its digits.
    EXPECT_EQ(report["contexts"]["status"]["err"], "\"OnReadError\"");
    EXPECT_EQ(report["contexts"]["status"]["status"], "-4095");
    KestroUSB::SentryCrashHandler::Cleanup();
}

}  // namespace
