#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logger/log_level.h"
#include "logger/log_resource_info.h"
#include "logger/redact.h"
#include "logger/remote_sink_config.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

namespace Kestro {

// The process-wide logger. Messages go to up to three spdlog loggers:
// "kestro-dev" (console, flushed after every message), "kestro-local" (the
// rotating log file, flushed after errors and at shutdown) and "kestro-remote"
// (the remote collector, flushed at shutdown). Before Init, after Shutdown, or
// when Init made no logger, messages go to standard output while the console
// fallback is enabled and are dropped otherwise.
//
// Log runs on any thread. Init, Shutdown and FlushAll run on one thread (the
// main thread), Init only while not initialised.
class SpdlogLogger {
  public:
    using FlushAfterMessage = std::function<bool(LogLevel)>;
    using FlushOnShutdown = std::function<bool()>;
    using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

    // Created on first use, destroyed at process exit.
    static SpdlogLogger& Instance();

    // Builds the loggers. Returns false after a logging-library error outside the
    // file sink step; a file that cannot be opened only leaves out the file.
    bool Init(const std::string& logFilePath, bool useOsSinks, LogLevel level,
              const std::vector<RemoteSinkConfig>& remoteSinks, const LogResourceInfo& resource);

    // `file` is the caller's source path, `function` its unqualified name; the
    // two lengths are informative only. Use the KLOG_* macros.
    template <LogLevel L, typename... Args>
    void Log(const char* file, std::size_t fileLength, std::int32_t line, const char* function,
             std::size_t functionLength, fmt::format_string<Args...> format, Args&&... args) {
        (void)fileLength;
        (void)functionLength;
        Write(L, file, line, function, static_cast<fmt::string_view>(format), fmt::make_format_args(args...));
    }

    // Flushes every logger. Same thread as Init/Shutdown.
    void FlushAll();
    // Flushes the file and remote loggers, then destroys every logger.
    void Shutdown();

    bool IsConsoleFallbackEnabled() const { return consoleFallbackEnabled.load(std::memory_order_relaxed); }
    void SetConsoleFallbackEnabled(bool enabled) {
        consoleFallbackEnabled.store(enabled, std::memory_order_relaxed);
    }

    // Empty when no file sink was made.
    const std::string& GetLogFilePath() const { return logFilePath; }

    // The console sinks of this platform: one colour standard-output sink.
    static SinkList GetOsSinks();

    SpdlogLogger(const SpdlogLogger&) = delete;
    SpdlogLogger& operator=(const SpdlogLogger&) = delete;

  private:
    struct LoggerEntry {
        std::shared_ptr<spdlog::logger> logger;
        FlushAfterMessage flushAfterMessage;
        FlushOnShutdown flushOnShutdown;
    };

    SpdlogLogger();
    ~SpdlogLogger();

    void Write(LogLevel level, const char* file, std::int32_t line, const char* function,
               fmt::string_view format, fmt::format_args args);

    // Called by Init with `mutex` held exclusively.
    void CreateInstantFlushLogger(LogLevel level, const SinkList& sinks);
    void CreateConditionalFlushLogger(LogLevel level, const SinkList& sinks);
    void CreateAsyncFlushLogger(LogLevel level, const SinkList& sinks);
    void CreateLogger(const std::string& name, LogLevel level, const SinkList& sinks,
                      FlushAfterMessage flushAfterMessage, FlushOnShutdown flushOnShutdown);

    std::vector<LoggerEntry> entries;
    std::shared_mutex mutex;
    std::atomic<bool> initialised{false};
    // Atomic so that a late toggle from another thread is not a data race.
    std::atomic<bool> consoleFallbackEnabled{false};
    std::string logFilePath;
};

}  // namespace Kestro

#define KESTRO_LOG_AT(level_, format_, ...)                                                            \
    ::Kestro::SpdlogLogger::Instance().Log<level_>(__FILE__, sizeof(__FILE__) - 1, __LINE__, __func__, \
                                                   sizeof(__func__) - 1, format_ __VA_OPT__(, ) __VA_ARGS__)

#define KLOG_VERBOSE(format_, ...) \
    KESTRO_LOG_AT(::Kestro::LogLevel::Verbose, format_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG(format_, ...) KESTRO_LOG_AT(::Kestro::LogLevel::Debug, format_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO(format_, ...) KESTRO_LOG_AT(::Kestro::LogLevel::Info, format_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN(format_, ...) KESTRO_LOG_AT(::Kestro::LogLevel::Warning, format_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR(format_, ...) KESTRO_LOG_AT(::Kestro::LogLevel::Error, format_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_FATAL(format_, ...) KESTRO_LOG_AT(::Kestro::LogLevel::Fatal, format_ __VA_OPT__(, ) __VA_ARGS__)
