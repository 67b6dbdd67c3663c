/*
 * Builds HttpMessage objects from caller requests and queues them from any thread under
 * m_QueueMutex. It then wakes the engine loop with uv_async_send. OnAsyncCallback finds the
 * channel through the handle's data pointer, and drainQueue hands each message to perform outside
 * the lock. Any message that cannot be queued, is refused by perform, or is still queued at
 * teardown or destruction goes through Fail, which reports RequestFailed to its callback. start
 * must have created the async handle before queueing works; stop closes that handle, and teardown
 * waits on m_Drained for the queue to empty.
 */
#include "network/http_channel.h"
#include "core/engine_thread_check.h"

#include <uv.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "logger/logger.h"

namespace Kestro {

namespace {
std::string TrimOneSlash(std::string_view url) {
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// Measures at millisecond resolution and then scales to microseconds, so 1.9 ms elapsed reports
// 1000 and any span under a millisecond reports 0.
int64_t ElapsedUs(std::chrono::steady_clock::time_point since) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return static_cast<int64_t>(ms.count()) * 1000;
}
}  // namespace

HttpChannel::HttpChannel(std::string_view baseUrl, std::string_view userAgent)
    : m_BaseUrl(TrimOneSlash(baseUrl)),
      m_UserAgent(userAgent),
      m_DefaultHeaders{{"User-Agent", std::string(userAgent)}} {}

HttpChannel::~HttpChannel() {
    // The queue is swapped out under the lock and failed after it is released, so the callbacks
    // never run with the queue lock held.
    std::deque<std::unique_ptr<HttpMessage>> left;
    {
        std::unique_lock lock(m_QueueMutex);
        left.swap(m_Queue);
        // The owner stopped the channel first, so the handle is closed and
        // freed by its close callback; a handle that never got that far is
        // only detached.
        if (m_UvAsync) m_UvAsync->data = nullptr;
    }
    for (auto& message : left) Fail(std::move(message));
}

// A null message or one without a callback is dropped without any report.
void HttpChannel::Fail(std::unique_ptr<HttpMessage> message) {
    if (message && message->callback) message->callback(0, NetworkError::RequestFailed, std::string());
}

bool HttpChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    // Clearing the flag lets requests be accepted again after an earlier teardown refused them.
    m_TearingDown = false;
    int rc = 0;
    {
        std::unique_lock lock(m_QueueMutex);
        // The handle lives on the heap because uv_close finishes later on the loop, and the close
        // callback installed by stop deletes it.
        auto* handle = new uv_async_t{};
        rc = uv_async_init(loop, handle, &HttpChannel::OnAsyncCallback);
        if (rc < 0) {
            delete handle;  // never initialised on the loop: nothing to close
        } else {
            handle->data = this;
            m_UvAsync = handle;
        }
    }
    if (rc < 0) {
        KLOG_ERROR("uv_async_init(m_UvAsync) error: {} ({})", rc, uv_strerror(rc));
        // Moves the state from Starting to Stopped; with m_UvAsync still null there is no handle
        // to close.
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool HttpChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopped || state == State::Stopping) return true;
    setState(m_State, State::Stopping);
    {
        std::unique_lock lock(m_QueueMutex);
        if (m_UvAsync) {
            uv_async_t* handle = m_UvAsync;
            m_UvAsync = nullptr;
            // With data nulled first, a wakeup already pending on the loop reaches OnAsyncCallback
            // with no channel and does nothing.
            handle->data = nullptr;
            // libuv forbids closing a handle twice, so a handle already closing is left to its
            // earlier close.
            if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(handle))) {
                uv_close(reinterpret_cast<uv_handle_t*>(handle),
                         [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
            }
        }
    }
    setState(m_State, State::Stopped);
    return true;
}

bool HttpChannel::isRunning() {
    return getChannelState() == State::Running;
}

Channel::State HttpChannel::getChannelState() {
    return m_State.load();
}

void HttpChannel::request(HttpMethod method, const std::string& path, const HttpHeaders& headers,
                          const HttpQueryParameters& queryParameters, HttpCallback callback,
                          std::string_view body, std::uint8_t maxRetries, std::int32_t timeoutSeconds) {
    std::string url = m_BaseUrl;
    if (!path.empty()) {
        if (path.front() != '/') url += '/';
        url += path;
    }
    requestUrl(method, url, headers, queryParameters, body, std::move(callback), maxRetries, timeoutSeconds);
}

void HttpChannel::requestUrl(HttpMethod method, const std::string& url, const HttpHeaders& headers,
                             const HttpQueryParameters& queryParameters, std::string_view body,
                             HttpCallback callback, std::uint8_t maxRetries, std::int32_t timeoutSeconds) {
    auto message = std::make_unique<HttpMessage>();
    message->url = url;
    message->headers = m_DefaultHeaders;
    // Caller headers are appended after the default User-Agent rather than merged, so a
    // caller-supplied User-Agent appears as a second entry.
    message->headers.insert(message->headers.end(), headers.begin(), headers.end());
    message->queryParameters = queryParameters;
    message->body = std::string(body);
    message->method = method;
    message->callback = std::move(callback);
    message->maxRetries = maxRetries;
    message->timeout = timeoutSeconds;
    // The message is built before this check so that a refused request still gets its single
    // failure callback on the calling thread.
    if (m_TearingDown) {
        KLOG_WARN("Teardown... Ignoring request: {}", url);
        Fail(std::move(message));
        return;
    }
    queueMessage(std::move(message));
}

void HttpChannel::queueMessage(std::unique_ptr<HttpMessage> message) {
    std::unique_lock lock(m_QueueMutex);
    // The check is made under the lock so stop cannot null or close the handle between the check
    // and the send.
    if (!m_UvAsync || !uv_is_active(reinterpret_cast<uv_handle_t*>(m_UvAsync))) {
        lock.unlock();
        KLOG_ERROR("uv_async_send(m_UvAsync): handle not active, lost message {} to {})", message->Describe(),
                   m_BaseUrl);
        Fail(std::move(message));
        return;
    }
    m_Queue.push_back(std::move(message));
    // libuv coalesces sends made before the loop runs into one callback, which is why drainQueue
    // keeps popping until the queue is empty.
    const int rc = uv_async_send(m_UvAsync);
    if (rc < 0) {
        KLOG_ERROR("unable to notify, got error: {} - {} - {}, message lost to {}", rc, uv_err_name(rc),
                   uv_strerror(rc), m_BaseUrl);
    }
}

void HttpChannel::OnAsyncCallback(uv_async_s* handle) {
    auto* self = static_cast<HttpChannel*>(handle->data);
    if (self) self->drainQueue();
}

void HttpChannel::drainQueue() {
    for (;;) {
        std::unique_ptr<HttpMessage> message;
        {
            std::unique_lock lock(m_QueueMutex);
            if (m_Queue.empty()) return;
            // Only the pop holds the lock; perform runs unlocked, so other threads, or perform
            // itself, can queue meanwhile.
            message = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        const int32_t rc = perform(*message);
        // Notifying after every message lets teardown re-check whether the queue has emptied.
        m_Drained.notify_all();
        if (rc != 0) {
            KLOG_ERROR("Failed to perform HTTP request: {}", message->Describe());
            // The transport refused the message and will not call back, so the channel reports the
            // failure itself.
            Fail(std::move(message));
        }
    }
}

void HttpChannel::connectSSE(const std::string& url, const HttpHeaders& headers,
                             const HttpQueryParameters& queryParameters, SSECallback callback,
                             std::int32_t maxRetries) {
    KLOG_INFO("Connect to SSE: {}", url);
    performSSEConnection(url, headers, queryParameters, std::move(callback), maxRetries, 0);
}

void HttpChannel::disconnectSSE(const std::string& url) {
    performSSEDisconnection(url);
}

std::int64_t HttpChannel::teardown(const std::int64_t& budgetUs) {
    // Set before waiting so that requests arriving during the wait are refused instead of growing
    // the queue.
    m_TearingDown = true;
    KLOG_INFO("Teardown: {} ms left", budgetUs / 1000);
    const auto startTime = std::chrono::steady_clock::now();
    {
        std::shared_lock lock(m_QueueMutex);
        if (m_Queue.empty()) return budgetUs - ElapsedUs(startTime);
    }
    const auto deadline = startTime + std::chrono::microseconds(budgetUs);
    {
        // m_Drained is notified without the queue lock held, so the wait is
        // bounded: a notification between the test and the wait costs at
        // most one short re-check.
        std::shared_lock lock(m_QueueMutex);
        while (!m_Queue.empty() && std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of at most 10 ms capped at the deadline, so a 50 ms budget is
            // re-checked about five times.
            m_Drained.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
        }
    }
    std::deque<std::unique_ptr<HttpMessage>> lost;
    {
        std::unique_lock lock(m_QueueMutex);
        // Whatever perform has not yet taken by the deadline is removed under the exclusive lock
        // and failed below.
        lost.swap(m_Queue);
    }
    KLOG_INFO("Teardown: {} lost messages", lost.size());
    for (auto& message : lost) Fail(std::move(message));
    return budgetUs - ElapsedUs(startTime);
}

}  // namespace Kestro
