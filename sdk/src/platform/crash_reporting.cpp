/*
 * Connects the daemon to the crash layer. Init sets the diagnostic level and fills Options with
 * the endpoint, release, log bridge, attached files and a database folder under the write
 * location, then starts the layer and sets the user. CaptureEvent runs each event through a
 * per-name rate limit held in one process-wide map under a mutex. It then sends the name and the
 * converted context. log_handler formats the crash layer's messages into the daemon's log. Cleanup
 * shuts the layer down.
 */
#include "platform/crash_reporting.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "crash/sentry_crash_handler.h"
#include "logger/logger.h"
#include "platform/crash/crash_reporter.h"
#include "platform/daemon_platform.h"
#include "platform/daemon_version.h"
#include "settings/settings.h"
#include "utils/src/filesystem/file_system.h"

namespace KestroUSB::SentryCrashHandler {

namespace {

// Read once during static initialization; later changes to the environment have no effect.
const bool kDebug = std::getenv("KESTRO_DBG_LIBSENTRY") != nullptr;

struct RateLimit {
    std::mutex mutex;
    // std::less<> lets find take the string_view name without building a std::string.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;
    std::size_t dropped = 0;
};

RateLimit& Limits() {
    // Never deleted, so the limiter outlives static destruction for threads still reporting at
    // exit.
    static RateLimit* limits = new RateLimit();  // alive for threads that report at exit
    return *limits;
}

// Adapts the crash layer's logger signature to log_handler by passing the level as an int.
void Bridge(Kestro::Crash::Level level, const char* format, va_list arguments, void* userData) {
    log_handler(static_cast<int>(level), format, arguments, userData);
}

bool g_Started = false;

}  // namespace

void log_handler(int level, const char* format, va_list arguments, void*) {
    // Negative levels are always dropped, and level 0 only passes with KESTRO_DBG_LIBSENTRY set.
    if (level < 0 || (level == 0 && !kDebug)) {
        return;
    }
    // vsnprintf truncates to 1023 characters plus the terminator; a message that was cut still
    // gets logged.
    char buffer[1024];
    va_list copy;
    // Formats from a copy so the caller's va_list is left unconsumed.
    va_copy(copy, arguments);
    const int written = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (written < 0) {
        KLOG_ERROR("vsnprintf failure: format={}, error={}", format, std::strerror(errno));
        return;
    }
    if (level == 0) {
        KLOG_INFO("libsentry: {}", buffer);
    } else {
        KLOG_WARN("libsentry: {}", buffer);
    }
}

void Init(std::string_view userUuid) {
    Kestro::Crash::SetLevel(kDebug ? Kestro::Crash::Level::Debug : Kestro::Crash::Level::Warning);
    std::string exeDirectory;
    if (!KestroUtils::GetExecutableDirectory(exeDirectory)) {
        KLOG_ERROR("crashpad: failed to get exe path");
        return;
    }
    Kestro::Crash::Options options;
    options.endpoint = KESTROUSB_CRASH_ENDPOINT;
    options.credential = KESTROUSB_CRASH_KEY;
    options.release = kVersion;
    options.debug = kDebug;
    options.logger = &Bridge;
    // The service log under /var/log has no counterpart here.
    options.attachments = {Kestro::SpdlogLogger::Instance().GetLogFilePath(),
                           Settings::GetDefaultFilePath().string()};
    std::string writeLocation;
    if (!Platform::GetWriteLocation(writeLocation)) {
        KLOG_ERROR("sentry: failed to get write location");
        return;
    }
    options.databasePath = writeLocation + "/crashhandler";
    g_Started = Kestro::Crash::Init(std::move(options));
    // Runs after the layer is started, so the user is set on the live layer; an empty uuid sends
    // an object with no id.
    SetUser(userUuid);
    Kestro::Crash::SetContext("extra", {{"git", KESTROUSB_GIT_REVISION}, {"cmake_ver", "4.6.2.0"}});
}

void SetUser(std::string_view userUuid) {
    Kestro::Crash::Json user = Kestro::Crash::Json::object();
    if (!userUuid.empty()) {
        user["id"] = std::string(userUuid);
    }
    Kestro::Crash::SetUser(std::move(user));
}

void CaptureEvent(std::string_view name, const nlohmann::json& context) {
    {
        RateLimit& limits = Limits();
        std::lock_guard lock(limits.mutex);
        const auto now = std::chrono::steady_clock::now();
        const auto found = limits.last.find(name);
        // The time of the last accepted event is kept per name. An event 10 s after the previous
        // one is dropped, and one 60 s after is sent. Dropped events do not move the window.
        if (found != limits.last.end() && now - found->second < kEventInterval) {
            ++limits.dropped;
            return;
        }
        limits.last[std::string(name)] = now;
    }
    Kestro::Crash::Json event = Kestro::Crash::Json::object();
    event["message"] = std::string(name);
    // A null context is sent as an empty object.
    event["contexts"] = {{"status", QOZ::ToReporterObject(context.is_null() ? nlohmann::json::object() : context)}};
    Kestro::Crash::CaptureEvent(std::move(event));
}

std::size_t DroppedEventCount() {
    RateLimit& limits = Limits();
    std::lock_guard lock(limits.mutex);
    return limits.dropped;
}

void Cleanup() {
    if (Kestro::Crash::Shutdown() != 0) {
        KLOG_ERROR("Failed to shutdown sentry");
    } else {
        KLOG_INFO("Successfully shutdown sentry");
    }
    g_Started = false;
}

}  // namespace KestroUSB::SentryCrashHandler
