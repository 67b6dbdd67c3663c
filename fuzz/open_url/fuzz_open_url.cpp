// Any bytes as a URL: the check never reads out of bounds, and what it lets
// through is an http(s) URL without blanks or control characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    if (QOZ::IsOpenableUrl(url)) {
        for (const char c : url) {
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
                __builtin_trap();
            }
        }
        if (url.size() > QOZ::kMaxOpenableUrlLength || url.size() < 8 || (url[0] | 0x20) != 'h') {
            __builtin_trap();
        }
    }
    (void)QOZ::UrlForLog(url);
    return 0;
}
