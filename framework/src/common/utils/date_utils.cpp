/*
 * Takes the current local time through localtime_r on each call, then either turns it back into
 * epoch seconds with mktime or formats it with put_time; a failure yields an error line and -1 or
 * an empty string.
 */
#include "utils/date_utils.h"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>

#include "logger/logger.h"

namespace KestroUtils {

namespace {
std::optional<std::tm> LocalNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // localtime_r fills the caller's struct instead of shared static storage, so concurrent calls
    // do not overwrite each other's result.
    if (localtime_r(&now, &local) == nullptr) {
        return std::nullopt;
    }
    return local;
}
}  // namespace

std::int64_t GetCurrentLocalDateTimeInSeconds() {
    auto local = LocalNow();
    if (!local) {
        KLOG_ERROR("Can't get current local time");
        return -1;
    }
    return static_cast<std::int64_t>(std::mktime(&*local));
}

std::string GetFormattedCurrentLocalDateTime(const std::string& format) {
    const auto local = LocalNow();
    if (!local) {
        KLOG_ERROR("Can't get current local time");
        return {};
    }
    std::ostringstream out;
    out << std::put_time(&*local, format.c_str());
    return out.str();
}

}  // namespace KestroUtils
