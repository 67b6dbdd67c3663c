// Batched export of log records to an Elasticsearch collector: the logger
// provider, batch processor and exporter that the log export sink uses.
// Emit, ForceFlush and the destructor may be called from any thread; the
// network is only touched by the provider's own export thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace LogExport {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct LogRecord {
    int severity = 0;  // OpenTelemetry severity number (1..24)
    std::string body;
    int64_t timestampNs = 0;  // since the epoch
    Attributes attributes;
};

struct ExporterOptions {
    std::string host;
    uint16_t port = 443;
    std::string index;
    std::chrono::seconds responseTimeout{30};
    std::chrono::seconds connectTimeout{5};
    bool consoleDebug = false;
    // Sent with every request; never printed.
    Attributes headers;
    // CA bundle to verify the collector with; empty: the system store.
    std::string caFile;
};

struct BatchOptions {
    size_t maxQueueSize = 2048;
    std::chrono::milliseconds scheduleDelay{2000};
    size_t maxExportBatchSize = 512;
};

// Diagnostics of the export itself (levels: 1 error, 2 warning, 3 info,
// 4 debug). The default handler prints nothing.
using DiagnosticHandler = std::function<void(int level, const std::string& message)>;
void SetDiagnosticHandler(DiagnosticHandler handler);
void SetDiagnosticLevel(int level);
int GetDiagnosticLevel();

// The NDJSON body of one bulk request: an "index" action line and a document
// line per record.
std::string FormatBulkBody(const std::string& index, const Attributes& resource, const std::string& scopeName,
                           const std::vector<LogRecord>& records);

class LoggerProvider {
  public:
    LoggerProvider(ExporterOptions exporter, BatchOptions batch, Attributes resource, std::string scopeName);
    // Exports what is still queued (bounded by the time-outs), then stops.
    ~LoggerProvider();
    LoggerProvider(const LoggerProvider&) = delete;
    LoggerProvider& operator=(const LoggerProvider&) = delete;

    // Queues the record; false (and counted) when the queue is full.
    bool Emit(LogRecord record);
    // Waits until everything queued so far has been handed to the exporter,
    // at most `timeout`; true when it was.
    bool ForceFlush(std::chrono::microseconds timeout);

    // Records lost: refused by a full queue or in a batch whose export failed.
    uint64_t DroppedCount() const { return dropped.load(); }
    uint64_t ExportedCount() const { return exported.load(); }
    size_t QueuedCount() const;

  private:
    void Run();
    bool Export(std::vector<LogRecord>& batch);

    const ExporterOptions exporter;
    const BatchOptions batch;
    const Attributes resource;
    const std::string scopeName;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable flushed;
    std::deque<LogRecord> queue;
    uint64_t emittedSeq = 0;  // records accepted so far
    uint64_t handledSeq = 0;  // records taken and exported (or failed)
    bool flushRequested = false;
    bool stopping = false;
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> exported{0};
    std::thread worker;
};

}  // namespace LogExport
