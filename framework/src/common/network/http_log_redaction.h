#pragma once

#include <string>
#include <string_view>

namespace Kestro {

// Request headers as libcurl sends them ("Name: value" lines), with the
// values of credential-carrying headers (Authorization, Proxy-Authorization,
// Cookie, and any header whose name contains "token", "secret" or "api-key")
// replaced by their redacted form, and the query of the request line too.
// Any thread.
std::string RedactHttpHeaderBlock(std::string_view headers);

// Free text (an event, a debug line) with bearer credentials and JWT-shaped
// tokens ("eyJ...", three base64url segments) replaced by their redacted
// form. Any thread.
std::string RedactSecretsInText(std::string_view text);

// A URL as it may appear in a log line: without user information and
// without its query, which may carry credentials. Any thread.
std::string UrlForLog(std::string_view url);

}  // namespace Kestro
