#pragma once

#include <cstdint>
#include <string>

namespace KestroUtils {

// Current local time as seconds since the epoch (through local broken-down time
// and mktime); -1 after an error line when the local time cannot be had.
// Any thread.
std::int64_t GetCurrentLocalDateTimeInSeconds();

// Current local time formatted with strftime conversions; empty after an
// error line when the local time cannot be had. Any thread.
std::string GetFormattedCurrentLocalDateTime(const std::string& format);

}  // namespace KestroUtils
