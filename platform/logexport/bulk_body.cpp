/*
 * Turns log records into a bulk-indexing body of newline-separated JSON, with one shared action
 * line before each record's document. Each document carries an RFC 3339 nanosecond timestamp, the
 * numeric severity and its text name, the body, the record's attributes, the shared resource
 * attributes and the scope name. Text that is not valid UTF-8 is replaced during serialisation
 * instead of failing the batch.
 */
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/logexport/log_export.h"

namespace LogExport {

namespace {

// Ranges of four follow the OpenTelemetry severity numbers, for example 10 gives INFO; 0 or a
// negative number falls through to TRACE.
const char* SeverityText(int severity) {
    if (severity >= 21) {
        return "FATAL";
    }
    if (severity >= 17) {
        return "ERROR";
    }
    if (severity >= 13) {
        return "WARN";
    }
    if (severity >= 9) {
        return "INFO";
    }
    if (severity >= 5) {
        return "DEBUG";
    }
    return "TRACE";
}

// RFC 3339 in UTC with nanoseconds: 2026-12-16T10:00:00.123456789Z.
std::string FormatTimestamp(int64_t nanoseconds) {
    int64_t seconds = nanoseconds / 1000000000;
    // C++ division truncates toward zero, so a time before the epoch gives a negative remainder;
    // for example -1 ns becomes second -1 and fraction 999999999, which is 23:59:59.999999999 on
    // the day before the epoch.
    int64_t fraction = nanoseconds % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
        --seconds;
    }
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &utc);
    char full[48];
    std::snprintf(full, sizeof(full), "%s.%09lldZ", date, static_cast<long long>(fraction));
    return full;
}

nlohmann::json ToObject(const Attributes& attributes) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : attributes) {
        object[key] = value;
    }
    return object;
}

}  // namespace

std::string FormatBulkBody(const std::string& index, const Attributes& resource, const std::string& scopeName,
                           const std::vector<LogRecord>& records) {
    // Text that is not valid UTF-8 is replaced, never refused: a log line
    // must not make the whole batch fail.
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    // The action line is the same for every record, so it is serialised only once.
    const std::string action = nlohmann::json{{"index", {{"_index", index}}}}.dump(-1, ' ', false, kReplace);
    const nlohmann::json resourceObject = ToObject(resource);
    std::string body;
    for (const auto& record : records) {
        nlohmann::json document{
            {"@timestamp", FormatTimestamp(record.timestampNs)},
            {"severity_number", record.severity},
            {"severity_text", SeverityText(record.severity)},
            {"body", record.body},
            {"attributes", ToObject(record.attributes)},
            {"resource", resourceObject},
            {"instrumentation_scope", {{"name", scopeName}, {"version", ""}}},
        };
        // Each record adds two newline-terminated lines; an empty record list gives an empty body.
        body += action;
        body += '\n';
        body += document.dump(-1, ' ', false, kReplace);
        body += '\n';
    }
    return body;
}

}  // namespace LogExport
