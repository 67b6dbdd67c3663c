#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "network/http_message.h"

struct uv_async_s;

namespace Kestro {

// Abstract HTTP client channel. Requests are accepted from any thread,
// queued, and handed one at a time to the transport (`perform`) on the
// engine's loop thread. Server-sent-event streams are forwarded to the
// transport directly.
//
// Every request gets exactly one callback. A request that cannot be queued
// (channel not started, stopped, or tearing down) gets (0, RequestFailed, "")
// before `request` returns, on the calling thread; so do requests still
// queued when `teardown` runs out of budget or the channel is destroyed.
class HttpChannel : public virtual Channel {
  public:
    HttpChannel(std::string_view baseUrl, std::string_view userAgent);
    ~HttpChannel() override;

    HttpChannel(const HttpChannel&) = delete;
    HttpChannel& operator=(const HttpChannel&) = delete;

    // Engine thread.
    bool start(uv_loop_s* loop) override;
    // Engine thread. Queued messages stay queued for a later start.
    bool stop() override;
    // Any thread.
    bool isRunning() override;
    // Owner's thread: waits up to the budget for the queue to drain, then
    // fails what is left. Refuses new requests until the next start.
    std::int64_t teardown(const std::int64_t& budgetUs) override;

    // Any thread. The URL is the base URL joined with `path` by one "/".
    void request(HttpMethod method, const std::string& path, const HttpHeaders& headers,
                 const HttpQueryParameters& queryParameters, HttpCallback callback,
                 std::string_view body = {}, std::uint8_t maxRetries = 0, std::int32_t timeoutSeconds = 0);
    // Any thread. `url` is absolute.
    void requestUrl(HttpMethod method, const std::string& url, const HttpHeaders& headers,
                    const HttpQueryParameters& queryParameters, std::string_view body, HttpCallback callback,
                    std::uint8_t maxRetries = 0, std::int32_t timeoutSeconds = 0);

    // Any thread. Opens an event stream; the default headers are not added.
    void connectSSE(const std::string& url, const HttpHeaders& headers,
                    const HttpQueryParameters& queryParameters, SSECallback callback,
                    std::int32_t maxRetries);
    // Any thread. Closes the stream opened on `url` (or cancels its pending
    // reopening); its callback is not called.
    void disconnectSSE(const std::string& url);

    // Any thread.
    State getChannelState() override;

    const std::string& getBaseUrl() const { return m_BaseUrl; }
    const std::string& getUserAgent() const { return m_UserAgent; }

  protected:
    // Engine thread, one message at a time, never under the queue lock.
    // Returns 0 when the transport took the request (and will call its
    // callback exactly once), anything else when it refused it.
    virtual std::int32_t perform(const HttpMessage& message) = 0;
    virtual void performSSEConnection(const std::string& url, const HttpHeaders& headers,
                                      const HttpQueryParameters& queryParameters, SSECallback callback,
                                      std::int32_t maxRetries, std::int32_t attempt) = 0;
    virtual void performSSEDisconnection(const std::string& url) = 0;

  private:
    static void OnAsyncCallback(uv_async_s* handle);
    void queueMessage(std::unique_ptr<HttpMessage> message);
    void drainQueue();
    static void Fail(std::unique_ptr<HttpMessage> message);

    const std::string m_BaseUrl;
    const std::string m_UserAgent;
    std::atomic<State> m_State{State::Stopped};
    const HttpHeaders m_DefaultHeaders;
    uv_async_s* m_UvAsync = nullptr;  // guarded by m_QueueMutex
    std::shared_mutex m_QueueMutex;
    std::deque<std::unique_ptr<HttpMessage>> m_Queue;
    std::condition_variable_any m_Drained;
    std::atomic<bool> m_TearingDown{false};
};

}  // namespace Kestro
