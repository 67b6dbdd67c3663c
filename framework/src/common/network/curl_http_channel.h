#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/http_channel.h"
#include "network/http_retry_policy.h"
#include "network/sse_event_parser.h"

struct uv_async_s;
struct uv_timer_s;

namespace Kestro {

// Largest response body a request accepts. A longer body aborts the transfer
// and the callback gets (status, Other, ""): nothing a server sends may make
// the client hold unbounded memory.
inline constexpr size_t kMaxHttpResponseBodyBytes = 16 * 1024 * 1024;

// Longest wait before reopening an event stream, however many times in a row
// it failed.
inline constexpr std::chrono::milliseconds kMaxSseReopenDelay{30'000};

// Delay before reopening attempt `attempt` (1 for the first reopening):
// 500 ms doubled per further attempt, capped at kMaxSseReopenDelay.
std::chrono::milliseconds SseReopenDelay(int32_t attempt);

// The HTTP(S) transport over libcurl's multi interface. One worker thread
// ("CurlHttpChannel") drives every transfer, retries transport failures,
// delivers every request callback and every event-stream delivery.
//
// TLS: version 1.2 at least, the server's chain and host name are verified
// (against the system store, or the bundle given to setCaBundle); redirects
// (at most 10) may only go to https, or to http when the request was http.
//
// Every request taken by `perform` gets exactly one callback:
//  - on the worker thread with the outcome (after retries);
//  - with (0, ConnectionAborted, "") on the thread that calls `stop` or
//    `teardown` when they drop it, or on the worker thread when the worker
//    fails for good (the channel then reports Stopped and refuses requests).
class CurlHttpChannel : public HttpChannel {
  public:
    CurlHttpChannel(std::string_view baseUrl, std::string_view userAgent);
    ~CurlHttpChannel() override;

    // Engine thread.
    bool start(uv_loop_s* loop) override;
    // Engine thread; never from a request or stream callback (joins the worker).
    bool stop() override;
    // Owner's thread.
    std::int64_t teardown(const std::int64_t& budgetUs) override;
    // Any thread.
    State getChannelState() override;

    // Worker thread: whether a closed event stream may be reopened.
    virtual bool isSSERetryAllowed();

    // Before start: a CA bundle (PEM file) to verify servers against instead
    // of the system store.
    void setCaBundle(std::string path) { m_CaBundle = std::move(path); }

  protected:
    std::int32_t perform(const HttpMessage& message) override;
    void performSSEConnection(const std::string& url, const HttpHeaders& headers,
                              const HttpQueryParameters& queryParameters, SSECallback callback,
                              std::int32_t maxRetries, std::int32_t attempt) override;
    void performSSEDisconnection(const std::string& url) override;

    // Worker thread, under the multi lock: one step of every transfer. A
    // seam for tests that need the transfer engine to fail.
    virtual CURLMcode driveTransfers(CURLM* multi, int* runningHandles);

  private:
    struct Request;
    struct SSEConnection;
    struct ReopenRequest;
    class MultiLock;

    // Common easy-handle set-up of requests and streams.
    bool buildUrl(CURL* easy, CURLU*& urlHandle, const std::string& url, const HttpQueryParameters& query);
    void setCommonOptions(CURL* easy, const std::string& url);
    static curl_slist* buildHeaderList(const HttpHeaders& headers);

    void multiHandleWork();
    void processRetries(std::list<std::unique_ptr<Request>>& refused);
    void handleRequestDone(std::unique_ptr<Request> request, CURLcode result,
                           std::unique_lock<std::mutex>& multiLock);
    std::list<std::unique_ptr<Request>> takeAllTransfers(bool logDropped);
    std::list<std::shared_ptr<SSEConnection>> takeAllStreams();
    void releaseResources();
    void handleSseClosed(const std::shared_ptr<SSEConnection>& connection, CURLcode result,
                         std::unique_lock<std::mutex>& multiLock);
    void failWorker();
    void failTransfers(std::list<std::unique_ptr<Request>> requests, NetworkError error);
    void wakeWorker();

    void cleanupSSEConnection(const std::shared_ptr<SSEConnection>& connection, bool multiLocked);
    void retrySSEConnection(const std::shared_ptr<SSEConnection>& connection);
    static void OnReopenAsync(uv_async_s* handle);
    static void OnReopenTimer(uv_timer_s* timer);
    void armPendingReopens();

    static size_t writeCallback(char* data, size_t size, size_t count, void* user);
    static size_t headerCallback(char* data, size_t size, size_t count, void* user);
    static size_t sseWriteCallback(char* data, size_t size, size_t count, void* user);
    static size_t sseHeaderCallback(char* data, size_t size, size_t count, void* user);
    static int debugCallback(CURL* handle, curl_infotype kind, char* data, size_t size, void* user);

    std::atomic<State> m_State{State::Stopped};
    uv_loop_s* m_Loop = nullptr;
    std::string m_CaBundle;

    // The multi handle exists from start to stop. Only the worker calls it
    // while the worker runs, except under the multi lock.
    CURLM* m_Multi = nullptr;
    std::shared_mutex m_MultiLife;  // keeps m_Multi alive for curl_multi_wakeup from other threads
    std::atomic<bool> m_Running{true};
    std::atomic<bool> m_WorkerFailed{false};
    std::thread m_Worker;

    std::recursive_mutex m_SseMutex;
    std::list<std::shared_ptr<SSEConnection>> m_SseConnections;
    std::atomic<bool> m_HasSse{false};

    std::mutex m_MultiMutex;
    // Lets other threads take the multi lock between two worker passes.
    std::mutex m_HandoffMutex;
    std::condition_variable m_HandoffCv;
    int m_MultiWaiters = 0;

    std::condition_variable_any m_Completed;
    std::shared_mutex m_ListMutex;
    std::list<std::unique_ptr<Request>> m_Active;
    std::list<std::unique_ptr<Request>> m_Retry;  // guarded by the multi lock
    std::atomic<size_t> m_RetryCount{0};

    // Event-stream reopenings: scheduled by the worker, armed on the loop.
    std::mutex m_ReopenMutex;
    uv_async_s* m_ReopenAsync = nullptr;
    std::vector<std::unique_ptr<ReopenRequest>> m_PendingReopens;  // not armed yet
    std::vector<ReopenRequest*> m_ReopenTimers;                    // armed; each owned by its timer
};

}  // namespace Kestro
