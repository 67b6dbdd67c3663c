/*
 * Wraps spdlog's rotating file sink so that writes are not flushed one by one. sink_it_ writes
 * each message, counts it as pending and wakes the flush thread, which runs FlushLoop from
 * construction until the destructor clears running and joins it. flushMutex guards the wrapped
 * sink and the counters, so writes, flushes and pattern or formatter changes from caller threads
 * never overlap the flush thread's own flushes. Failures of the wrapped sink are printed to
 * std::cerr and never escape these methods.
 */
#include "logger/auto_flush_rotating_file_sink.h"

#include <chrono>
#include <iostream>

namespace Kestro {

AutoFlushRotatingFileSink::AutoFlushRotatingFileSink(const std::string& fileName, std::uint64_t maxFileSize,
                                                     std::uint64_t maxFiles, bool rotateOnOpen,
                                                     std::uint64_t maxPendingMessages,
                                                     std::int64_t flushPeriodMs,
                                                     const spdlog::file_event_handlers& eventHandlers)
    : rotatingSink(fileName, maxFileSize, maxFiles, rotateOnOpen, eventHandlers),
      maxPendingMessages(maxPendingMessages),
      flushPeriodMs(flushPeriodMs > 0 ? flushPeriodMs : 1),
      flushThread([this] { FlushLoop(); }) {}

AutoFlushRotatingFileSink::~AutoFlushRotatingFileSink() {
    {
        // running is cleared under the lock, so FlushLoop cannot miss it between its check and its
        // wait.
        std::lock_guard lock(flushMutex);
        running = false;
        flushCondition.notify_one();
    }
    flushThread.join();
}

// A failed write is reported but not counted, so it never brings a flush forward.
void AutoFlushRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(flushMutex);
    try {
        rotatingSink.log(msg);
        ++pendingMessages;
        flushCondition.notify_one();
    } catch (const spdlog::spdlog_ex& e) {
        std::cerr << "AutoFlushRotatingFileSink: log failed: " << e.what() << std::endl;
    }
}

void AutoFlushRotatingFileSink::flush_() {
    std::lock_guard lock(flushMutex);
    FlushLocked();
}

void AutoFlushRotatingFileSink::set_pattern_(const std::string& pattern) {
    std::lock_guard lock(flushMutex);
    rotatingSink.set_pattern(pattern);
}

void AutoFlushRotatingFileSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(flushMutex);
    rotatingSink.set_formatter(std::move(formatter));
}

void AutoFlushRotatingFileSink::FlushLocked() {
    try {
        rotatingSink.flush();
    } catch (const spdlog::spdlog_ex& e) {
        std::cerr << "AutoFlushRotatingFileSink: flush failed: " << e.what() << std::endl;
    }
    // Reset even after a failed flush, so the loop waits again instead of retrying at once.
    pendingMessages = 0;
}

void AutoFlushRotatingFileSink::FlushLoop() {
    const auto period = std::chrono::milliseconds(flushPeriodMs);
    std::unique_lock lock(flushMutex);
    while (running) {
        // Messages logged before this thread first took the lock (their
        // wake-up was lost) must not wait for a quiet period.
        if (pendingMessages < maxPendingMessages) {
            // Every wake-up starts a new full wait: the file is flushed after
            // a whole period without messages, or once enough are pending.
            const auto start = std::chrono::steady_clock::now();
            flushCondition.wait_for(lock, period);
            // Example with 2000 ms and a limit of 10: messages every 500 ms keep cutting the wait
            // short, so the flush comes once ten are pending. A single message followed by 2 s of
            // quiet is flushed when the wait runs out, and a quiet period with nothing pending
            // also flushes.
            const bool periodRanOut = std::chrono::steady_clock::now() - start >= period;
            if (!periodRanOut && pendingMessages < maxPendingMessages) {
                continue;
            }
        }
        FlushLocked();
    }
}

}  // namespace Kestro
