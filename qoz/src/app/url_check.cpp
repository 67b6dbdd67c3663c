/*
 * Checks a URL before it is handed to the system and strips the parts that should not reach the
 * log. The checks run in order on length, bytes, scheme and then host, and the first failure
 * returns false.
 */
#include "app/url_check.h"

namespace QOZ {

namespace {

// Only ASCII capitals in text are lowered, so the prefix must already be lower case. Only the
// first prefix.size() characters are compared.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsOpenableUrl(std::string_view url) {
    if (url.empty() || url.size() > kMaxOpenableUrlLength) {
        return false;
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // This rejects the space, every control byte including NUL, and DEL; bytes of 0x80 and
        // above pass.
        if (byte <= 0x20 || byte == 0x7F) {
            return false;
        }
    }
    // rest becomes the prefix length, so the authority starts right after "//".
    std::size_t rest = 0;
    if (StartsWithNoCase(url, "https://")) {
        rest = 8;
    } else if (StartsWithNoCase(url, "http://")) {
        rest = 7;
    } else {
        return false;
    }
    // The authority ends at the first '/', '?' or '#'; its host part (after
    // any user information, before any port) must not be empty.
    std::string_view authority = url.substr(rest);
    // With none of those characters present, npos keeps the whole rest.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' splits off user information, so an '@' inside it cannot end the host early.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        // A bracketed host needs a ']' that is not right after '['. "[]" gives close == 1 and is
        // refused; anything after ']' is not checked.
        if (close == std::string_view::npos || close == 1) {
            return false;
        }
        return true;
    }
    host = host.substr(0, host.find(':'));
    return !host.empty();
}

std::string UrlForLog(std::string_view url) {
    // With neither character present, npos keeps the whole URL.
    return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace QOZ
