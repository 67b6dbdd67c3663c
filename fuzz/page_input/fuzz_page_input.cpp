// Any bytes as a transfer id, and split at the first two NUL bytes into a
// metric's category, name and values: the checks never read out of bounds,
// an accepted id is all digits and prints back to itself (leading zeros
// aside), and accepted metric parts are within their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/page_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto id = QOZ::ParseTransferId(text)) {
        const std::size_t first = text.find_first_not_of('0');
        const std::string_view digits = first == std::string_view::npos ? std::string_view("0") : text.substr(first);
        if (std::to_string(*id) != digits) {
            __builtin_trap();
        }
    }

    const std::size_t a = text.find('\0');
    const std::size_t b = a == std::string_view::npos ? a : text.find('\0', a + 1);
    const std::string_view category = text.substr(0, a);
    const std::string_view name = a == std::string_view::npos ? std::string_view() : text.substr(a + 1, b - a - 1);
    const std::string_view values = b == std::string_view::npos ? std::string_view() : text.substr(b + 1);
    for (const std::string_view part : {category, name}) {
        if (QOZ::IsPageMetricName(part) && (part.empty() || part.size() > QOZ::kMaxPageMetricNameLength)) {
            __builtin_trap();
        }
    }
    if (const auto parsed = QOZ::ParsePageMetricValues(values)) {
        if (!parsed->is_object() || values.size() > QOZ::kMaxPageMetricValuesBytes) {
            __builtin_trap();
        }
    }
    return 0;
}
