/*
 * Masks credentials in HTTP text before it is logged. RedactHttpHeaderBlock handles one line at a
 * time: it masks the query of a request line or the value of a header with a secret-looking name,
 * and sends every other line through RedactSecretsInText. RedactSecretsInText masks JWT-shaped
 * tokens and Bearer credentials. UrlForLog drops user info, query and fragment from a URL.
 */
#include "network/http_log_redaction.h"

#include <algorithm>
#include <cctype>

#include "logger/redact.h"

namespace Kestro {

namespace {
std::string Lower(std::string_view s) {
    std::string out(s);
    // Converting through unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsSecretHeader(std::string_view name) {
    const std::string lower = Lower(name);
    // Matching is case-insensitive, on exact names plus substrings, so "X-Auth-Token" and
    // "x-apikey" both count as secret.
    return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
           lower == "set-cookie" || lower.find("token") != std::string::npos ||
           lower.find("secret") != std::string::npos || lower.find("api-key") != std::string::npos ||
           lower.find("apikey") != std::string::npos;
}

bool IsTokenChar(char c) {
    // Token and base64 characters, so a Bearer credential ends at a space, comma, quote or
    // semicolon.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' ||
           c == '+' || c == '/' || c == '=';
}

bool IsBase64UrlChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=';
}

// Length of a JWT-shaped token at `pos` ("eyJ" + base64url, '.', base64url,
// '.', base64url), or 0.
size_t JwtLength(std::string_view text, size_t pos) {
    if (text.compare(pos, 3, "eyJ") != 0) return 0;
    size_t i = pos;
    int dots = 0;
    // The scan takes the whole run of base64url characters and dots, so "eyJa.b.c rest" at 0
    // yields 8.
    while (i < text.size() && (IsBase64UrlChar(text[i]) || text[i] == '.')) {
        if (text[i] == '.') ++dots;
        ++i;
    }
    // With fewer than two dots the text is not treated as a token; "eyJabc.def" gives 0.
    return dots >= 2 ? i - pos : 0;
}
}  // namespace

std::string RedactHttpHeaderBlock(std::string_view headers) {
    std::string out;
    out.reserve(headers.size());
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t eol = headers.find('\n', pos);
        // The line keeps its own '\n', so output line endings match the input.
        const size_t lineEnd = eol == std::string_view::npos ? headers.size() : eol + 1;
        std::string_view line = headers.substr(pos, lineEnd - pos);
        const size_t colon = line.find(':');
        const size_t space = line.find(' ');
        const size_t query = line.find('?');
        if (space != std::string_view::npos && query != std::string_view::npos && query > space &&
            (colon == std::string_view::npos || colon > space) &&
            line.find(" HTTP/", query) != std::string_view::npos) {
            // The request line: its query may carry credentials.
            const size_t queryEnd = line.find(' ', query);
            out.append(line.substr(0, query + 1));
            out += Redact(line.substr(query + 1, queryEnd - query - 1));
            out.append(line.substr(queryEnd));
        } else if (colon != std::string_view::npos && IsSecretHeader(line.substr(0, colon))) {
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
            size_t valueEnd = line.size();
            while (valueEnd > valueStart && (line[valueEnd - 1] == '\n' || line[valueEnd - 1] == '\r'))
                --valueEnd;
            out.append(line.substr(0, valueStart));
            out += Redact(line.substr(valueStart, valueEnd - valueStart));
            out.append(line.substr(valueEnd));
        } else {
            out += RedactSecretsInText(line);
        }
        pos = lineEnd;
    }
    return out;
}

std::string RedactSecretsInText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // The preceding-character test skips "eyJ" found in the middle of a longer base64url word.
        if (size_t jwt = JwtLength(text, i); jwt > 0 && (i == 0 || !IsBase64UrlChar(text[i - 1]))) {
            out += Redact(text.substr(i, jwt));
            i += jwt;
            continue;
        }
        // "Bearer <credential>", any case.
        if (i + 7 <= text.size() && Lower(text.substr(i, 7)) == "bearer " &&
            (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            size_t start = i + 7;
            while (start < text.size() && text[start] == ' ') ++start;
            size_t end = start;
            while (end < text.size() && IsTokenChar(text[end])) ++end;
            if (end > start) {
                out.append(text.substr(i, start - i));
                out += Redact(text.substr(start, end - start));
                i = end;
                continue;
            }
        }
        // A "Bearer " with no token after it falls through here and is copied one character at a
        // time.
        out += text[i];
        ++i;
    }
    return out;
}

std::string UrlForLog(std::string_view url) {
    std::string_view rest = url;
    std::string out;
    const size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        out.append(rest.substr(0, scheme + 3));
        rest.remove_prefix(scheme + 3);
    }
    // std::min turns a missing delimiter (npos) into the whole remaining text.
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    // Searching for '@' only inside the authority ignores one in the path, and rfind drops
    // everything up to the last '@'.
    const size_t at = rest.substr(0, authorityEnd).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    const size_t query = rest.find_first_of("?#");
    out.append(rest.substr(0, query));
    return out;
}

}  // namespace Kestro
