// Server-sent-event streams of CurlHttpChannel: opening, splitting into
// events, and reopening with back-off.
#include <algorithm>
#include <mutex>

#include "logger/logger.h"
#include "network/curl_http_channel.h"
#include "network/curl_http_channel_internal.h"
#include "network/http_log_redaction.h"

namespace Kestro {

namespace {
// Base of the reopening back-off: the first reopening of a failed stream waits this long, and
// SseReopenDelay doubles it for each further attempt.
constexpr std::chrono::milliseconds kFirstSseReopenDelay{500};

// "CURLE_OPERATION_TIMEDOUT" and friends for the codes streams usually end
// with; the number for the others.
std::string CurlCodeName(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return "CURLE_OK";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "CURLE_UNSUPPORTED_PROTOCOL";
        case CURLE_URL_MALFORMAT:
            return "CURLE_URL_MALFORMAT";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "CURLE_COULDNT_RESOLVE_PROXY";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "CURLE_COULDNT_RESOLVE_HOST";
        case CURLE_COULDNT_CONNECT:
            return "CURLE_COULDNT_CONNECT";
        case CURLE_HTTP2:
            return "CURLE_HTTP2";
        case CURLE_PARTIAL_FILE:
            return "CURLE_PARTIAL_FILE";
        case CURLE_HTTP_RETURNED_ERROR:
            return "CURLE_HTTP_RETURNED_ERROR";
        case CURLE_WRITE_ERROR:
            return "CURLE_WRITE_ERROR";
        case CURLE_OPERATION_TIMEDOUT:
            return "CURLE_OPERATION_TIMEDOUT";
        case CURLE_SSL_CONNECT_ERROR:
            return "CURLE_SSL_CONNECT_ERROR";
        case CURLE_TOO_MANY_REDIRECTS:
            return "CURLE_TOO_MANY_REDIRECTS";
        case CURLE_GOT_NOTHING:
            return "CURLE_GOT_NOTHING";
        case CURLE_SEND_ERROR:
            return "CURLE_SEND_ERROR";
        case CURLE_RECV_ERROR:
            return "CURLE_RECV_ERROR";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "CURLE_PEER_FAILED_VERIFICATION";
        case CURLE_HTTP2_STREAM:
            return "CURLE_HTTP2_STREAM";
        default:
            // Codes not listed above are logged as their decimal value, next to the text from
            // curl_easy_strerror.
            return std::to_string(static_cast<int>(code));
    }
}

// The transfer's URL for logs; `fallback` when libcurl cannot give it.
std::string EffectiveUrl(CURL* easy, const std::string& fallback) {
    // Returns `fallback` unchanged when there is no handle or libcurl cannot answer, and "unknown"
    // when it answers with a null URL. Only libcurl's URL is passed through UrlForLog here, so
    // callers pass a fallback that is already fit for logs.
    char* effective = nullptr;
    if (!easy || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK) return fallback;
    return effective ? UrlForLog(effective) : std::string("unknown");
}
}  // namespace

std::chrono::milliseconds SseReopenDelay(int32_t attempt) {
    // Any attempt of 1 or less, including 0 or a negative count, waits the base 500 ms.
    if (attempt <= 1) return kFirstSseReopenDelay;
    auto delay = kFirstSseReopenDelay;
    // Doubling stops once the cap is reached, so a large attempt count cannot overflow. Attempt 3
    // doubles twice to 2000 ms. Attempt 7 reaches 32000 ms after six doublings, and the min below
    // trims that to 30000 ms.
    for (int32_t i = 1; i < attempt && delay < kMaxSseReopenDelay; ++i) delay *= 2;
    return std::min(delay, kMaxSseReopenDelay);
}

// Builds a stream, lists it, then hands it to the multi handle. Any failure before the handle is
// added ends in a single Error callback with status 0. It runs on the caller's thread, and on the
// loop thread when OnReopenTimer reopens a stream.
void CurlHttpChannel::performSSEConnection(const std::string& url, const HttpHeaders& headers,
                                           const HttpQueryParameters& queryParameters, SSECallback callback,
                                           std::int32_t maxRetries, std::int32_t attempt) {
    KLOG_INFO("Performing SSE connection on url: {}", UrlForLog(url));
    auto connection = std::make_shared<SSEConnection>();
    connection->url = url;
    connection->callback = std::move(callback);
    connection->headers = headers;
    connection->queryParameters = queryParameters;
    connection->maxRetries = maxRetries;
    connection->attempt = attempt;

    // Reports failure through the stream's callback. Until the connection is listed, its
    // destructor frees whatever libcurl objects were made, because `released` is still false.
    auto refuse = [&](const char* why) {
        KLOG_ERROR("SSE connection on {} refused: {}", UrlForLog(url), why);
        if (connection->callback) connection->callback(0, HttpMessage::SSEType::Error, std::string());
    };

    connection->easy = curl_easy_init();
    if (!connection->easy) return refuse("Failed to initialize curl");
    if (!buildUrl(connection->easy, connection->urlHandle, url, queryParameters))
        return refuse("invalid URL");

    HttpHeaders sent;
    for (const auto& header : headers) {
        // The caller's Content-Type, Connection and Accept headers are dropped so that the two
        // headers below are the only values sent. The names are matched exactly, so the match is
        // case-sensitive.
        if (header.first == "Content-Type" || header.first == "Connection" || header.first == "Accept")
            continue;
        sent.push_back(header);
    }
    sent.emplace_back("Accept", "text/event-stream");
    sent.emplace_back("Connection", "keep-alive");
    connection->headerList = buildHeaderList(sent);
    // libcurl's callbacks receive this heap weak_ptr. It is freed by cleanupSSEConnection or by
    // the destructor, whichever runs first.
    connection->selfRef = new std::weak_ptr<SSEConnection>(connection);

    CURL* easy = connection->easy;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, connection->headerList);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, getUserAgent().c_str());
    // HTTP/2 is negotiated only over TLS, and plain http URLs use HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpChannel::sseWriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, connection->selfRef);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlHttpChannel::sseHeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, connection->selfRef);
    // 0 removes the overall time limit, because a stream is meant to stay open indefinitely.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L);
    setCommonOptions(easy, url);

    {
        // The stream is listed before it reaches the multi handle, so a disconnect issued as soon
        // as this call returns can already find it.
        std::lock_guard sse(m_SseMutex);
        m_SseConnections.push_back(connection);
        m_HasSse = true;
    }
    bool added = false;
    {
        MultiLock multi(*this);
        // The handle is added only while the worker runs and has not failed. Otherwise `added`
        // stays false and the stream is taken back below.
        if (m_Multi && m_Running && !m_WorkerFailed) {
            const CURLMcode rc = curl_multi_add_handle(m_Multi, easy);
            added = rc == CURLM_OK;
            if (!added) KLOG_ERROR("Failed to add handle to multi handle: {}", curl_multi_strerror(rc));
        }
    }
    if (!added) {
        // Never reached the transfer engine: take it back and tell the caller.
        bool mine = false;
        {
            std::lock_guard sse(m_SseMutex);
            // Between the two locks, a disconnect or teardown may already have taken the stream
            // out of the list. `mine` lets only the thread that removed it free it and send the
            // one Error callback.
            auto it = std::find(m_SseConnections.begin(), m_SseConnections.end(), connection);
            if (it != m_SseConnections.end()) {
                m_SseConnections.erase(it);
                m_HasSse = !m_SseConnections.empty();
                mine = true;
            }
        }
        if (mine) {
            cleanupSSEConnection(connection, false);
            refuse("channel not running");
        }
        // Wakes anything waiting on m_Completed for the stream list to change.
        m_Completed.notify_all();
    }
}

void CurlHttpChannel::performSSEDisconnection(const std::string& url) {
    std::shared_ptr<SSEConnection> found;
    size_t cancelled = 0;
    {
        std::lock_guard sse(m_SseMutex);
        // Only the first stream whose URL matches exactly is closed. Closing a stream this way
        // sends no callback.
        auto it = std::find_if(m_SseConnections.begin(), m_SseConnections.end(),
                               [&](const auto& c) { return c->url == url; });
        if (it != m_SseConnections.end()) {
            found = *it;
            m_SseConnections.erase(it);
            m_HasSse = !m_SseConnections.empty();
        } else {
            // The stream may be between two attempts: its reopening is
            // cancelled, so a disconnected stream stays closed.
            std::lock_guard reopen(m_ReopenMutex);
            // Both queued and already armed reopenings of this URL are flagged. Queued ones are
            // skipped by armPendingReopens, and armed ones are closed there or ignored when they
            // fire.
            for (auto& pending : m_PendingReopens) {
                if (pending->url == url && !pending->cancelled) {
                    pending->cancelled = true;
                    ++cancelled;
                }
            }
            for (ReopenRequest* armed : m_ReopenTimers) {
                if (armed->url == url && !armed->cancelled) {
                    armed->cancelled = true;
                    ++cancelled;
                }
            }
            // Wakes the loop thread so that armed timers of cancelled reopenings are closed now.
            if (cancelled && m_ReopenAsync) uv_async_send(m_ReopenAsync);
        }
    }
    if (found) {
        // Freed outside the SSE list lock. cleanupSSEConnection takes the multi lock itself
        // because `multiLocked` is false here.
        cleanupSSEConnection(found, false);
    } else if (cancelled) {
        KLOG_INFO("Cancelled SSE connection retry for {}", UrlForLog(url));
    } else {
        KLOG_ERROR("SSE connection not found for url {}", UrlForLog(url));
    }
    m_Completed.notify_all();
}

void CurlHttpChannel::cleanupSSEConnection(const std::shared_ptr<SSEConnection>& connection,
                                           bool multiLocked) {
    KLOG_INFO("Cleanup SSE connection {}", UrlForLog(connection->url));
    // `released` makes this run at most once per stream and leaves the destructor nothing to free.
    // The handle leaves the multi handle before curl_easy_cleanup, as libcurl requires. selfRef is
    // deleted last, after no callback can fire any more.
    auto release = [&] {
        if (connection->released) return;
        connection->released = true;
        if (m_Multi && connection->easy) curl_multi_remove_handle(m_Multi, connection->easy);
        if (connection->easy) curl_easy_cleanup(connection->easy);
        if (connection->headerList) curl_slist_free_all(connection->headerList);
        if (connection->urlHandle) curl_url_cleanup(connection->urlHandle);
        delete connection->selfRef;
        connection->easy = nullptr;
        connection->headerList = nullptr;
        connection->urlHandle = nullptr;
        connection->selfRef = nullptr;
    };
    if (multiLocked) {
        release();
    } else {
        MultiLock multi(*this);
        release();
    }
}

// Worker thread, with the multi lock held. For example, with maxRetries 3 and a server that never
// answers 200, a stream opened with attempt 0 is reopened as attempts 1, 2 and 3 after 500, 1000
// and 2000 ms, and it gives up when attempt 3 closes. With maxRetries 0 it gives up on its first
// close.
void CurlHttpChannel::handleSseClosed(const std::shared_ptr<SSEConnection>& connection, CURLcode result,
                                      std::unique_lock<std::mutex>& multiLock) {
    // Lock order is multi, then SSE list, then list. The SSE list lock is held
    // until the stream is either given up or its reopening is scheduled, so a
    // disconnect always finds one or the other.
    std::unique_lock sse(m_SseMutex);
    {
        std::unique_lock list(m_ListMutex);
        auto it = std::find(m_SseConnections.begin(), m_SseConnections.end(), connection);
        if (it != m_SseConnections.end()) m_SseConnections.erase(it);
        m_HasSse = !m_SseConnections.empty();
    }
    const std::string name = EffectiveUrl(connection->easy, UrlForLog(connection->url));
    if (result != CURLE_OK) {
        KLOG_ERROR("SSE connection error for url: {} : {}({})", name, curl_easy_strerror(result),
                   CurlCodeName(result));
    } else {
        KLOG_INFO("SSE connection closed for url: {}", name);
    }
    // attempt is reset to 0 whenever the stream reaches status 200, so an established stream gets
    // a fresh retry budget.
    const bool giveUp = connection->attempt >= connection->maxRetries;
    if (giveUp) {
        KLOG_WARN("SSE connection max retry reached for {}, give up...", name);
        cleanupSSEConnection(connection, true);
    } else if (isSSERetryAllowed()) {
        retrySSEConnection(connection);
    } else {
        KLOG_INFO("SSE connection retry not allowed for {}", name);
        // When reopening is not allowed, the stream is freed without an Error callback. Only
        // giving up sends one.
        cleanupSSEConnection(connection, true);
    }
    // The multi lock is released before the callback so that the callback can call back into the
    // channel. The SSE list lock is released before the multi lock is taken again, which keeps the
    // multi-then-SSE order. The caller's lock is locked again on return.
    multiLock.unlock();
    if (giveUp && connection->callback) connection->callback(0, HttpMessage::SSEType::Error, std::string());
    sse.unlock();
    multiLock.lock();
    m_Completed.notify_all();
}

// Worker thread, with the multi lock and the SSE list lock held.
void CurlHttpChannel::retrySSEConnection(const std::shared_ptr<SSEConnection>& connection) {
    KLOG_INFO("Retrying SSE connection {}", UrlForLog(connection->url));
    // Everything needed to reopen the stream is copied first, because the stream's libcurl objects
    // are freed just below.
    auto reopen = std::make_unique<ReopenRequest>();
    reopen->channel = this;
    reopen->url = connection->url;
    reopen->headers = connection->headers;
    reopen->queryParameters = connection->queryParameters;
    reopen->callback = connection->callback;
    reopen->maxRetries = connection->maxRetries;
    reopen->attempt = connection->attempt + 1;
    // The attempt is raised by one here, so SseReopenDelay receives 1 for the first reopening.
    reopen->delay = SseReopenDelay(reopen->attempt);
    cleanupSSEConnection(connection, true);
    KLOG_INFO("Scheduling SSE connection retry {} for {} in {} ms", reopen->attempt, UrlForLog(reopen->url),
              reopen->delay.count());
    std::lock_guard guard(m_ReopenMutex);
    // While stopping, the stream is dropped without any callback.
    if (!m_ReopenAsync) return;  // stopping: the stream is dropped
    m_PendingReopens.push_back(std::move(reopen));
    // The worker does not touch libuv timers itself. It queues the reopening and wakes the loop
    // thread, which arms the timer in armPendingReopens.
    uv_async_send(m_ReopenAsync);
}

void CurlHttpChannel::OnReopenAsync(uv_async_s* handle) {
    auto* self = static_cast<CurlHttpChannel*>(handle->data);
    // Runs on the loop thread, and does nothing when the async handle carries no channel.
    if (self) self->armPendingReopens();
}

void CurlHttpChannel::armPendingReopens() {
    std::lock_guard guard(m_ReopenMutex);
    // Stops the timer and closes it once. The close callback frees the ReopenRequest, which the
    // timer owns once it has been armed.
    auto closeTimer = [](ReopenRequest* request) {
        uv_timer_stop(&request->timer);
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&request->timer))) {
            uv_close(reinterpret_cast<uv_handle_t*>(&request->timer),
                     [](uv_handle_t* h) { delete static_cast<ReopenRequest*>(h->data); });
        }
    };
    // Cancelled reopenings stop now rather than when they would have fired.
    for (auto it = m_ReopenTimers.begin(); it != m_ReopenTimers.end();) {
        if ((*it)->cancelled) {
            closeTimer(*it);
            it = m_ReopenTimers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& pending : m_PendingReopens) {
        // Cancelled reopenings, and those whose timer fails to initialise, stay owned by their
        // unique_ptr and are freed by clear() below. The stream is then not reopened and gets no
        // callback.
        if (pending->cancelled) continue;
        ReopenRequest* request = pending.get();
        if (uv_timer_init(m_Loop, &request->timer) < 0) {
            KLOG_ERROR("SSE connection retry for {} could not be scheduled", UrlForLog(request->url));
            continue;
        }
        request->timer.data = request;
        // Ownership passes to the timer here, and the timer's data pointer leads back to the
        // request.
        pending.release();
        m_ReopenTimers.push_back(request);
        // The timer is one-shot, because its repeat interval is 0.
        uv_timer_start(&request->timer, &CurlHttpChannel::OnReopenTimer,
                       static_cast<uint64_t>(request->delay.count()), 0);
    }
    m_PendingReopens.clear();
}

void CurlHttpChannel::OnReopenTimer(uv_timer_s* timer) {
    auto* request = static_cast<ReopenRequest*>(timer->data);
    CurlHttpChannel* self = request->channel;
    ReopenRequest copy;
    bool reopen = false;
    if (self) {
        std::lock_guard guard(self->m_ReopenMutex);
        auto& timers = self->m_ReopenTimers;
        timers.erase(std::remove(timers.begin(), timers.end(), request), timers.end());
        // A reopening that was cancelled, or that fires after the channel stopped running, is
        // dropped without a callback.
        reopen = !request->cancelled && self->m_Running;
        if (reopen) {
            // Fields are copied because the request is freed in the close callback below.
            copy.url = request->url;
            copy.headers = request->headers;
            copy.queryParameters = request->queryParameters;
            copy.callback = request->callback;
            copy.maxRetries = request->maxRetries;
            copy.attempt = request->attempt;
        }
    }
    uv_timer_stop(timer);
    uv_close(reinterpret_cast<uv_handle_t*>(timer),
             [](uv_handle_t* h) { delete static_cast<ReopenRequest*>(h->data); });
    if (reopen) {
        // Called after m_ReopenMutex is released, so that lock is never held while
        // performSSEConnection takes the SSE list lock and the multi lock. The copied attempt
        // carries the back-off count into the new stream.
        self->performSSEConnection(copy.url, copy.headers, copy.queryParameters, std::move(copy.callback),
                                   copy.maxRetries, copy.attempt);
    }
}

size_t CurlHttpChannel::sseHeaderCallback(char* data, size_t size, size_t count, void* user) {
    (void)data;
    auto* ref = static_cast<std::weak_ptr<SSEConnection>*>(user);
    // Returning 0 makes libcurl abort the transfer, which is how a released stream ends.
    if (!ref) return 0;
    auto connection = ref->lock();
    if (!connection) {
        KLOG_WARN("SSE connection no longer exists in CURL HEADERFUNCTION");
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(connection->easy, CURLINFO_RESPONSE_CODE, &status);
    // Runs for each header line, but Opened is sent only once, at the first header seen after the
    // status reads 200.
    if (!connection->established && status == 200) {
        KLOG_INFO("SSE connection established on: {}", UrlForLog(connection->url));
        connection->attempt = 0;
        connection->established = true;
        // Receivers learn that the stream is up before its first event, so
        // that nothing they wait for can slip in between.
        if (connection->callback) connection->callback(200, HttpMessage::SSEType::Opened, std::string());
    }
    return size * count;
}

size_t CurlHttpChannel::sseWriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* ref = static_cast<std::weak_ptr<SSEConnection>*>(user);
    if (!ref) return 0;
    auto connection = ref->lock();
    if (!connection) {
        KLOG_WARN("SSE connection no longer exists in CURL WRITEFUNCTION");
        return 0;
    }
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(connection->easy, CURLINFO_RESPONSE_CODE, &status);
    // A non-200 body is consumed, returning the full byte count, so that the transfer runs to its
    // end and handleSseClosed decides whether to reopen.
    if (status != 200) {
        // An error body is not an event stream: it is neither kept nor
        // logged (it may be large, or echo credentials), only measured.
        KLOG_ERROR("SSE received error data {} : {}", status, fmt::format("{} bytes", bytes));
        return bytes;
    }
    std::vector<SseDelivery> deliveries;
    std::vector<std::string> texts;
    // The drop counter is compared before and after Feed, so a warning is logged only for a chunk
    // that caused drops.
    const uint64_t droppedBefore = connection->parser.DroppedEvents();
    // Event texts are collected only when KESTRO_CURL_DEBUG is set. They are redacted before they
    // are logged.
    connection->parser.Feed(std::string_view(data, bytes), deliveries, CurlDebugEnabled() ? &texts : nullptr);
    if (connection->parser.DroppedEvents() != droppedBefore) {
        KLOG_WARN("SSE event on {} larger than {} bytes dropped ({} so far)", UrlForLog(connection->url),
                  kMaxSseEventBytes, connection->parser.DroppedEvents());
    }
    if (!texts.empty()) {
        const std::string name = EffectiveUrl(connection->easy, "?");
        for (const auto& text : texts) KLOG_INFO("SSE message on {} : {}", name, RedactSecretsInText(text));
    }
    for (const auto& delivery : deliveries) {
        // Events are delivered in order on the worker thread, each with status 200.
        if (connection->callback) connection->callback(200, delivery.type, delivery.data);
    }
    return bytes;
}

}  // namespace Kestro
