/*
 * Percent-encoding and decoding of URL text. UrlEncode escapes each byte outside the unreserved
 * set with a table of upper-case hex digits. UrlDecode turns each valid escape back into its byte,
 * with HexValue reading both digit cases.
 */
#include "engine_utils/url_codec.h"

#include "logger/logger.h"

namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::string UrlEncode(const std::string& text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        // The unsigned cast makes bytes 0x80 and above index the table through c >> 4 in the range
        // 8 to 15.
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            encoded.push_back(ch);
        } else {
            encoded.push_back('%');
            encoded.push_back(kUpperHexDigits[c >> 4]);
            encoded.push_back(kUpperHexDigits[c & 0x0F]);
        }
    }
    return encoded;
}

std::string UrlDecode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        const char* fault = nullptr;
        // The length is checked before the digits, so text[i + 1] and text[i + 2] are only read
        // when they exist.
        if (i + 1 == text.size()) {
            fault = "no hex digit following percent sign";
        } else if (i + 2 == text.size()) {
            fault = "two hex digits must follow percent sign";
        } else if (HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
            fault = "higher digit is not a hex digit";
        }
        if (fault != nullptr) {
            KLOG_ERROR("Can't decode URI: {} (at byte {} of {})", fault, i, text.size());
            KLOG_ERROR("Can't decode URL ({} bytes)", text.size());
            return {};
        }
        // For "%2f" this gives 2 * 16 + 15 = 47, which is '/'; the next line then skips past both
        // digits.
        decoded.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
        i += 2;
    }
    return decoded;
}
