#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Util::Network {

// The IP family of one connection test; the values are the system's address
// family constants.
enum class IpFamily : std::int32_t {
    IPv4 = AF_INET,
    IPv6 = AF_INET6,
};

}  // namespace Util::Network

// Tells a streamer that is slow from one that cannot be reached, and over
// which IP family: the application runs it when connecting the control channel
// timed out. It only reports and changes no state of the client.
namespace QOZ::ConnectionTester {

struct TestResult {
    enum class Status : std::int32_t {
        Success = 0,
        Failure = 1,
    };

    Status status = Status::Failure;
    // The response body (at most TestOptions::maxBodyBytes of it) of a
    // completed request, the transfer library's error text of a failed one, or
    // "Failed to init cURL".
    std::string message;
};

// "Success" or "Failure".
const char* ToString(TestResult::Status status);

// What ResolveIpFamilies found.
struct IpFamilies {
    bool ipv4 = false;
    bool ipv6 = false;
};

// One result per tested family; a family that was not tested has none.
struct ConnectionTestResults {
    std::optional<TestResult> ipv4;
    std::optional<TestResult> ipv6;
};

struct TestOptions {
    // Trust anchors for HTTPS besides the system store (PEM file); empty for
    // the system store alone.
    std::string caBundle;
    // The part of the response body kept as the message; the transfer ends
    // once that much has arrived.
    std::size_t maxBodyBytes = 64 * 1024;
};

// Any thread (the application calls it on the main thread). Resolves `host`
// with the system resolver on a worker thread and waits for it at most
// `timeoutMs`, so a stalled resolver cannot hold the caller: an unanswered,
// failed or empty resolution gives no family.
IpFamilies ResolveIpFamilies(const std::string& host, std::int64_t timeoutMs = 2000);

// Any thread. Runs TestIpFamily for each family found, all at once, each on
// its own thread, and returns when every started test has finished (about
// `timeoutMs` at most). An exception of a test is re-thrown here.
ConnectionTestResults TestConnection(const std::string& baseUrl, int port, const std::int64_t& timeoutMs,
                                     const IpFamilies& families, const TestOptions& options = {});

// Any thread. One GET of "<baseUrl>:<port>" restricted to `family`, with the
// connection and the whole transfer limited to `timeoutMs` milliseconds. A 2xx
// answer is a success. TLS peers are verified; a peer whose certificate does
// not verify has still answered the TLS handshake, so it is reported as
// reachable (success) with the verification error as the message.
TestResult TestIpFamily(const std::string& baseUrl, int port, Util::Network::IpFamily family,
                        const std::int64_t& timeoutMs, const TestOptions& options = {});

}  // namespace QOZ::ConnectionTester
