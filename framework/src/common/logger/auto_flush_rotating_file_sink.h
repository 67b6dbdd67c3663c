#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Kestro {

// The program's log file: spdlog's rotating file sink, flushed not on every
// write but by a thread of its own, after a quiet period or as soon as enough
// messages are waiting. The logger also flushes it directly after errors.
//
// Threads: log/flush/set_pattern/set_formatter from any thread (serialised by
// the base mutex); the flush thread runs FlushLoop only.
class AutoFlushRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Throws spdlog::spdlog_ex when the file cannot be opened (no thread is
    // started then), std::system_error when the thread cannot be started.
    // flushPeriodMs must be above 0.
    AutoFlushRotatingFileSink(const std::string& fileName, std::uint64_t maxFileSize, std::uint64_t maxFiles,
                              bool rotateOnOpen = false, std::uint64_t maxPendingMessages = 10,
                              std::int64_t flushPeriodMs = 2000,
                              const spdlog::file_event_handlers& eventHandlers = {});
    ~AutoFlushRotatingFileSink() override;

    AutoFlushRotatingFileSink(const AutoFlushRotatingFileSink&) = delete;
    AutoFlushRotatingFileSink& operator=(const AutoFlushRotatingFileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    void set_pattern_(const std::string& pattern) override;
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

  private:
    void FlushLoop();
    // Called with flushMutex held.
    void FlushLocked();

    spdlog::sinks::rotating_file_sink<std::mutex> rotatingSink;
    const std::uint64_t maxPendingMessages;
    std::uint64_t pendingMessages = 0;
    const std::int64_t flushPeriodMs;
    bool running = true;
    std::mutex flushMutex;
    std::condition_variable flushCondition;
    std::thread flushThread;
};

}  // namespace Kestro
