#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KestroUtils {

// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding.
// Reentrant; no function throws.

std::string Base64Encode(const std::uint8_t* bytes, std::size_t count);
std::string Base64Encode(const std::vector<std::uint8_t>& bytes);

// Decodes text whose padding is optional. A character outside the alphabet, or
// anything but "=" after the first "=", or more than two "=", is an error: it is
// logged with its position and the result is empty (std::nullopt for the
// checked form). A single character left over after the last group of four
// decodes to nothing.
std::optional<std::string> Base64DecodeChecked(std::string_view text);
std::string Base64Decode(const char* text, std::size_t length);
std::vector<std::uint8_t> Base64DecodeToBytes(const char* text, std::size_t length);

// The URL-safe alphabet ("-" and "_" in place of "+" and "/"), padding
// optional, as used by web tokens. Same error rules as above.
std::optional<std::string> Base64UrlDecodeChecked(std::string_view text);

}  // namespace KestroUtils
