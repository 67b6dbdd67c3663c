// Cutting UTF-8 text to a byte budget without splitting a character. Plain
// function: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace QOZ {

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a multi-byte UTF-8 sequence. Text that is not UTF-8 is cut at the
// budget, less at most three continuation bytes.
inline std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    std::size_t end = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that the budget splits; at most three.
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) {
        --end;
    }
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        end = maxBytes;  // not UTF-8 there: plain byte cut
    }
    return text.substr(0, end);
}

}  // namespace QOZ
