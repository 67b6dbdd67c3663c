/*
 * Carries HTTP requests over libcurl's multi interface: perform builds an easy handle on the
 * caller's thread and adds it to the multi handle, and a worker thread drives transfers, polls,
 * and collects completions. A finished request either goes to the retry list, which processRetries
 * re-adds when due, or has its callback run with the multi lock released. MultiLock lets other
 * threads interrupt the worker's poll to take m_MultiMutex, and the worker waits at the end of
 * each pass until no thread is waiting. stop, teardown and failWorker drain the active, retry and
 * stream lists so every pending request gets its callback exactly once, and stop closes the loop
 * handles used for reopening.
 */
#include "network/curl_http_channel.h"
#include "core/engine_thread_check.h"

#include <cstdlib>
#include <mutex>

#include "logger/logger.h"
#include "network/curl_http_channel_internal.h"
#include "network/http_log_redaction.h"
#include "utils/thread_utils.h"

namespace Kestro {

namespace {
// curl_global_init runs once per process, with curl_global_cleanup registered to run at exit.
std::once_flag g_CurlGlobalInit;

// Measured in milliseconds and scaled, so sub-millisecond time is lost: 2.7 ms elapsed reports
// 2000 us.
int64_t ElapsedUs(std::chrono::steady_clock::time_point since) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return static_cast<int64_t>(ms.count()) * 1000;
}

// Drops trailing CR and LF so libcurl's debug text does not add blank log lines.
std::string TrimLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

bool StartsWithHttpScheme(std::string_view url) {
    if (url.size() < 7) return false;
    std::string scheme(url.substr(0, 7));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http://";
}
}  // namespace

bool CurlDebugEnabled() {
    // Read once; only the presence of the variable matters, and later changes to it are not seen.
    static const bool enabled = std::getenv("KESTRO_CURL_DEBUG") != nullptr;
    return enabled;
}

// Counts this thread as a waiter before locking, then wakes the worker out of curl_multi_poll so
// it releases m_MultiMutex instead of keeping it up to the 100 ms poll timeout. Once the lock is
// held the waiter count drops and the worker, which waits for the count to reach zero, is
// notified.
CurlHttpChannel::MultiLock::MultiLock(CurlHttpChannel& channel) : m_Channel(channel) {
    {
        std::lock_guard guard(channel.m_HandoffMutex);
        ++channel.m_MultiWaiters;
    }
    channel.wakeWorker();
    channel.m_MultiMutex.lock();
    {
        std::lock_guard guard(channel.m_HandoffMutex);
        --channel.m_MultiWaiters;
    }
    channel.m_HandoffCv.notify_all();
}

CurlHttpChannel::MultiLock::~MultiLock() {
    m_Channel.m_MultiMutex.unlock();
}

CurlHttpChannel::CurlHttpChannel(std::string_view baseUrl, std::string_view userAgent)
    : HttpChannel(baseUrl, userAgent) {
    std::call_once(g_CurlGlobalInit, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::atexit(curl_global_cleanup);
    });
}

CurlHttpChannel::~CurlHttpChannel() {
    // The owner stops the channel first; this only makes sure that a channel
    // destroyed without that (or after its worker failed) leaves no thread
    // running and no request without its callback.
    releaseResources();
    std::lock_guard guard(m_ReopenMutex);
    m_PendingReopens.clear();
    // Armed timers keep their request but lose the pointer back to this channel.
    for (ReopenRequest* armed : m_ReopenTimers) armed->channel = nullptr;
    m_ReopenTimers.clear();
}

void CurlHttpChannel::wakeWorker() {
    // The shared lock keeps releaseResources, which takes the lock exclusively, from cleaning up
    // m_Multi while the wakeup uses it.
    std::shared_lock guard(m_MultiLife);
    if (m_Multi) curl_multi_wakeup(m_Multi);
}

bool CurlHttpChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    // Every failure below goes through stop(), which undoes what was set up so far.
    setState(m_State, State::Starting);
    if (!HttpChannel::start(loop)) {
        stop();
        return false;
    }
    m_Loop = loop;
    // m_Running must be true before the worker starts, or its loop exits at once.
    m_Running = true;
    m_WorkerFailed = false;
    CURLM* multi = curl_multi_init();
    if (!multi) {
        KLOG_ERROR("Failed to initialize curl multi handle");
        stop();
        return false;
    }
    {
        std::unique_lock guard(m_MultiLife);
        m_Multi = multi;
    }
    {
        std::lock_guard guard(m_ReopenMutex);
        // A handle that failed uv_async_init was never registered with the loop, so it is deleted
        // directly; on success its data points back to this channel.
        auto* async = new uv_async_t{};
        const int rc = uv_async_init(loop, async, &CurlHttpChannel::OnReopenAsync);
        if (rc < 0) {
            delete async;
            KLOG_ERROR("uv_async_init(reopen) error: {} ({})", rc, uv_strerror(rc));
        } else {
            async->data = this;
            m_ReopenAsync = async;
        }
    }
    if (!m_ReopenAsync) {
        stop();
        return false;
    }
    // The worker starts only once the multi handle and the reopen async handle both exist.
    m_Worker = std::thread(&CurlHttpChannel::multiHandleWork, this);
    setState(m_State, State::Running);
    return true;
}

bool CurlHttpChannel::stop() {
    const State state = m_State.load();
    // A stop that is already in progress returns true at once; a channel already stopped with no
    // worker and no multi handle only stops the base.
    if (state == State::Stopping) return true;
    if (state == State::Stopped && !m_Worker.joinable() && !m_Multi) return HttpChannel::stop();
    setState(m_State, State::Stopping);

    // Pending reopenings die with the loop handles (engine thread).
    {
        std::lock_guard guard(m_ReopenMutex);
        m_PendingReopens.clear();
        if (m_ReopenAsync) {
            uv_async_t* async = m_ReopenAsync;
            m_ReopenAsync = nullptr;
            async->data = nullptr;
            // The loop may still reference the handle until uv_close finishes, so the close
            // callback frees it; the is_closing check avoids closing it twice.
            if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(async))) {
                uv_close(reinterpret_cast<uv_handle_t*>(async),
                         [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
            }
        }
        for (ReopenRequest* armed : m_ReopenTimers) {
            // Each timer is stopped and closed; its close callback deletes the ReopenRequest kept
            // in the handle's data.
            uv_timer_stop(&armed->timer);
            if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&armed->timer))) {
                uv_close(reinterpret_cast<uv_handle_t*>(&armed->timer),
                         [](uv_handle_t* h) { delete static_cast<ReopenRequest*>(h->data); });
            }
        }
        m_ReopenTimers.clear();
    }

    releaseResources();
    const bool stopped = HttpChannel::stop();
    // State becomes Stopped only if the base channel stopped; teardown waiters are woken either
    // way.
    if (stopped) setState(m_State, State::Stopped);
    m_Completed.notify_all();
    return stopped;
}

void CurlHttpChannel::releaseResources() {
    // Order matters: clear m_Running, break the poll, release the handoff wait, then join; after
    // the join no other thread uses the lists or the multi handle, which is cleaned up last under
    // the exclusive lock.
    m_Running = false;
    wakeWorker();
    m_HandoffCv.notify_all();
    if (m_Worker.joinable()) m_Worker.join();

    for (auto& stream : takeAllStreams()) cleanupSSEConnection(stream, false);
    // Anything still pending hears ConnectionAborted through its callback.
    failTransfers(takeAllTransfers(false), NetworkError::ConnectionAborted);

    std::unique_lock guard(m_MultiLife);
    if (m_Multi) {
        curl_multi_cleanup(m_Multi);
        m_Multi = nullptr;
    }
}

// Takes the multi lock before the list lock, the same order perform uses. Active handles are
// removed from the multi handle before the requests leave m_Active; retry entries are not in the
// multi handle, so they only move.
std::list<std::unique_ptr<CurlHttpChannel::Request>> CurlHttpChannel::takeAllTransfers(bool logDropped) {
    std::list<std::unique_ptr<Request>> taken;
    MultiLock multi(*this);
    std::unique_lock list(m_ListMutex);
    for (auto& request : m_Active) {
        if (logDropped) KLOG_WARN("Ignoring pending request {}", UrlForLog(request->url));
        if (m_Multi) curl_multi_remove_handle(m_Multi, request->easy);
    }
    for (auto& request : m_Retry) {
        if (logDropped) KLOG_WARN("Ignoring pending retry request {}", UrlForLog(request->url));
    }
    taken.splice(taken.end(), m_Active);
    taken.splice(taken.end(), m_Retry);
    m_RetryCount = 0;
    return taken;
}

std::list<std::shared_ptr<CurlHttpChannel::SSEConnection>> CurlHttpChannel::takeAllStreams() {
    std::lock_guard guard(m_SseMutex);
    std::list<std::shared_ptr<SSEConnection>> taken;
    taken.swap(m_SseConnections);
    m_HasSse = false;
    return taken;
}

// Each callback gets status 0, the error and an empty body; the request is destroyed and waiters
// notified after each one.
void CurlHttpChannel::failTransfers(std::list<std::unique_ptr<Request>> requests, NetworkError error) {
    for (auto& request : requests) {
        if (request->callback) request->callback(0, error, std::string());
        request.reset();
        m_Completed.notify_all();
    }
}

// The budget is in microseconds. The base teardown spends part and returns the rest; this waits
// with what is left until no request, retry or stream remains, then drops the remainder with
// warnings. For example, 500000 us left and 120 ms spent waiting returns 380000.
std::int64_t CurlHttpChannel::teardown(const std::int64_t& budgetUs) {
    const int64_t remainder = HttpChannel::teardown(budgetUs);
    KLOG_INFO("Teardown: {} ms left", remainder / 1000);
    const auto startTime = std::chrono::steady_clock::now();
    const auto deadline = startTime + std::chrono::microseconds(std::max<int64_t>(remainder, 0));
    bool finished = false;
    {
        // Callbacks notify without the list lock; waking every few
        // milliseconds bounds the cost of a notification that falls between
        // the test and the wait.
        std::shared_lock list(m_ListMutex);
        for (;;) {
            // The retry counter is read here because m_Retry itself is changed by the worker under
            // the multi lock, not the list lock.
            finished = m_Active.empty() && m_RetryCount == 0 && !m_HasSse;
            if (finished || std::chrono::steady_clock::now() >= deadline) break;
            m_Completed.wait_until(
                list, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
        }
    }
    if (!finished) KLOG_WARN("Teardown timed-out");
    failTransfers(takeAllTransfers(true), NetworkError::ConnectionAborted);
    return remainder - ElapsedUs(startTime);
}

Channel::State CurlHttpChannel::getChannelState() {
    // The channel's own state is combined bit by bit with the base channel's.
    return m_State.load() | HttpChannel::getChannelState();
}

bool CurlHttpChannel::isSSERetryAllowed() {
    return true;
}

bool CurlHttpChannel::buildUrl(CURL* easy, CURLU*& urlHandle, const std::string& url,
                               const HttpQueryParameters& query) {
    // TLS 1.2 is the oldest protocol version accepted.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The handle is stored in the caller's reference before any check, so a failed build still
    // leaves it attached to the request.
    urlHandle = curl_url();
    if (!urlHandle) return false;
    CURLUcode rc = curl_url_set(urlHandle, CURLUPART_URL, url.c_str(), CURLU_URLENCODE);
    if (rc != CURLUE_OK) {
        KLOG_ERROR("Invalid URL {}: {}", UrlForLog(url), curl_url_strerror(rc));
        return false;
    }
    for (const auto& [name, value] : query) {
        const std::string pair = name + "=" + value;
        // Each pair is appended to the query with '&' and URL-encoded; with CURLU_APPENDQUERY the
        // first '=' is kept as the separator.
        rc = curl_url_set(urlHandle, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
        if (rc != CURLUE_OK) {
            KLOG_ERROR("Invalid query parameter {} for {}: {}", name, UrlForLog(url), curl_url_strerror(rc));
            return false;
        }
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, urlHandle);
    return true;
}

void CurlHttpChannel::setCommonOptions(CURL* easy, const std::string& url) {
    // No signals from libcurl, which matters because transfers run on the worker thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never downgrades an https request to clear text.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, StartsWithHttpScheme(url) ? "http,https" : "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // Checks that the server name matches the certificate.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_CaBundle.empty()) {
        // The configured bundle replaces the system store: libcurl would
        // otherwise keep its built-in CA folder beside the bundle.
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_CaBundle.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (CurlDebugEnabled()) {
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &CurlHttpChannel::debugCallback);
    }
}

// Header lines keep their order; if an append fails the list built so far is kept and the
// remaining headers are left out.
curl_slist* CurlHttpChannel::buildHeaderList(const HttpHeaders& headers) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) break;
        list = next;
    }
    return list;
}

std::int32_t CurlHttpChannel::perform(const HttpMessage& message) {
    // Refused before any handle is created, with -1 as the result.
    if (m_WorkerFailed || !m_Multi || !m_Running) {
        KLOG_ERROR("HTTP transport not running, refusing {}", HttpMethodName(message.method));
        return -1;
    }
    auto request = std::make_unique<Request>();
    request->easy = curl_easy_init();
    if (!request->easy) {
        KLOG_ERROR("Failed to initialize curl");
        return -1;
    }
    CURL* easy = request->easy;
    if (!buildUrl(easy, request->urlHandle, message.url, message.queryParameters)) return -1;
    switch (message.method) {
        case HttpMethod::Get:
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Post:
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // An empty body is set by default so a POST without one does not fall back to a read
            // callback.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            break;
        case HttpMethod::Put:
            // A PUT with its body in the post fields: the upload mode would
            // read the body from a read callback instead and send nothing.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            break;
        case HttpMethod::Delete:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        default:
            KLOG_ERROR("Unsupported HTTP method {}", HttpMethodName(message.method));
            return -1;
    }
    request->headerList = buildHeaderList(message.headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headerList);
    request->url = message.url;
    request->callback = message.callback;
    request->method = message.method;
    // maxRetries is clamped into the uint8 range: 300 becomes 255 and -1 becomes 0.
    request->maxRetries = static_cast<uint8_t>(std::clamp(message.maxRetries, 0, 255));
    if ((message.method == HttpMethod::Post || message.method == HttpMethod::Put) && !message.body.empty()) {
        // libcurl does not copy POSTFIELDS, so the body is kept in the request for the whole
        // transfer.
        request->requestBody = message.body;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request->requestBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->requestBody.data());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpChannel::writeCallback);
    // The request itself is the user data of both callbacks; it stays alive while it sits in
    // m_Active or m_Retry.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlHttpChannel::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get());
    // Seconds; a negative timeout becomes 0, which libcurl treats as no timeout.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(std::max(message.timeout, 0)));
    setCommonOptions(easy, message.url);

    MultiLock multi(*this);
    std::unique_lock list(m_ListMutex);
    // stop may have cleaned up the multi handle between the first check and taking the locks.
    if (!m_Multi) return -1;
    Request* raw = request.get();
    // The request is listed before the handle is added so the worker can find it by its easy
    // handle when it completes; a failed add removes it again and returns the CURLM code.
    m_Active.push_back(std::move(request));
    const CURLMcode rc = curl_multi_add_handle(m_Multi, raw->easy);
    if (rc != CURLM_OK) {
        KLOG_ERROR("Failed to add handle to multi handle: {}", curl_multi_strerror(rc));
        m_Active.pop_back();
        return rc;
    }
    return 0;
}

CURLMcode CurlHttpChannel::driveTransfers(CURLM* multi, int* runningHandles) {
    return curl_multi_perform(multi, runningHandles);
}

void CurlHttpChannel::multiHandleWork() {
    KestroUtils::SetThreadName("CurlHttpChannel");
    while (m_Running) {
        // Retries whose handle could not be re-added; they are failed only after the multi lock is
        // released.
        std::list<std::unique_ptr<Request>> refused;
        {
            std::unique_lock multi(m_MultiMutex);
            processRetries(refused);
            int running = 0;
            CURLMcode rc = driveTransfers(m_Multi, &running);
            if (rc != CURLM_OK) {
                KLOG_FATAL("curl_multi_perform() failed: {}", curl_multi_strerror(rc));
                multi.unlock();
                failTransfers(std::move(refused), NetworkError::RequestFailed);
                failWorker();
                return;
            }
            // Unlike curl_multi_wait, poll also waits when nothing is in
            // flight, and curl_multi_wakeup ends the wait early.
            rc = curl_multi_poll(m_Multi, nullptr, 0, 100, nullptr);
            if (rc != CURLM_OK) {
                KLOG_FATAL("curl_multi_wait() failed: {}", curl_multi_strerror(rc));
                multi.unlock();
                failTransfers(std::move(refused), NetworkError::RequestFailed);
                failWorker();
                return;
            }
            int left = 0;
            // Each finished transfer is matched by its easy handle, first to an active request,
            // then to an SSE stream.
            while (CURLMsg* msg = curl_multi_info_read(m_Multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode result = msg->data.result;
                std::unique_ptr<Request> request;
                {
                    std::unique_lock list(m_ListMutex);
                    for (auto it = m_Active.begin(); it != m_Active.end(); ++it) {
                        if ((*it)->easy == easy) {
                            request = std::move(*it);
                            m_Active.erase(it);
                            break;
                        }
                    }
                }
                if (request) {
                    // handleRequestDone may release and retake the multi lock around the callback.
                    handleRequestDone(std::move(request), result, multi);
                    continue;
                }
                std::shared_ptr<SSEConnection> stream;
                {
                    std::lock_guard sse(m_SseMutex);
                    for (auto& candidate : m_SseConnections) {
                        if (candidate->easy == easy) {
                            stream = candidate;
                            break;
                        }
                    }
                }
                if (stream) {
                    handleSseClosed(stream, result, multi);
                } else {
                    KLOG_WARN("Request or SSE connection not found, ignoring result");
                }
            }
        }
        failTransfers(std::move(refused), NetworkError::RequestFailed);
        // Let threads waiting for the multi lock have it before the next pass.
        std::unique_lock handoff(m_HandoffMutex);
        // MultiLock decrements the waiter count and notifies, which ends this wait; stopping ends
        // it too.
        m_HandoffCv.wait(handoff, [this] { return m_MultiWaiters == 0 || !m_Running; });
    }
}

// Runs under the multi lock. Requests whose retry time has come go back to m_Active and the multi
// handle; the rest stay, and since a pass runs at least about every 100 ms unless handing off, a
// retry can start up to about that late.
void CurlHttpChannel::processRetries(std::list<std::unique_ptr<Request>>& refused) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_Retry.begin(); it != m_Retry.end();) {
        if ((*it)->nextRetryTime > now) {
            ++it;
            continue;
        }
        std::unique_ptr<Request> request = std::move(*it);
        it = m_Retry.erase(it);
        --m_RetryCount;
        KLOG_INFO("Retrying request {} : ({}/{})", UrlForLog(request->url), request->retryCount,
                  request->maxRetries);
        // The previous attempt's body, headers and size flag would otherwise mix into the new
        // response.
        request->responseBody.clear();
        request->responseHeaders.clear();
        request->bodyTooLarge = false;
        Request* raw = request.get();
        {
            std::unique_lock list(m_ListMutex);
            m_Active.push_back(std::move(request));
        }
        const CURLMcode rc = curl_multi_add_handle(m_Multi, raw->easy);
        if (rc != CURLM_OK) {
            KLOG_ERROR("Failed to add handle to multi handle: {}", curl_multi_strerror(rc));
            std::unique_lock list(m_ListMutex);
            // perform needs the multi lock, which this thread holds, so the last active entry is
            // still this request.
            refused.push_back(std::move(m_Active.back()));
            m_Active.pop_back();
        }
    }
}

// The status is read before the handle leaves the multi handle. A failed request is retried if
// attempts remain and IsHttpRetryAllowed agrees for its method, result and bytes already sent,
// unless its body overflowed. The callback runs with the multi lock released because a callback
// that calls perform takes MultiLock, and m_MultiMutex is not recursive.
void CurlHttpChannel::handleRequestDone(std::unique_ptr<Request> request, CURLcode result,
                                        std::unique_lock<std::mutex>& multiLock) {
    long status = 0;
    curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(m_Multi, request->easy);
    NetworkError error = CurlCodeToNetworkError(result);
    std::string body;
    if (result != CURLE_OK) {
        KLOG_WARN("Request failed {} : {}", UrlForLog(request->url), curl_easy_strerror(result));
        long requestBytes = 0;
        curl_easy_getinfo(request->easy, CURLINFO_REQUEST_SIZE, &requestBytes);
        // An oversized response is never retried and its callback receives an empty body.
        if (request->bodyTooLarge) {
            KLOG_WARN("Response of {} is larger than {} bytes, dropped", UrlForLog(request->url),
                      kMaxHttpResponseBodyBytes);
        } else if (request->retryCount < request->maxRetries &&
                   IsHttpRetryAllowed(request->method, result, static_cast<uint64_t>(requestBytes))) {
            ++request->retryCount;
            request->nextRetryTime = std::chrono::steady_clock::now() +
                                     ComputeHttpRetryDelay(request->retryCount, request->responseHeaders);
            m_Retry.push_back(std::move(request));
            ++m_RetryCount;
            return;
        } else {
            body = std::move(request->responseBody);
        }
    } else {
        body = std::move(request->responseBody);
    }
    multiLock.unlock();
    if (request->callback) request->callback(static_cast<int32_t>(status), error, body);
    request.reset();
    multiLock.lock();
    m_Completed.notify_all();
}

// Called by the worker after it released the multi lock, so takeAllTransfers can take it. Each
// stream gets one Error event with status 0 before cleanup.
void CurlHttpChannel::failWorker() {
    m_WorkerFailed = true;
    setState(m_State, State::Stopped);
    // Whatever was in flight can no longer complete; every request and stream
    // hears about it once.
    auto requests = takeAllTransfers(false);
    auto streams = takeAllStreams();
    failTransfers(std::move(requests), NetworkError::ConnectionAborted);
    for (auto& stream : streams) {
        KLOG_WARN("SSE connection {} lost: the HTTP worker stopped", UrlForLog(stream->url));
        if (stream->callback) stream->callback(0, HttpMessage::SSEType::Error, std::string());
        cleanupSSEConnection(stream, false);
    }
    m_Completed.notify_all();
}

size_t CurlHttpChannel::writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    const size_t bytes = size * count;
    // Returning fewer bytes than given makes libcurl abort the transfer with a write error: with
    // 10 bytes left under the limit, a 16-byte chunk stops it.
    if (request->responseBody.size() + bytes > kMaxHttpResponseBodyBytes) {
        request->bodyTooLarge = true;
        return 0;  // aborts the transfer
    }
    request->responseBody.append(data, bytes);
    return bytes;
}

size_t CurlHttpChannel::headerCallback(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    const size_t bytes = size * count;
    if (auto header = ParseHttpHeaderLine(std::string_view(data, bytes))) {
        // A later header with the same name replaces the earlier one; lines that do not parse as
        // headers are skipped but still reported as consumed.
        request->responseHeaders[header->first] = std::move(header->second);
    }
    return bytes;
}

int CurlHttpChannel::debugCallback(CURL*, curl_infotype kind, char* data, size_t size, void*) {
    // Request headers and bodies may carry credentials: headers are shown
    // redacted, bodies only by size.
    switch (kind) {
        case CURLINFO_TEXT:
            KLOG_DEBUG("curl: {}", RedactSecretsInText(TrimLineEnd(std::string_view(data, size))));
            break;
        case CURLINFO_HEADER_OUT:
            KLOG_DEBUG("curl >> {}", TrimLineEnd(RedactHttpHeaderBlock(std::string_view(data, size))));
            break;
        case CURLINFO_DATA_OUT:
            if (data && size) KLOG_DEBUG("curl >> {} bytes of data", size);
            break;
        default:
            break;
    }
    // libcurl expects 0 from a debug callback; incoming headers and data fall to the default
    // branch and are not logged.
    return 0;
}

}  // namespace Kestro
