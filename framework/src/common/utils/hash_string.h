#pragma once

#include <cstdint>
#include <string_view>

namespace KestroUtils {

// Signal and command ids: 5381 for the empty string, otherwise the hash of the
// rest times 33 plus the first character, folded from the last character to the
// first. Each character is a signed byte widened to 32 bits and read unsigned
// (0x80..0xFF add 0xFFFFFF80..0xFFFFFFFF); arithmetic wraps modulo 2^64. The
// exact value is shared with peers and stored tables, so it must not change.
constexpr std::uint64_t HashString(std::string_view text) {
    std::uint64_t hash = 5381;
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        const auto widened =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*it)));
        hash = hash * 33 + widened;
    }
    return hash;
}

constexpr std::uint64_t HashString(const char* text) {
    return HashString(std::string_view(text));
}

}  // namespace KestroUtils
