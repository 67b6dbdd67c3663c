/*
 * Exports log records in batches over HTTPS to a bulk endpoint. Emit queues a record under the
 * provider's mutex, and one worker thread started in the constructor takes up to
 * maxExportBatchSize records at a time, serialises them with FormatBulkBody and POSTs them with
 * libcurl outside the lock. emittedSeq and handledSeq count records accepted and records finished,
 * whether exported or dropped, and ForceFlush waits on them. Diagnostics go through one
 * process-wide handler filtered by level.
 */
#include "platform/logexport/log_export.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

namespace LogExport {

namespace {

struct Diagnostics {
    std::mutex mutex;
    DiagnosticHandler handler;
    // A message reaches the handler only when its level is at most this value and a handler is
    // set.
    int level = 2;  // errors and warnings
};

Diagnostics& GetDiagnostics() {
    static Diagnostics diagnostics;
    return diagnostics;
}

void Report(int level, const std::string& message) {
    Diagnostics& d = GetDiagnostics();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (level <= d.level && d.handler) {
        // The handler runs with the mutex held, so calling any of the diagnostic setters from
        // inside it would deadlock.
        d.handler(level, message);
    }
}

void InitCurlOnce() {
    static std::once_flag once;
    // libcurl's global initialisation runs once per process, before the first easy handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr size_t kMaxResponseBytes = 64 * 1024;

size_t CollectResponse(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    // At most 64 KiB of the response is kept, but the full byte count is returned because libcurl
    // treats a shorter count as an error; for example with 60 KiB held, a 10 KiB chunk appends 4
    // KiB and reports 10 KiB.
    if (response->size() < kMaxResponseBytes) {
        response->append(data, std::min(bytes, kMaxResponseBytes - response->size()));
    }
    return bytes;
}

}  // namespace

void SetDiagnosticHandler(DiagnosticHandler handler) {
    Diagnostics& d = GetDiagnostics();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.handler = std::move(handler);
}

void SetDiagnosticLevel(int level) {
    Diagnostics& d = GetDiagnostics();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.level = level;
}

int GetDiagnosticLevel() {
    Diagnostics& d = GetDiagnostics();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.level;
}

LoggerProvider::LoggerProvider(ExporterOptions exporterOptions, BatchOptions batchOptions,
                               Attributes resourceAttributes, std::string scope)
    : exporter(std::move(exporterOptions)),
      batch(batchOptions),
      resource(std::move(resourceAttributes)),
      scopeName(std::move(scope)) {
    // Everything the worker reads is initialised before it starts, and the worker thread is
    // created last.
    InitCurlOnce();
    worker = std::thread([this] { Run(); });
}

LoggerProvider::~LoggerProvider() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock so the worker's wait predicate sees it; the join then waits until the
        // worker has drained or dropped the rest of the queue.
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

bool LoggerProvider::Emit(LogRecord record) {
    bool wakeWorker = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A refused record is counted as dropped and false is returned.
        if (stopping || queue.size() >= batch.maxQueueSize) {
            dropped.fetch_add(1);
            return false;
        }
        queue.push_back(std::move(record));
        ++emittedSeq;
        // The worker is woken early only when a full batch is waiting; smaller queues wait out
        // scheduleDelay.
        wakeWorker = queue.size() >= batch.maxExportBatchSize;
    }
    if (wakeWorker) {
        wake.notify_one();
    }
    return true;
}

bool LoggerProvider::ForceFlush(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    // Only records emitted before this call are waited for; success means they were handled, which
    // includes being dropped after a failed export. Returns false on time-out.
    const uint64_t target = emittedSeq;
    flushRequested = true;
    wake.notify_one();
    return flushed.wait_for(lock, timeout, [&] { return handledSeq >= target; });
}

size_t LoggerProvider::QueuedCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
}

void LoggerProvider::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        // While flushRequested stays set, the wait returns at once, so a flush drains batch after
        // batch. Example: 1200 queued with batches of 512 are sent as 512, 512 and 176, then the
        // empty pass clears the flag.
        wake.wait_for(lock, batch.scheduleDelay,
                      [&] { return stopping || flushRequested || queue.size() >= batch.maxExportBatchSize; });
        if (queue.empty()) {
            flushRequested = false;
            flushed.notify_all();
            // The worker exits only once stopping is set and the queue is empty, so records still
            // queued at shutdown are sent first.
            if (stopping) {
                return;
            }
            continue;
        }
        std::vector<LogRecord> records;
        const size_t count = std::min(queue.size(), batch.maxExportBatchSize);
        records.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            records.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        // The lock is released during the network call so Emit and QueuedCount are not held up.
        lock.unlock();
        const bool ok = Export(records);
        if (ok) {
            exported.fetch_add(records.size());
        } else {
            // Not retried: the records of a failed batch are lost, and counted.
            dropped.fetch_add(records.size());
        }
        lock.lock();
        // handledSeq advances only after the export finished, so ForceFlush does not return while
        // a batch is in flight.
        handledSeq += records.size();
        if (!ok && stopping && !queue.empty()) {
            // Shutting down with an unreachable collector: do not hold the
            // program's exit for one time-out per remaining batch.
            Report(1, "dropping " + std::to_string(queue.size()) + " records at shutdown");
            dropped.fetch_add(queue.size());
            // Dropped records also count as handled so a waiting ForceFlush can finish.
            handledSeq += queue.size();
            queue.clear();
        }
        flushed.notify_all();
    }
}

bool LoggerProvider::Export(std::vector<LogRecord>& records) {
    const std::string body = FormatBulkBody(exporter.index, resource, scopeName, records);
    const bool ipv6 = exporter.host.find(':') != std::string::npos;
    const std::string url = "https://" + (ipv6 ? "[" + exporter.host + "]" : exporter.host) + ":" +
                            std::to_string(exporter.port) + "/_bulk";

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        Report(1, "cannot create an HTTP request");
        return false;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
    for (const auto& [name, value] : exporter.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
    std::string response;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only HTTPS is accepted as a protocol.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so body must stay alive until curl_easy_perform returns,
    // and it does, as a local.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!exporter.caFile.empty()) {
        // The configured bundle is the only trust: no built-in CA folder beside it.
        curl_easy_setopt(h, CURLOPT_CAINFO, exporter.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(exporter.responseTimeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(exporter.connectTimeout.count()));
    // Keeps libcurl from using signals for its time-outs, which matters on the worker thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectResponse);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    // status stays 0 when no HTTP response arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (exporter.consoleDebug) {
        // Never the headers: they carry the credential.
        std::printf("logexport: POST %s, %zu records, %zu bytes: %s, status %ld\n", url.c_str(),
                    records.size(), body.size(), curl_easy_strerror(code), status);
        std::fflush(stdout);
    }
    if (code != CURLE_OK) {
        Report(1, "export to " + url + " failed: " + curl_easy_strerror(code));
        return false;
    }
    if (status < 200 || status > 299) {
        Report(1, "export to " + url + " refused with status " + std::to_string(status));
        return false;
    }
    // Parsed without exceptions; a body that cannot be parsed is not an object and gives no
    // warning.
    auto parsed = nlohmann::json::parse(response, nullptr, false);
    // An errors flag means the collector refused some items, but the batch still counts as
    // exported and is not resent.
    if (parsed.is_object() && parsed.value("errors", false)) {
        Report(2, "the collector refused some of " + std::to_string(records.size()) + " records");
    }
    // Level 4 is above the default level of 2, so this message shows only after SetDiagnosticLevel
    // raises the level.
    Report(4, "exported " + std::to_string(records.size()) + " records");
    return true;
}

}  // namespace LogExport
