/*
 * Parses a traceroute program's text output into hop records. parse splits the output into lines
 * and each line into blank-separated tokens. It takes a leading all-digit token as the hop number
 * and sorts the other tokens with IsIpLiteral and ParseLatency. A line without a hop number
 * carries on the hop above it. No state is kept between calls, and a hop number or time that
 * cannot be read ends the whole parse with an exception.
 */
#include "traceroute/traceroute_parser.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

namespace KestroTraceroute {

bool IsIpLiteral(std::string_view text) {
    // Text of INET6_ADDRSTRLEN bytes or more cannot be an address of either family, because that
    // limit counts the terminating NUL, so it is refused before any copy is made.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    // inet_pton needs a NUL-terminated string, which a string_view does not promise. The buffer is
    // sized for in6_addr, so it also fits an IPv4 result.
    std::string copy(text);
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

double ParseLatency(std::string_view text) {
    bool sawDigit = false;
    bool sawDot = false;
    // Only digits with at most one dot get through. A sign, an exponent, a second dot or a letter
    // fails here even though strtof would read it, and empty text or a lone "." fails for want of
    // a digit.
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            sawDigit = true;
        } else if (c == '.' && !sawDot) {
            sawDot = true;
        } else {
            sawDigit = false;
            break;
        }
    }
    if (!sawDigit) {
        throw std::runtime_error("unreadable time '" + std::string(text) + "'");
    }
    std::string copy(text);
    errno = 0;
    float value = std::strtof(copy.c_str(), nullptr);
    // Scaling to microseconds in single precision before the int32 cast is what cuts the value to
    // three decimals.
    float scaled = value * 1000.0f;
    // Beyond int32 the truncation below has no defined result.
    if (errno == ERANGE || !std::isfinite(scaled) ||
        scaled >= static_cast<float>(std::numeric_limits<int32_t>::max())) {
        throw std::runtime_error("time out of range '" + copy + "'");
    }
    // The cast truncates toward zero: "0.0005" scales to about 0.5, is cut to 0 and comes back as
    // 0.0, while "12.5" scales to 12500 and comes back as 12.5.
    return static_cast<double>(static_cast<int32_t>(scaled)) / 1000.0;
}

}  // namespace KestroTraceroute

namespace {

bool IsHopNumber(std::string_view token) {
    if (token.empty()) {
        return false;
    }
    for (char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int32_t ParseHopNumber(std::string_view token) {
    int64_t value = 0;
    for (char c : token) {
        // The check runs after each digit, so the int64 never overflows: "2147483647" passes, and
        // "2147483648" throws on its last digit.
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error("hop number out of range '" + std::string(token) + "'");
        }
    }
    return static_cast<int32_t>(value);
}

std::vector<std::string_view> Tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        // Spaces, tabs and carriage returns all separate tokens, so CRLF output splits like LF
        // output and runs of blanks make no empty tokens.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            tokens.push_back(line.substr(start, i - start));
        }
    }
    return tokens;
}

nlohmann::json Record(int32_t hop, std::string_view ip) {
    return nlohmann::json{{"hop", hop}, {"ip", std::string(ip)}, {"latencies", nlohmann::json::array()}};
}

}  // namespace

nlohmann::json TraceRouteParser::parse(std::string_view output) const {
    nlohmann::json result = nlohmann::json::array();
    // The hop number is zero until the first hop line. A line without a leading number keeps the
    // last hop, so an address printed on a line of its own joins the hop above.
    int32_t currentHop = 0;
    std::size_t lineStart = 0;
    while (lineStart < output.size()) {
        std::size_t lineEnd = output.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = output.size();
        }
        std::string_view line = output.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // Blank lines and the header line naming the destination are skipped.
        if (line.empty() || line.find("traceroute to") != std::string_view::npos) {
            continue;
        }
        std::vector<std::string_view> tokens = Tokens(line);
        std::size_t t = 0;
        bool hopLine = false;
        if (!tokens.empty() && IsHopNumber(tokens[0])) {
            currentHop = ParseHopNumber(tokens[0]);
            hopLine = true;
            t = 1;
        }
        // Walk the probes: an address opens a record, "<time> ms" adds a
        // latency to it, a "!" mark annotates the latency before it, "*" is a
        // probe nobody answered.
        nlohmann::json record;
        bool sawAddress = false;
        bool sawProbe = false;
        for (; t < tokens.size(); ++t) {
            std::string_view token = tokens[t];
            if (KestroTraceroute::IsIpLiteral(token)) {
                if (!record.is_null()) {
                    result.push_back(std::move(record));
                }
                record = Record(currentHop, token);
                sawAddress = true;
            } else if (token == "*") {
                sawProbe = true;
            } else if (t + 1 < tokens.size() && tokens[t + 1] == "ms") {
                double latency = KestroTraceroute::ParseLatency(token);
                sawProbe = true;
                ++t;
                // A time that comes before any address on its line counts as a probe but is kept
                // nowhere.
                if (!record.is_null()) {
                    record["latencies"].push_back(nlohmann::json{{"latency", latency}});
                }
            } else if (token.size() > 1 && token[0] == '!') {
                if (!record.is_null() && !record["latencies"].empty()) {
                    record["latencies"].back()["annotation"] = std::string(token.substr(1));
                }
            }
            // Anything else (a name in parentheses, an unknown word) is passed over.
        }
        if (!record.is_null()) {
            result.push_back(std::move(record));
        } else if (hopLine && sawProbe && !sawAddress) {
            result.push_back(Record(currentHop, ""));
        }
    }
    return result;
}
