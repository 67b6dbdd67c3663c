/*
 * Tests two process-wide hooks. One is the event report callback, whose installer replaces and
 * destroys the previous receiver. The other is the invalid pointer report, which logs the file's
 * base name and line and forwards them to an installed handler. The fixture saves both callbacks
 * before each test and reinstalls them through the setters afterwards, so receivers do not leak
 * between tests.
 */
#include "utils/defines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace {

// Restores the process-wide callbacks after each test.
class DefinesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedHandler = Defines::InvalidPointerHandler;
        savedReport = Defines::EventReportCallback;
        Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    }
    void TearDown() override {
        SetInvalidPointerHandler(savedHandler);
        SetEventReportCallback(savedReport);
    }

    Defines::InvalidPointerHandlerType savedHandler;
    Defines::EventReportCallbackType savedReport;
};

// The default receiver must take any JSON payload, including non-ASCII text and numbers, without
// throwing or printing anything.
TEST_F(DefinesTest, DefaultEventReceiverHasNoVisibleEffect) {
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(Defines::EventReportCallback(
        "TCP_FAILED_TO_CONNECT", {{"class", "TcpIOChannel"}, {"msg", "caf\u00e9"}, {"port", 443}}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DefinesTest, InstalledReceiverGetsEveryEventAndReplacesThePreviousOne) {
    // The first lambda holds a copy of firstOwned, so a use_count of 2 shows the callback was
    // stored. A count of 1 after the second install shows the first receiver was destroyed rather
    // than kept alongside.
    auto firstOwned = std::make_shared<int>(0);
    SetEventReportCallback([firstOwned](const std::string&, const nlohmann::json&) {});
    EXPECT_EQ(firstOwned.use_count(), 2);

    std::vector<std::pair<std::string, nlohmann::json>> received;
    SetEventReportCallback([&received](const std::string& name, const nlohmann::json& payload) {
        received.emplace_back(name, payload);
    });
    EXPECT_EQ(firstOwned.use_count(), 1) << "the previous receiver must be destroyed";

    Defines::EventReportCallback("invalid_chunk_received", {{"number", 3}, {"frame", 7}, {"max", 2}});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "invalid_chunk_received");
    EXPECT_EQ(received[0].second, (nlohmann::json{{"number", 3}, {"frame", 7}, {"max", 2}}));
}

TEST_F(DefinesTest, InvalidPointerUseIsLoggedWithTheFileBaseNameAndHandedToTheHandler) {
    struct Case {
        bool handlerInstalled;
    };
    // Runs once with no handler, where the report must still log, and once with a handler, which
    // must also receive the file and line.
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.handlerInstalled ? "with handler" : "without handler");
        std::vector<std::pair<std::string, int>> calls;
        if (c.handlerInstalled) {
            SetInvalidPointerHandler(
                [&calls](const char* file, std::int32_t line) { calls.emplace_back(file, line); });
        } else {
            SetInvalidPointerHandler({});
        }
        testing::internal::CaptureStdout();
        // Only the part after the last '/' appears, both in the critical log line and in the
        // handler's file argument.
        ReportInvalidPointer("/build/framework/src/common/network/tcp_io_channel.cpp", 42);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[criti] Invalid pointer use in tcp_io_channel.cpp:42\n");
        if (c.handlerInstalled) {
            EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{"tcp_io_channel.cpp", 42}}));
        }
    }
}

}  // namespace
