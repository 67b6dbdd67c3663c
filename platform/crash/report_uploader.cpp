/*
 * Posts stored crash reports to an HTTPS endpoint with libcurl as a multipart form, and deletes
 * each one once a 2xx status comes back. Start runs one worker thread in Run, and Enqueue and
 * Flush share a mutex-guarded queue and busy flag with it, with one condition variable waking both
 * sides. Stop sets the guarded flag and also an atomic copy that libcurl's progress callback
 * reads, which aborts a transfer already under way, and then joins the thread. A report whose
 * transfer fails or is refused stays on disk; one without report.json is deleted.
 */
#include "platform/crash/report_uploader.h"

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "platform/crash/reporter_log.h"

namespace Kestro::Crash {

namespace fs = std::filesystem;

namespace {

// Returning size * count tells libcurl that every byte was taken; a smaller value would end the
// transfer with a write error.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) {
    // The service's answer is not used; only the status matters.
    return size * count;
}

// libcurl calls this periodically during the transfer, and a nonzero return aborts it with
// CURLE_ABORTED_BY_CALLBACK, so Stop takes effect without waiting for the timeout.
int AbortWhenStopping(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return reinterpret_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

bool ReportUploader::Upload(const UploadConfig& config, const std::string& reportId,
                            const std::atomic<bool>* stopFlag) {
    const fs::path dir = fs::path(config.pendingDir) / reportId;
    const fs::path report = dir / "report.json";
    std::error_code ec;
    // A directory without report.json can never be sent, so it is deleted rather than retried;
    // with an error_code, a failed check gives false instead of throwing.
    if (!fs::is_regular_file(report, ec)) {
        LogMessage(Level::Warning, "crash report %s has no report.json, removing it", reportId.c_str());
        fs::remove_all(dir, ec);
        return false;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        LogMessage(Level::Error, "crash report upload: cannot create a transfer");
        return false;
    }
    // libcurl reads each file named by curl_mime_filedata during curl_easy_perform, so the files
    // must stay in place until that call returns.
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "report");
    curl_mime_filedata(part, report.c_str());
    curl_mime_filename(part, "report.json");
    curl_mime_type(part, "application/json");
    const fs::path modules = dir / "modules.txt";
    if (fs::is_regular_file(modules, ec)) {
        part = curl_mime_addpart(mime);
        curl_mime_name(part, "modules");
        curl_mime_filedata(part, modules.c_str());
        curl_mime_filename(part, "modules.txt");
    }
    // The error_code form yields an empty range when attachments/ is missing, so such a report
    // just has no attachment parts.
    for (const auto& entry : fs::directory_iterator(dir / "attachments", ec)) {
        if (!entry.is_regular_file(ec)) continue;
        part = curl_mime_addpart(mime);
        curl_mime_name(part, "attachment");
        curl_mime_filedata(part, entry.path().c_str());
        curl_mime_filename(part, entry.path().filename().c_str());
    }

    curl_slist* headers = nullptr;
    if (!config.credential.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + config.credential).c_str());
    }
    // Gives the progress callback a flag that stays false when the caller passes none; it lives on
    // this frame, which outlasts curl_easy_perform.
    const std::atomic<bool> never{false};

    curl_easy_setopt(curl, CURLOPT_URL, config.endpoint.c_str());
    // Only https is accepted, redirects are not followed, and the peer certificate and host name
    // must verify over TLS 1.2 or later.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!config.caBundlePath.empty()) {
        // The configured bundle is the only trust: no built-in CA folder beside it.
        curl_easy_setopt(curl, CURLOPT_CAINFO, config.caBundlePath.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // One value bounds both the whole transfer and the connect phase, for example 10000 ms for
    // each with the default config.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    // Progress reporting must be on, or libcurl never calls AbortWhenStopping.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stopFlag != nullptr ? stopFlag : &never));

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The mime data is freed only after the handle that refers to it has been cleaned up.
    curl_easy_cleanup(curl);
    curl_mime_free(mime);
    curl_slist_free_all(headers);

    if (result != CURLE_OK) {
        LogMessage(Level::Warning, "crash report %s not uploaded, kept: %s", reportId.c_str(),
                   curl_easy_strerror(result));
        return false;
    }
    // A reply with a status such as 413 or 500 keeps the report; status stays 0 when no reply
    // arrived.
    if (status < 200 || status > 299) {
        LogMessage(Level::Warning, "crash report %s refused with HTTP status %ld, kept", reportId.c_str(), status);
        return false;
    }
    // The endpoint has accepted the report, so a failed removal is logged but still counts as
    // success.
    fs::remove_all(dir, ec);
    if (ec) {
        LogMessage(Level::Warning, "crash report %s uploaded but not removed: %s", reportId.c_str(),
                   ec.message().c_str());
    } else {
        LogMessage(Level::Info, "crash report %s uploaded", reportId.c_str());
    }
    return true;
}

// Stop joins any earlier worker first, so m_Config can be set without the lock. The queue is then
// replaced, so ids queued earlier but not yet sent are dropped from memory, though their files
// remain.
void ReportUploader::Start(UploadConfig config, std::deque<std::string> queued) {
    Stop();
    m_Config = std::move(config);
    {
        std::lock_guard lock(m_Mutex);
        m_Queue = std::move(queued);
        m_Stop = false;
        m_StopFlag.store(false);
    }
    m_Thread = std::thread([this] { Run(); });
}

void ReportUploader::Enqueue(const std::string& reportId) {
    std::lock_guard lock(m_Mutex);
    // Ignored when no worker runs or it is stopping; the report stays stored for a later Start.
    if (!m_Thread.joinable() || m_Stop) return;
    m_Queue.push_back(reportId);
    m_Cv.notify_all();
}

bool ReportUploader::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_Mutex);
    // After Stop the wait ends early, and the emptiness check that follows makes the result false
    // if ids remain. On timeout, wait_for gives the predicate's value.
    return m_Cv.wait_for(lock, timeout, [this] { return (m_Queue.empty() && !m_Busy) || m_Stop; }) &&
           m_Queue.empty() && !m_Busy;
}

void ReportUploader::Stop() {
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
        // Setting the flag under the mutex lets the worker's wait see it, and the atomic aborts a
        // transfer in flight. The join happens outside the lock, because the worker needs the
        // mutex to leave.
        m_StopFlag.store(true);
        m_Cv.notify_all();
    }
    if (m_Thread.joinable()) m_Thread.join();
}

void ReportUploader::Run() {
    std::unique_lock lock(m_Mutex);
    for (;;) {
        m_Cv.wait(lock, [this] { return m_Stop || !m_Queue.empty(); });
        // Stop is checked before the queue, so ids still queued are left unsent.
        if (m_Stop) break;
        const std::string id = m_Queue.front();
        m_Queue.pop_front();
        // m_Busy covers the window where the queue is empty but an upload still runs, so Flush
        // does not report done too early.
        m_Busy = true;
        lock.unlock();
        // The result is not used: a failed report stays on disk and is not queued again.
        Upload(m_Config, id, &m_StopFlag);
        lock.lock();
        m_Busy = false;
        m_Cv.notify_all();
    }
    // Wakes any Flush waiter so it sees the stop.
    m_Busy = false;
    m_Cv.notify_all();
}

}  // namespace Kestro::Crash
