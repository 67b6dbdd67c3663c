/*
 * Parses and builds the HTTP/1.1 upgrade exchange. On the server, ParseUpgradeRequest is given all
 * bytes buffered so far. It waits for the empty line, splits the head into header views, then
 * checks request line, duplicates, Host, Origin, upgrade headers, version and key in that order;
 * the first failing check picks the status that BuildRefusal turns into a response, and an
 * accepted key goes to BuildUpgradeAnswer. On the client, GenerateWebsocketKey and
 * BuildUpgradeRequest produce the request, and ParseUpgradeAnswer checks the reply against the
 * same key through ComputeWebsocketAccept. Header views point into the caller's buffer and do not
 * outlive a call.
 */
#include "network/websocket_handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "utils/base64.h"

namespace Websocket {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kEnd = "\r\n\r\n";

// Lengths must match first; case folding goes through unsigned char so bytes above 0x7F are valid
// tolower arguments.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Only spaces and tabs are stripped, the optional whitespace around header values.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether the comma-separated list `value` holds `token` (no case).
bool HasToken(std::string_view value, std::string_view token) {
    // Example: "keep-alive, Upgrade" holds "upgrade" as its second item. An empty value never
    // matches; an empty item between commas is compared as an empty string.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (EqualsNoCase(Trim(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

struct Header {
    std::string_view name;
    std::string_view value;
};

// Splits the head (without the final empty line) into its first line and its
// headers; false when a line is not "name: value".
bool SplitHead(std::string_view head, std::string_view& firstLine, std::vector<Header>& headers) {
    // The first line runs to the first CRLF; when there is none, the whole head is the first line
    // and there are no headers.
    std::size_t end = head.find("\r\n");
    firstLine = head.substr(0, end);
    while (end != std::string_view::npos) {
        head.remove_prefix(end + 2);
        end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        const std::size_t colon = line.find(':');
        // A line with no colon, an empty name or leading whitespace (a folded continuation) fails
        // the whole head, as does an empty line inside it.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
            return false;
        }
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) {
            return false;
        }
        headers.push_back({name, Trim(line.substr(colon + 1))});
    }
    return true;
}

// Returns the last value of the header and sets repeated when the name occurs more than once;
// repeated is never cleared here, so one flag collects duplicates over several calls.
std::optional<std::string_view> Single(const std::vector<Header>& headers, std::string_view name, bool& repeated) {
    std::optional<std::string_view> found;
    for (const Header& header : headers) {
        if (EqualsNoCase(header.name, name)) {
            if (found) {
                repeated = true;
            }
            found = header.value;
        }
    }
    return found;
}

bool HostAllowed(std::string_view host, std::uint16_t port) {
    std::string_view name = host;
    // Without an explicit port, Host is taken as port 80.
    std::uint32_t given = 80;
    const std::size_t colon = host.rfind(':');
    // The colon counts as a port separator only when no ']' follows it, so "[::1]" keeps its
    // address and "[::1]:8080" splits into "[::1]" and 8080.
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        name = host.substr(0, colon);
        const std::string_view digits = host.substr(colon + 1);
        // At most 5 digits keeps stoul far from overflow; a value above 65535 such as 99999 simply
        // never equals port.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        given = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
    }
    const bool loopback = name == "127.0.0.1" || EqualsNoCase(name, "localhost") || name == "[::1]";
    // A policy port of 0 accepts any port on a loopback name.
    return loopback && (port == 0 || given == port);
}

UpgradeRequest Refuse(UpgradeVerdict verdict, std::string reason) {
    UpgradeRequest request;
    request.verdict = verdict;
    request.reason = std::move(reason);
    return request;
}

}  // namespace

UpgradeRequest ParseUpgradeRequest(std::string_view buffered, const UpgradePolicy& policy) {
    const std::size_t end = buffered.find(kEnd);
    // The empty line found within the limit goes on; found past it, or absent with
    // kMaxHandshakeSize bytes already buffered, gives 400; otherwise the default result asks for
    // more bytes. Bytes after the empty line are allowed and left to the caller through consumed.
    if (end == std::string_view::npos || end + kEnd.size() > kMaxHandshakeSize) {
        if (buffered.size() >= kMaxHandshakeSize || end != std::string_view::npos) {
            return Refuse(UpgradeVerdict::BadRequest, "request head too long");
        }
        return {};
    }
    std::string_view firstLine;
    std::vector<Header> headers;
    if (!SplitHead(buffered.substr(0, end), firstLine, headers)) {
        return Refuse(UpgradeVerdict::BadRequest, "malformed header line");
    }
    // space1 is the first space and space2 the last; equal positions mean only one space. The
    // target between them is not examined here.
    const std::size_t space1 = firstLine.find(' ');
    const std::size_t space2 = firstLine.rfind(' ');
    if (space1 == std::string_view::npos || space1 == space2) {
        return Refuse(UpgradeVerdict::BadRequest, "malformed request line");
    }
    if (firstLine.substr(0, space1) != "GET") {
        return Refuse(UpgradeVerdict::BadRequest, "method is not GET");
    }
    if (firstLine.substr(space2 + 1) != "HTTP/1.1") {
        return Refuse(UpgradeVerdict::BadRequest, "version is not HTTP/1.1");
    }
    // All six lookups share one flag, so a duplicate of any of them refuses the request before any
    // other header is judged.
    bool repeated = false;
    const auto host = Single(headers, "Host", repeated);
    const auto origin = Single(headers, "Origin", repeated);
    const auto key = Single(headers, "Sec-WebSocket-Key", repeated);
    const auto version = Single(headers, "Sec-WebSocket-Version", repeated);
    const auto upgrade = Single(headers, "Upgrade", repeated);
    const auto connection = Single(headers, "Connection", repeated);
    if (repeated) {
        return Refuse(UpgradeVerdict::BadRequest, "repeated header");
    }
    if (!host) {
        return Refuse(UpgradeVerdict::BadRequest, "no Host");
    }
    // Host and Origin come before the upgrade headers, so a non-loopback Host gets 403 even when
    // the request is no upgrade at all.
    if (!HostAllowed(*host, policy.port)) {
        return Refuse(UpgradeVerdict::Forbidden, "Host is not this loopback port");
    }
    // A request without Origin skips allowedOrigins; one with it must match an entry exactly apart
    // from case.
    if (origin) {
        const bool allowed = std::any_of(policy.allowedOrigins.begin(), policy.allowedOrigins.end(),
                                         [&](const std::string& o) { return EqualsNoCase(*origin, o); });
        if (!allowed) {
            return Refuse(UpgradeVerdict::Forbidden, "Origin not allowed");
        }
    }
    if (!upgrade || !HasToken(*upgrade, "websocket") || !connection || !HasToken(*connection, "upgrade")) {
        return Refuse(UpgradeVerdict::UpgradeRequired, "not a WebSocket upgrade");
    }
    if (!version || *version != "13") {
        return Refuse(UpgradeVerdict::UpgradeRequired, "WebSocket version is not 13");
    }
    // 24 characters is the padded base64 length of 16 bytes; the decode then confirms exactly 16
    // bytes.
    if (!key || key->size() != 24) {
        return Refuse(UpgradeVerdict::BadRequest, "no usable key");
    }
    const auto decoded = KestroUtils::Base64DecodeChecked(*key);
    if (!decoded || decoded->size() != 16) {
        return Refuse(UpgradeVerdict::BadRequest, "key is not 16 bytes");
    }
    UpgradeRequest request;
    request.verdict = UpgradeVerdict::Accepted;
    request.key = std::string(*key);
    // consumed covers the request through its empty line.
    request.consumed = end + kEnd.size();
    return request;
}

std::string ComputeWebsocketAccept(const std::string& key) {
    const std::string input = key + std::string(kGuid);
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    // SHA1 returns null on failure, and the empty string returned then is what the answer or
    // comparison receives.
    if (SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data()) == nullptr) {
        return {};
    }
    return KestroUtils::Base64Encode(digest.data(), digest.size());
}

std::string BuildUpgradeAnswer(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           ComputeWebsocketAccept(key) + "\r\n\r\n";
}

std::string BuildRefusal(UpgradeVerdict verdict) {
    switch (verdict) {
        case UpgradeVerdict::Forbidden:
            return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        case UpgradeVerdict::UpgradeRequired:
            return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n";
        // Any other verdict, BadRequest included, gets 400.
        default:
            return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
}

std::string GenerateWebsocketKey() {
    std::array<std::uint8_t, 16> bytes{};
    // RAND_bytes returns 1 only on success.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return {};
    }
    return KestroUtils::Base64Encode(bytes.data(), bytes.size());
}

std::string BuildUpgradeRequest(const std::string& target, const std::string& host, std::uint16_t port,
                                const std::string& key) {
    // The port is always written, even when it is the scheme's default.
    return "GET " + target + " HTTP/1.1\r\n" + "Host: " + host + ":" + std::to_string(port) +
           "\r\n"
           "Upgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           key + "\r\n\r\n";
}

UpgradeAnswer ParseUpgradeAnswer(std::string_view buffered, const std::string& key) {
    UpgradeAnswer answer;
    const std::size_t end = buffered.find(kEnd);
    // Same three cases as the request: while the head is incomplete the verdict stays Incomplete;
    // an overlong head is Refused.
    if (end == std::string_view::npos || end + kEnd.size() > kMaxHandshakeSize) {
        if (buffered.size() >= kMaxHandshakeSize || end != std::string_view::npos) {
            answer.verdict = AnswerVerdict::Refused;
            answer.reason = "answer head too long";
        }
        return answer;
    }
    // From here every early return is a refusal; only the end changes the verdict to Accepted.
    answer.verdict = AnswerVerdict::Refused;
    std::string_view statusLine;
    std::vector<Header> headers;
    if (!SplitHead(buffered.substr(0, end), statusLine, headers)) {
        answer.reason = "malformed answer";
        return answer;
    }
    // Accepts "HTTP/1.1 101" alone or followed by a space and a reason phrase; e.g. "HTTP/1.1
    // 1010" fails both tests.
    if (statusLine.substr(0, 13) != "HTTP/1.1 101 " && statusLine != "HTTP/1.1 101") {
        answer.reason = "status is not 101";
        return answer;
    }
    bool repeated = false;
    const auto upgrade = Single(headers, "Upgrade", repeated);
    const auto connection = Single(headers, "Connection", repeated);
    const auto accept = Single(headers, "Sec-WebSocket-Accept", repeated);
    if (repeated || !upgrade || !HasToken(*upgrade, "websocket") || !connection ||
        !HasToken(*connection, "upgrade")) {
        answer.reason = "upgrade headers missing";
        return answer;
    }
    // The base64 accept value is compared exactly, with case.
    if (!accept || *accept != ComputeWebsocketAccept(key)) {
        answer.reason = "wrong Sec-WebSocket-Accept";
        return answer;
    }
    answer.verdict = AnswerVerdict::Accepted;
    answer.consumed = end + kEnd.size();
    return answer;
}

}  // namespace Websocket
