#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The HTTP side of the WebSocket opening handshake, for both ends: the
// server's checks of an upgrade request (method, version, upgrade headers,
// key, Host and Origin) and its answers, and the client's request and its
// check of the server's answer.
//
// Pure functions; any thread (GenerateWebsocketKey uses OpenSSL's generator).
namespace Websocket {

// Longest upgrade request or answer, up to and including the empty line.
inline constexpr std::size_t kMaxHandshakeSize = 8192;

// Who may open a server-side WebSocket. Host must name the loopback
// interface ("127.0.0.1", "localhost" or "[::1]") and `port`; an Origin
// header, when sent, must be one of `allowedOrigins` (compared without regard
// to case). Requests without Origin come from local programs, not browsers.
struct UpgradePolicy {
    std::uint16_t port = 0;
    std::vector<std::string> allowedOrigins;
};

enum class UpgradeVerdict {
    Incomplete,       // the empty line has not arrived yet
    Accepted,         // answer with 101
    BadRequest,       // 400: malformed, too long, not GET or HTTP/1.1, no usable key
    Forbidden,        // 403: Host or Origin refused
    UpgradeRequired,  // 426: not an upgrade to WebSocket version 13
};

struct UpgradeRequest {
    UpgradeVerdict verdict = UpgradeVerdict::Incomplete;
    // The request's Sec-WebSocket-Key (when Accepted).
    std::string key;
    // Bytes of `buffered` that the request took (when complete).
    std::size_t consumed = 0;
    // Why it was refused, for the log (never quotes the request).
    std::string reason;
};

// Examines the bytes received so far on a server-side channel.
UpgradeRequest ParseUpgradeRequest(std::string_view buffered, const UpgradePolicy& policy);

// base64(SHA-1(key + the protocol's GUID)); empty when the digest fails.
std::string ComputeWebsocketAccept(const std::string& key);
// The 101 answer for a request with `key`.
std::string BuildUpgradeAnswer(const std::string& key);
// A refusal answer (400, 403 or 426) that closes the connection.
std::string BuildRefusal(UpgradeVerdict verdict);

// 16 random bytes from OpenSSL, base64 (24 characters); empty when the
// generator fails.
std::string GenerateWebsocketKey();
// The client's request for `target` (path and query) on host:port.
std::string BuildUpgradeRequest(const std::string& target, const std::string& host, std::uint16_t port,
                                const std::string& key);

enum class AnswerVerdict { Incomplete, Accepted, Refused };
struct UpgradeAnswer {
    AnswerVerdict verdict = AnswerVerdict::Incomplete;
    std::size_t consumed = 0;
    std::string reason;
};
// Examines the bytes received so far on a client-side channel: the status
// must be 101 with the upgrade headers and the accept value of `key`.
UpgradeAnswer ParseUpgradeAnswer(std::string_view buffered, const std::string& key);

}  // namespace Websocket
