#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestro {

// Transport outcome of an HTTP request. `None` means a response was received,
// whatever its status; everything else means there was no usable response.
enum class NetworkError : int32_t {
    None = 0,
    HostUnreachable = 1,  // host or proxy cannot be resolved or reached
    Timeout = 2,          // connection failed or the transfer timed out
    ConnectionReset = 3,
    EndOfStream = 4,
    ConnectionAborted = 5,  // the channel dropped the request (stop, teardown, worker failure)
    RequestFailed = 6,      // the request cannot be started locally
    Other = 7,              // any other transport failure
    TlsVerification = 8,    // the server's certificate chain or name failed verification
};

const char* NetworkErrorName(NetworkError error);

enum class HttpMethod : int32_t {
    Get = 0,
    Post = 1,
    Put = 2,
    Delete = 3,
};

// "GET", "POST", "PUT", "DEL"; empty for values outside the enumeration.
std::string_view HttpMethodName(HttpMethod method);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using HttpQueryParameters = std::vector<std::pair<std::string, std::string>>;

// (HTTP status or 0 when no response arrived, transport outcome, body).
using HttpCallback = std::function<void(int32_t status, NetworkError error, const std::string& body)>;

struct HttpMessage {
    // Kind of one delivery on a server-sent-event stream.
    enum class SSEType : int32_t {
        Data = 0,       // the joined data lines of one event
        KeepAlive = 1,  // a keep-alive or ping field
        Error = 2,      // the stream is closed for good
        Unknown = 3,    // reserved for receivers; never produced by the transport
        Opened = 4,     // a response head with status 200 arrived (each (re)connection), empty text
    };

    std::string url;
    HttpHeaders headers;
    HttpQueryParameters queryParameters;
    std::string body;
    HttpMethod method = HttpMethod::Get;
    HttpCallback callback;
    int32_t maxRetries = 0;
    int32_t timeout = 0;  // seconds for the whole transfer; 0 means none

    // "<method name> <url>", as requests are named in logs.
    std::string Describe() const;
};

using SSECallback = std::function<void(int32_t status, HttpMessage::SSEType type, const std::string& data)>;

}  // namespace Kestro
