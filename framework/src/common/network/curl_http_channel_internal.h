#pragma once

// Private pieces of CurlHttpChannel shared by its two source files.

#include <uv.h>

#include <chrono>
#include <memory>
#include <string>

#include "network/curl_http_channel.h"

namespace Kestro {

// One HTTP transfer. Heap-allocated so that its address, which libcurl's
// callbacks receive, stays put while it moves between lists.
struct CurlHttpChannel::Request {
    CURL* easy = nullptr;
    CURLU* urlHandle = nullptr;
    curl_slist* headerList = nullptr;
    std::string url;
    HttpCallback callback;
    HttpMethod method = HttpMethod::Get;
    uint8_t retryCount = 0;
    uint8_t maxRetries = 0;
    std::chrono::steady_clock::time_point nextRetryTime = std::chrono::steady_clock::now();
    std::string responseBody;
    std::string requestBody;
    HttpResponseHeaders responseHeaders;
    bool bodyTooLarge = false;

    // The easy handle must have left the multi handle.
    ~Request() {
        if (easy) curl_easy_cleanup(easy);
        if (urlHandle) curl_url_cleanup(urlHandle);
        if (headerList) curl_slist_free_all(headerList);
    }
};

// One event stream. Shared by the channel's stream list; libcurl's callbacks
// hold a weak reference, so a callback that fires for a released stream
// aborts its transfer instead of touching freed memory.
struct CurlHttpChannel::SSEConnection {
    CURL* easy = nullptr;
    std::string url;
    curl_slist* headerList = nullptr;
    SSECallback callback;
    SseEventParser parser;
    CURLU* urlHandle = nullptr;
    HttpHeaders headers;
    HttpQueryParameters queryParameters;
    int32_t maxRetries = 0;
    int32_t attempt = 0;
    bool established = false;
    std::weak_ptr<SSEConnection>* selfRef = nullptr;
    bool released = false;

    ~SSEConnection() {
        if (!released) {
            if (easy) curl_easy_cleanup(easy);
            if (headerList) curl_slist_free_all(headerList);
            if (urlHandle) curl_url_cleanup(urlHandle);
            delete selfRef;
        }
    }
};

// A stream to reopen after a delay. Owned by m_PendingReopens until armed,
// then by its timer, and freed by the timer's close callback.
struct CurlHttpChannel::ReopenRequest {
    CurlHttpChannel* channel = nullptr;
    std::string url;
    HttpHeaders headers;
    HttpQueryParameters queryParameters;
    SSECallback callback;
    int32_t maxRetries = 0;
    int32_t attempt = 0;
    std::chrono::milliseconds delay{0};
    bool cancelled = false;  // guarded by m_ReopenMutex
    uv_timer_t timer{};
};

// Takes the multi lock from a thread other than the worker's holder: wakes
// the worker out of its wait and makes it let go between two passes.
class CurlHttpChannel::MultiLock {
  public:
    explicit MultiLock(CurlHttpChannel& channel);
    ~MultiLock();
    MultiLock(const MultiLock&) = delete;
    MultiLock& operator=(const MultiLock&) = delete;

  private:
    CurlHttpChannel& m_Channel;
};

// Whether KESTRO_CURL_DEBUG is set (read once per process).
bool CurlDebugEnabled();

}  // namespace Kestro
