/*
 * Tests FormatBulkBody by splitting its output into lines and parsing each one as JSON. The first
 * test checks that two records give an action line and a document line each, and checks the
 * timestamp, severity, body, attribute, resource and scope fields. It also checks that invalid
 * UTF-8 in a body is replaced rather than failing the batch. The second test checks the severity
 * text for the first number of each severity range.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/logexport/log_export.h"

namespace LogExport {
namespace {

// Splits on '\n' only. A trailing newline yields no empty last element, because getline fails at
// end of stream. Any line that is not valid JSON makes parse throw, which fails the test.
std::vector<nlohmann::json> Lines(const std::string& body) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

TEST(BulkBodyTest, OneActionAndOneDocumentPerRecord) {
    std::vector<LogRecord> records = {
        {9, "hello \n", 1797408000123456789LL, {{"log.origin.file.name", "c.cpp"}}},
        {21, "bad \xff byte", 0, {}},
    };
    const std::string body = FormatBulkBody("logs-renderer-2026.12.16", {{"service.name", "KestroRenderer"}},
                                            "KestroRenderer", records);
    // Checked separately because Lines would also accept a body whose last line is unterminated.
    ASSERT_EQ(body.back(), '\n');
    auto lines = Lines(body);
    // Two records, each giving one action line and one document line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"index":{"_index":"logs-renderer-2026.12.16"}})"));
    // All nine nanosecond digits of timestampNs are kept in the fraction, with no rounding to
    // milliseconds.
    EXPECT_EQ(lines[1]["@timestamp"], "2026-12-16T08:00:00.123456789Z");
    EXPECT_EQ(lines[1]["severity_number"], 9);
    EXPECT_EQ(lines[1]["severity_text"], "INFO");
    EXPECT_EQ(lines[1]["body"], "hello \n");
    EXPECT_EQ(lines[1]["attributes"]["log.origin.file.name"], "c.cpp");
    EXPECT_EQ(lines[1]["resource"]["service.name"], "KestroRenderer");
    EXPECT_EQ(lines[1]["instrumentation_scope"]["name"], "KestroRenderer");
    // A zero timestamp is still written, as the epoch with nine zero fraction digits, rather than
    // being left out.
    EXPECT_EQ(lines[3]["@timestamp"], "1970-01-01T00:00:00.000000000Z");
    EXPECT_EQ(lines[3]["severity_text"], "FATAL");
    // Invalid UTF-8 is replaced rather than failing the whole batch.
    EXPECT_EQ(lines[3]["body"], "bad \xEF\xBF\xBD byte");
}

TEST(BulkBodyTest, SeverityTexts) {
    const std::pair<int, const char*> cases[] = {{1, "TRACE"}, {5, "DEBUG"},  {9, "INFO"},
                                                 {13, "WARN"}, {17, "ERROR"}, {21, "FATAL"}};
    for (const auto& [severity, text] : cases) {
        // One record with an empty body and no resource attributes; lines[1] is its document line.
        auto lines = Lines(FormatBulkBody("i", {}, "s", {{severity, "", 0, {}}}));
        EXPECT_EQ(lines[1]["severity_text"], text) << severity;
    }
}

}  // namespace
}  // namespace LogExport
