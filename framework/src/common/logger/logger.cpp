/*
 * Implements the process-wide logger. Init builds up to three spdlog loggers, one each from the
 * console, rotating-file and remote sinks, and stores each with two flush predicates; Write
 * formats a message once and hands it to every logger. A shared mutex lets Write calls run side by
 * side, while Init and Shutdown hold it exclusively to change the entry list. The atomic
 * initialised flag chooses between the spdlog path and the plain standard-output fallback; Init
 * sets it last, and Shutdown and the destructor clear it first. Remote sinks come only through the
 * factory registered with SetRemoteSinkFactory.
 */
#include "logger/logger.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logger/auto_flush_rotating_file_sink.h"
#include "logger/remote_sink_factory.h"

namespace Kestro {

namespace {
// Atomic so that a factory registered on one thread is seen by Init on another.
std::atomic<const RemoteSinkFactory*> g_RemoteSinkFactory{nullptr};
}  // namespace

void SetRemoteSinkFactory(const RemoteSinkFactory* factory) {
    g_RemoteSinkFactory.store(factory);
}

const RemoteSinkFactory* GetRemoteSinkFactory() {
    return g_RemoteSinkFactory.load();
}

namespace {

// Thread id, local time with milliseconds and UTC offset, one-letter level,
// source file base name cut to 35 columns, the message.
constexpr const char* kLinePattern = "%^[%-6t] [%Y-%m-%dT%T.%e%z] [%L] [%-35!s] %v %$";
constexpr const char* kRemotePattern = "%^%v %$";
// 5 * 1024 * 1024 = 5,242,880 bytes per file before rotation.
constexpr std::uint64_t kLogFileMaxSize = 5 * 1024 * 1024;
constexpr std::uint64_t kLogFileRotatedFiles = 1;
constexpr std::size_t kFallbackBufferSize = 500;

spdlog::level::level_enum ToSpdlog(LogLevel level) {
    // Maps by numeric value, so LogLevel's enumerators must line up with spdlog's level_enum after
    // CapLogLevel.
    return static_cast<spdlog::level::level_enum>(static_cast<int>(CapLogLevel(level)));
}

const char* SpdlogLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Verbose:
            return "trace";
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
        case LogLevel::Fatal:
            return "critical";
        case LogLevel::Off:
            break;
    }
    // Reached for Off and for any value outside the listed enumerators.
    return "off";
}

}  // namespace

SpdlogLogger& SpdlogLogger::Instance() {
    // A function-local static, so its construction is thread-safe and runs on first use.
    static SpdlogLogger instance;
    return instance;
}

SpdlogLogger::SpdlogLogger() = default;

SpdlogLogger::~SpdlogLogger() {
    // Cleared before the entries go, so a Write during exit takes the fallback path instead of
    // touching loggers being destroyed.
    initialised.store(false);
    while (!entries.empty()) {
        entries.pop_back();
    }
}

SpdlogLogger::SinkList SpdlogLogger::GetOsSinks() {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
    return {sink};
}

bool SpdlogLogger::Init(const std::string& logFilePathArg, bool useOsSinks, LogLevel level,
                        const std::vector<RemoteSinkConfig>& remoteSinks, const LogResourceInfo& resource) {
    // Exclusive, so no Write holding the shared lock sees the entry list half built.
    std::unique_lock lock(mutex);
    const LogLevel effective = CapLogLevel(level);
    try {
        // Console.
        SinkList consoleSinks;
        if (useOsSinks) {
            consoleSinks = GetOsSinks();
            if (consoleSinks.empty()) {
                std::printf("logger: failed to get os sinks\n");
            }
            for (auto& sink : consoleSinks) {
                sink->set_pattern(kLinePattern);
                sink->set_level(ToSpdlog(effective));
            }
        }
        // Any value of the variable adds a plain stdout sink beside the colour one, and the
        // console logger then writes to both.
        if (std::getenv("KESTRO_LOG_STDOUT") != nullptr) {
            auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
            sink->set_pattern(kLinePattern);
            sink->set_level(ToSpdlog(effective));
            consoleSinks.push_back(sink);
        }
        CreateInstantFlushLogger(effective, consoleSinks);

        // Log file.
        SinkList fileSinks;
        if (!logFilePathArg.empty()) {
            // A separate try, so a file that cannot be opened still lets the remote logger be
            // built; logFilePath is set only on success.
            try {
                auto sink = std::make_shared<AutoFlushRotatingFileSink>(logFilePathArg, kLogFileMaxSize,
                                                                        kLogFileRotatedFiles);
                sink->set_pattern(kLinePattern);
                sink->set_level(ToSpdlog(effective));
                fileSinks.push_back(sink);
                logFilePath = logFilePathArg;
            } catch (const spdlog::spdlog_ex& e) {
                std::printf("logger: failed to create file sink: %s\n", e.what());
                std::printf("logger: failed to get file sink\n");
            }
        }
        CreateConditionalFlushLogger(effective, fileSinks);

        // Remote collectors.
        const RemoteSinkFactory* factory = GetRemoteSinkFactory();
        if (!remoteSinks.empty() && factory == nullptr) {
            std::printf("logger: remote log export is not part of this program; remote sinks skipped\n");
        }
        // If every requested sink is non-Elk or comes back null, the list stays empty and
        // CreateLogger makes no remote logger.
        if (!remoteSinks.empty() && factory != nullptr) {
            factory->installDiagnostics();
            SinkList remote;
            for (const auto& config : remoteSinks) {
                if (config.type != RemoteSinkType::Elk) {
                    continue;
                }
                auto sink = factory->createElkSink(config, resource, level);
                if (!sink) {
                    continue;
                }
                std::printf("logger: using opentelemetry (elk)\n");
                sink->set_pattern(kRemotePattern);
                sink->set_level(ToSpdlog(config.level.value_or(level)));
                remote.push_back(std::move(sink));
            }
            CreateAsyncFlushLogger(effective, remote);
        }
    } catch (const spdlog::spdlog_ex& e) {
        std::printf("logger: failed to init logger: %s\n", e.what());
        return false;
    }
    // True only if at least one logger was made. With no OS sinks, no file path and no remote
    // sinks, it stays false and Write keeps using the fallback.
    initialised.exchange(!entries.empty());
    return true;
}

void SpdlogLogger::CreateInstantFlushLogger(LogLevel level, const SinkList& sinks) {
    CreateLogger(
        "kestro-dev", level, sinks, [](LogLevel) { return true; }, [] { return false; });
}

void SpdlogLogger::CreateConditionalFlushLogger(LogLevel level, const SinkList& sinks) {
    CreateLogger(
        "kestro-local", level, sinks,
        [](LogLevel messageLevel) {
            // Compares by LogLevel's numeric order, so Error and any higher level flush the file
            // at once.
            return static_cast<std::int32_t>(messageLevel) >= static_cast<std::int32_t>(LogLevel::Error);
        },
        [] { return true; });
}

void SpdlogLogger::CreateAsyncFlushLogger(LogLevel level, const SinkList& sinks) {
    CreateLogger(
        "kestro-remote", level, sinks, [](LogLevel) { return false; }, [] { return true; });
}

void SpdlogLogger::CreateLogger(const std::string& name, LogLevel level, const SinkList& sinks,
                                FlushAfterMessage flushAfterMessage, FlushOnShutdown flushOnShutdown) {
    // An empty sink list creates no logger, so entries holds only loggers that can write.
    if (sinks.empty()) {
        return;
    }
    // A name already present is kept and the new logger is dropped, so a repeated Init does not
    // replace a logger.
    for (const auto& entry : entries) {
        if (entry.logger->name() == name) {
            std::printf("Unable to create logger %s: already exists\n", name.c_str());
            return;
        }
    }
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(ToSpdlog(level));
    // Flushing is driven by the entry's predicates only.
    logger->flush_on(spdlog::level::off);
    entries.push_back(
        LoggerEntry{std::move(logger), std::move(flushAfterMessage), std::move(flushOnShutdown)});
}

void SpdlogLogger::Write(LogLevel level, const char* file, std::int32_t line, const char* function,
                         fmt::string_view format, fmt::format_args args) {
    if (initialised.load(std::memory_order_acquire)) {
        std::shared_lock lock(mutex);
        const auto spdLevel = ToSpdlog(level);
        bool anyWants = false;
        for (const auto& entry : entries) {
            // Formats only when some logger's level accepts the message, so filtered-out calls pay
            // no formatting cost.
            anyWants = anyWants || entry.logger->should_log(spdLevel);
        }
        if (anyWants) {
            // Messages longer than 500 characters grow onto the heap instead of being cut.
            fmt::basic_memory_buffer<char, kFallbackBufferSize> buffer;
            try {
                fmt::vformat_to(fmt::appender(buffer), format, args);
            } catch (const std::exception& e) {
                buffer.clear();
                fmt::format_to(fmt::appender(buffer), "[*** LOG ERROR ***] {} (format: {})", e.what(),
                               format);
            }
            const spdlog::source_loc location{file, line, function};
            const spdlog::string_view_t text(buffer.data(), buffer.size());
            for (const auto& entry : entries) {
                entry.logger->log(location, spdLevel, text);
            }
        }
        // The predicates run even when no logger accepted the message.
        for (const auto& entry : entries) {
            if (entry.flushAfterMessage && entry.flushAfterMessage(level)) {
                entry.logger->flush();
            }
        }
        return;
    }
    if (!consoleFallbackEnabled.load(std::memory_order_relaxed)) {
        return;
    }
    fmt::basic_memory_buffer<char, kFallbackBufferSize> buffer;
    try {
        fmt::vformat_to(fmt::appender(buffer), format, args);
    } catch (const std::exception& e) {
        buffer.clear();
        fmt::format_to(fmt::appender(buffer), "[*** LOG ERROR ***] {} (format: {})", e.what(), format);
    }
    // %-5.5s pads or cuts the level name to five columns, e.g. "warning" becomes "warni" and
    // "info" becomes "info ".
    std::printf("[%-5.5s] %.*s\n", SpdlogLevelName(level), static_cast<int>(buffer.size()), buffer.data());
    std::fflush(stdout);
}

void SpdlogLogger::FlushAll() {
    for (const auto& entry : entries) {
        entry.logger->flush();
    }
}

void SpdlogLogger::Shutdown() {
    std::unique_lock lock(mutex);
    // Cleared under the exclusive lock, so Write calls already holding the shared lock finish
    // first and later ones fall back.
    initialised.store(false);
    for (const auto& entry : entries) {
        if (entry.flushOnShutdown && entry.flushOnShutdown()) {
            entry.logger->flush();
        }
    }
    // Popped from the back, so loggers are destroyed in reverse order of creation.
    while (!entries.empty()) {
        entries.pop_back();
    }
    spdlog::shutdown();
}

}  // namespace Kestro
