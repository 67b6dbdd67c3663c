/*
 * Routes the protobuf library's log reports into the process logger, thinned by a shared throttle.
 * RouteProtobufLogs installs the handler once. Each report asks the throttle, under a mutex,
 * whether it may be shown. A non-fatal report the throttle refuses is dropped, and the count of
 * dropped reports is printed with the next one shown.
 */
#include "ctrlchanv2/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "logger/log_throttle.h"
#include "logger/logger.h"

namespace {

std::mutex g_Mutex;
// One throttle for every thread and every level, guarded by g_Mutex.
LogThrottle g_Throttle{kProtobufLogInterval};

// Runs on whichever thread protobuf reports from.
void OnProtobufLog(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                   const std::string& message) {
    std::uint64_t suppressed = 0;
    {
        std::lock_guard lock(g_Mutex);
        // A fatal report ends the process right after: always shown.
        if (level != google::protobuf::LOGLEVEL_FATAL && !g_Throttle.Allow(suppressed)) {
            return;
        }
    }
    // Logging happens after the lock is released, so a slow logger does not hold up other threads
    // reporting.
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            KLOG_INFO("protobuf: {} ({} not logged)", message, suppressed);
            break;
        case google::protobuf::LOGLEVEL_WARNING:
            KLOG_WARN("protobuf: {} ({} not logged)", message, suppressed);
            break;
        case google::protobuf::LOGLEVEL_ERROR:
            KLOG_ERROR("protobuf: {} ({} not logged)", message, suppressed);
            break;
        case google::protobuf::LOGLEVEL_FATAL:
            KLOG_FATAL("protobuf: {}", message);
            break;
    }
}

}  // namespace

void RouteProtobufLogs() {
    static std::once_flag once;
    // call_once makes later calls do nothing; SetLogHandler replaces protobuf's own handler.
    std::call_once(once, [] { google::protobuf::SetLogHandler(&OnProtobufLog); });
}
