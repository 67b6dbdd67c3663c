/*
 * Tells whether a host can be reached over IPv4, IPv6 or both by resolving the host with a time
 * limit and then sending one libcurl GET per family found. ResolveIpFamilies runs getaddrinfo on a
 * detached thread and waits on shared state for at most the time-out. TestConnection starts one
 * TestIpFamily per family through std::async and collects the results. Each TestIpFamily keeps at
 * most maxBodyBytes of the body as its message, cutting the transfer short through its write
 * callback.
 */
#include "connection_tester/connection_tester.h"

#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"

namespace QOZ::ConnectionTester {

namespace {

void EnsureCurlInitialised() {
    // curl_global_init is not thread-safe; do it once before any test thread.
    static std::once_flag once;
    // Each call after the first returns at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The write state of one transfer: the kept body, its byte limit, and whether the limit cut the
// transfer short.
struct BodySink {
    std::string body;
    std::size_t limit = 0;
    bool capped = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t length = size * count;
    // Bytes still allowed; the min keeps this from wrapping below zero. Example: limit 10, 8 bytes
    // kept and a 5-byte chunk gives room 2, so 2 bytes are appended.
    const std::size_t room = sink->limit - std::min(sink->limit, sink->body.size());
    sink->body.append(data, std::min(room, length));
    if (length > room) {
        // Enough to show what answered; ending the transfer here keeps a
        // large answer from holding the test until its time-out.
        sink->capped = true;
        // Returning less than was handed in makes libcurl abort with CURLE_WRITE_ERROR, which
        // TestIpFamily accepts when capped is set. With a limit of 0, the first non-empty chunk
        // caps at once.
        return 0;
    }
    return length;
}

// The shared state of one resolution: the worker may outlive the caller's
// wait, so it owns its part.
struct Resolution {
    // Guards every field below; the worker writes them only under this lock.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    IpFamilies families;
    bool resolved = false;
};

}  // namespace

const char* ToString(TestResult::Status status) {
    return status == TestResult::Status::Success ? "Success" : "Failure";
}

IpFamilies ResolveIpFamilies(const std::string& host, std::int64_t timeoutMs) {
    auto resolution = std::make_shared<Resolution>();
    // The shared_ptr and a copy of host are captured so that the worker can still write after the
    // caller has returned on a time-out.
    std::thread([resolution, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        IpFamilies families;
        // On failure, list is not filled and is not freed, and both families stay false.
        const bool resolved = getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0;
        if (resolved) {
            for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
                if (entry->ai_family == AF_INET) {
                    families.ipv4 = true;
                } else if (entry->ai_family == AF_INET6) {
                    families.ipv6 = true;
                }
            }
            freeaddrinfo(list);
        }
        std::lock_guard lock(resolution->mutex);
        resolution->families = families;
        resolution->resolved = resolved;
        resolution->finished = true;
        resolution->done.notify_all();
    }).detach();

    std::unique_lock lock(resolution->mutex);
    // A negative time-out is clamped to 0, and the wait then succeeds only if the worker has
    // already finished. The predicate also covers a worker that finishes before the wait begins.
    if (!resolution->done.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)),
                                   [&] { return resolution->finished; })) {
        KLOG_WARN("Resolving {} took more than {}ms, giving up", host, timeoutMs);
        // The worker is left running and its late result is discarded.
        return {};
    }
    if (!resolution->resolved) {
        return {};
    }
    KLOG_INFO("Resolved {}: IPv4 support: {}, IPv6 support: {}", host, resolution->families.ipv4,
              resolution->families.ipv6);
    return resolution->families;
}

TestResult TestIpFamily(const std::string& baseUrl, int port, Util::Network::IpFamily family,
                        const std::int64_t& timeoutMs, const TestOptions& options) {
    // Callers may run tests on threads of their own, without TestConnection.
    EnsureCurlInitialised();
    TestResult result;
    // The handle is freed by curl_easy_cleanup on every return path.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.message = "Failed to init cURL";
        return result;
    }
    CURL* handle = curl.get();
    const std::string url = fmt::format("{}:{}", baseUrl, port);
    // 0 would mean "no limit" to libcurl: the test always ends.
    const long limitMs = static_cast<long>(std::max<std::int64_t>(timeoutMs, 1));
    BodySink sink;
    sink.limit = options.maxBodyBytes;

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Only HTTP and HTTPS URLs are accepted, whatever scheme baseUrl carries.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this, libcurl may use signals for its time-outs, which is unsuitable when tests run
    // on several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options.caBundle.empty()) {
        // The configured bundle is the only trust: no built-in CA folder beside it.
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.caBundle.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    switch (family) {
        case Util::Network::IpFamily::IPv4:
            curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
            break;
        case Util::Network::IpFamily::IPv6:
            curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6));
            break;
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        // The peer finished its part of the TLS handshake: it is reachable,
        // only not trusted. Reported as reachable so that the caller does not
        // blame the network, with the reason in the message.
        KLOG_WARN("ConnectionTester: {} answered but its certificate did not verify: {}", url,
                  curl_easy_strerror(code));
        result.status = TestResult::Status::Success;
        result.message = fmt::format("reachable, certificate not verified: {}", curl_easy_strerror(code));
        return result;
    }
    // A write error caused by the body cap counts as a completed request.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.capped)) {
        result.message = curl_easy_strerror(code);
        return result;
    }
    long httpCode = 0;
    // The code stays 0 if no response was received, which counts as a failure. Redirects are not
    // followed by default, so for example 204 succeeds and 301 fails.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpCode);
    result.message = std::move(sink.body);
    result.status = httpCode >= 200 && httpCode <= 299 ? TestResult::Status::Success : TestResult::Status::Failure;
    return result;
}

ConnectionTestResults TestConnection(const std::string& baseUrl, int port, const std::int64_t& timeoutMs,
                                     const IpFamilies& families, const TestOptions& options) {
    EnsureCurlInitialised();
    std::future<TestResult> ipv4;
    std::future<TestResult> ipv6;
    if (families.ipv4) {
        // Each lambda copies the strings and the options, so the thread does not depend on the
        // caller's references.
        ipv4 = std::async(std::launch::async, [=] {
            return TestIpFamily(baseUrl, port, Util::Network::IpFamily::IPv4, timeoutMs, options);
        });
    }
    if (families.ipv6) {
        ipv6 = std::async(std::launch::async, [=] {
            return TestIpFamily(baseUrl, port, Util::Network::IpFamily::IPv6, timeoutMs, options);
        });
    }
    ConnectionTestResults results;
    if (ipv4.valid()) {
        // get blocks until the test ends and rethrows any exception it threw. The IPv6 test keeps
        // running meanwhile.
        results.ipv4 = ipv4.get();
    }
    if (ipv6.valid()) {
        results.ipv6 = ipv6.get();
    }
    return results;
}

}  // namespace QOZ::ConnectionTester
