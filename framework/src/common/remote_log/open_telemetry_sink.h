// An spdlog sink that turns each message into an OpenTelemetry log record
// (severity, text, time, source location) and hands it to the export's batch
// queue. sink_it_ and flush_ run on the logging thread under the base sink's
// mutex; the network is only touched by the export thread.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/logexport/log_export.h"

namespace Kestro {

// spdlog level 0..5 (trace .. critical) -> OpenTelemetry severity number
// (TRACE 1, DEBUG 5, INFO 9, WARN 13, ERROR 17, FATAL 21); 1 otherwise.
constexpr int SeverityFromSpdlogLevel(int level) {
    return (level >= 0 && level <= 5) ? 4 * level + 1 : 1;
}

// The last component of a source path ("a/b/c.cpp" -> "c.cpp"); empty for null.
inline std::string SourceFileName(const char* path) {
    if (path == nullptr) {
        return {};
    }
    std::string text(path);
    const size_t slash = text.find_last_of('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

template <typename Mutex>
class OpenTelemetrySink : public spdlog::sinks::base_sink<Mutex> {
  public:
    OpenTelemetrySink() = default;
    explicit OpenTelemetrySink(std::shared_ptr<LogExport::LoggerProvider> p) : provider(std::move(p)) {}
    ~OpenTelemetrySink() override = default;

    LogExport::LoggerProvider* GetProvider() const { return provider.get(); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (!provider) {
            return;  // dropped
        }
        spdlog::memory_buf_t formatted;
        this->formatter_->format(msg, formatted);
        LogExport::LogRecord record;
        record.severity = SeverityFromSpdlogLevel(static_cast<int>(msg.level));
        record.body.assign(formatted.data(), formatted.size());
        record.timestampNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(msg.time.time_since_epoch()).count();
        record.attributes = {
            {"log.origin.file.name",
             msg.source.empty() ? std::string() : SourceFileName(msg.source.filename)},
            {"log.origin.file.line", std::to_string(msg.source.line)},
            {"log.origin.function", msg.source.funcname != nullptr ? msg.source.funcname : ""},
        };
        provider->Emit(std::move(record));
    }

    void flush_() override {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (provider) {
            provider->ForceFlush(std::chrono::microseconds(1000000));
        }
    }

    std::shared_ptr<LogExport::LoggerProvider> provider;
    std::mutex sinkMutex;
};

}  // namespace Kestro
