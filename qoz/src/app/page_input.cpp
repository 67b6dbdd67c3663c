/*
 * Checks three page-supplied values without throwing: a transfer id as a whole decimal number, a
 * metric name part of limited length and characters, and metric values as a size-bounded JSON
 * object. Each returns none or false on empty input.
 */
#include "app/page_input.h"

#include <charconv>

namespace QOZ {

std::optional<uint64_t> ParseTransferId(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // The digit scan rejects signs, spaces and any other text before from_chars runs. from_chars
    // still rejects values above 2^64-1 as out of range, and leading zeros are accepted: "007"
    // gives 7.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool IsPageMetricName(std::string_view text) {
    if (text.empty() || text.size() > kMaxPageMetricNameLength) {
        return false;
    }
    for (const char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '.' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::optional<nlohmann::json> ParsePageMetricValues(std::string_view values) {
    if (values.empty() || values.size() > kMaxPageMetricValuesBytes) {
        return std::nullopt;
    }
    // With allow_exceptions false, malformed text yields a discarded value instead of an
    // exception. Valid arrays and scalars are refused afterwards as not being objects.
    nlohmann::json parsed = nlohmann::json::parse(values.begin(), values.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace QOZ
