/*
 * Maps the transport-outcome and method enumerations to the fixed names used in log lines. It also
 * names a request for logs by joining its method name and URL.
 */
#include "network/http_message.h"

namespace Kestro {

const char* NetworkErrorName(NetworkError error) {
    switch (error) {
        case NetworkError::None:
            return "None";
        case NetworkError::HostUnreachable:
            return "HostUnreachable";
        case NetworkError::Timeout:
            return "Timeout";
        case NetworkError::ConnectionReset:
            return "ConnectionReset";
        case NetworkError::EndOfStream:
            return "EndOfStream";
        case NetworkError::ConnectionAborted:
            return "ConnectionAborted";
        case NetworkError::RequestFailed:
            return "RequestFailed";
        case NetworkError::Other:
            return "Other";
        case NetworkError::TlsVerification:
            return "TlsVerification";
    }
    // Reached only for a value outside the enumeration, such as one cast from an integer. The
    // switch has no default case, so every enumerator must have its own case.
    return "Unknown";
}

std::string_view HttpMethodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Delete:
            return "DEL";
    }
    // An empty view for an out-of-range value, so Describe then yields " <url>" with a leading
    // space.
    return {};
}

std::string HttpMessage::Describe() const {
    std::string text(HttpMethodName(method));
    text += ' ';
    text += url;
    return text;
}

}  // namespace Kestro
