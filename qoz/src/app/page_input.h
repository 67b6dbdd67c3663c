// Checks of the values the overlay's page hands to the application
// interface: a file-transfer id and the parts of a page-made metric. Pure
// functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace QOZ {

// Page-made metric names: category and name at most this long, of
// [A-Za-z0-9_.-].
inline constexpr std::size_t kMaxPageMetricNameLength = 64;
// Page-made metric values: a JSON object of at most this many bytes.
inline constexpr std::size_t kMaxPageMetricValuesBytes = 16384;

// The whole text as an unsigned 64-bit decimal number: digits only, in range.
std::optional<uint64_t> ParseTransferId(std::string_view text);

// True for a metric name part the telemetry may carry.
bool IsPageMetricName(std::string_view text);

// The values text as a JSON object when it is one and within the size
// bound; none otherwise.
std::optional<nlohmann::json> ParsePageMetricValues(std::string_view values);

}  // namespace QOZ
