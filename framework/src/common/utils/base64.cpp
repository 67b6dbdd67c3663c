/*
 * Encodes bytes as standard base64 text with "=" padding, and decodes standard or URL-safe text
 * through 256-entry lookup tables built at compile time from each alphabet. Decoding first
 * measures the run of alphabet characters and checks that only up to two "=" follow it, then turns
 * each six-bit value into output bytes once eight bits have gathered.
 */
#include "utils/base64.h"

#include <array>

#include "logger/logger.h"

namespace KestroUtils {

namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Table value for every byte outside the alphabet; alphabet indices are only 0..63, so it never
// clashes with one.
constexpr std::uint8_t kInvalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

// Indexed by the unsigned byte value, so bytes above 127 also find an entry and come out as
// kInvalid.
constexpr DecodeTable MakeDecodeTable(std::string_view alphabet) {
    DecodeTable table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr DecodeTable kStandardTable = MakeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlTable = MakeDecodeTable(kUrlAlphabet);

std::optional<std::string> Decode(std::string_view text, const DecodeTable& table) {
    std::size_t dataLength = 0;
    // Stops at the first byte outside the table, which for valid text is the first "=" or the end.
    while (dataLength < text.size() && table[static_cast<unsigned char>(text[dataLength])] != kInvalid) {
        ++dataLength;
    }
    // Only up to two "=" may follow, and nothing after them.
    std::size_t end = dataLength;
    while (end < text.size() && text[end] == '=' && end - dataLength < 2) {
        ++end;
    }
    if (end != text.size()) {
        KLOG_ERROR("Invalid base64 character at position {} of {}", end, text.size());
        return std::nullopt;
    }

    std::string out;
    // Each character carries six bits: 10 characters give 60 bits, so seven bytes, within the
    // reserved 10/4*3+2 = 8.
    out.reserve(dataLength / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        // Only the low bits of the accumulator are read: bits stays below 8 after each byte, so
        // bits shifted out of the 32-bit value never matter. Three characters give 18 bits, two
        // bytes and two dropped bits; one leftover character gives no byte.
        accumulator = (accumulator << 6) | table[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace

std::string Base64Encode(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    if (bytes == nullptr || count == 0) {
        return out;
    }
    // Four characters for each started group of three bytes: 4 bytes reserve (4+2)/3*4 = 8.
    out.reserve((count + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kStandardAlphabet[(group >> 18) & 0x3f]);
        out.push_back(kStandardAlphabet[(group >> 12) & 0x3f]);
        out.push_back(kStandardAlphabet[(group >> 6) & 0x3f]);
        out.push_back(kStandardAlphabet[group & 0x3f]);
    }
    // One byte left yields two characters and "=="; two bytes left yield three characters and "=".
    const std::size_t rest = count - i;
    if (rest > 0) {
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) {
            group |= bytes[i + 1] << 8;
        }
        out.push_back(kStandardAlphabet[(group >> 18) & 0x3f]);
        out.push_back(kStandardAlphabet[(group >> 12) & 0x3f]);
        out.push_back(rest == 2 ? kStandardAlphabet[(group >> 6) & 0x3f] : '=');
        out.push_back('=');
    }
    return out;
}

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}

std::optional<std::string> Base64DecodeChecked(std::string_view text) {
    return Decode(text, kStandardTable);
}

std::string Base64Decode(const char* text, std::size_t length) {
    if (text == nullptr) {
        return {};
    }
    // Failure and empty input both give an empty string; the checked form tells them apart.
    return Base64DecodeChecked(std::string_view(text, length)).value_or(std::string());
}

std::vector<std::uint8_t> Base64DecodeToBytes(const char* text, std::size_t length) {
    const std::string decoded = Base64Decode(text, length);
    return std::vector<std::uint8_t>(decoded.begin(), decoded.end());
}

std::optional<std::string> Base64UrlDecodeChecked(std::string_view text) {
    return Decode(text, kUrlTable);
}

}  // namespace KestroUtils
