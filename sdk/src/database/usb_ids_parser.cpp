/*
 * Turns usb.ids text into vendor and product name tables. Lines are split at LF, and any line
 * longer than kMaxUsbIdsLineBytes is counted and skipped. Nothing is read until the exact header
 * line, and reading stops at the class-list line. Each unindented line sets the current vendor. A
 * single-tab line stores a product under (vendor << 16) | product. A double-tab line is counted
 * and ignored. Every name goes through SanitizeUtf8, and the tables stop taking new keys at their
 * size caps.
 */
#include "database/usb_ids_parser.h"

#include <charconv>

namespace KestroUSB {
namespace {

// Both markers are compared against whole lines, so a marker with a trailing CR or space is not
// recognized.
constexpr std::string_view kHeader = "# Vendors, devices and interfaces. Please keep sorted.";
constexpr std::string_view kEnd = "# List of known device classes, subclasses and protocols";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Used only to skip white space before the number and between the number and the name; trailing
// white space, such as a CR, stays in the name.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A hexadecimal number, white space, and the rest of the line as the name.
// A number that cannot be read counts as 0 and leaves the name empty.
void ReadEntry(std::string_view line, std::uint32_t& id, std::string& name) {
    std::size_t pos = 0;
    while (pos < line.size() && IsSpace(line[pos])) {
        ++pos;
    }
    id = 0;
    name.clear();
    // Base 16 with no prefix or sign; parsing stops at the first non-hex character. A value that
    // overflows 32 bits gives result_out_of_range and ends up as 0.
    auto [end, ec] = std::from_chars(line.data() + pos, line.data() + line.size(), id, 16);
    if (ec != std::errc()) {
        id = 0;
        return;
    }
    pos = static_cast<std::size_t>(end - line.data());
    while (pos < line.size() && IsSpace(line[pos])) {
        ++pos;
    }
    // Everything after the gap is the name, sanitized, so "1234  Vendor A" gives id 0x1234 and
    // name "Vendor A".
    name = SanitizeUtf8(line.substr(pos));
}

}  // namespace

// The lead byte fixes the sequence length. Bytes 0x80–0xBF and 0xF8–0xFF leave len at 0 and are
// always invalid.
std::string SanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        bool valid = len != 0 && i + len <= text.size();
        // Keeps the payload bits of the lead byte: 0xFF >> 3 = 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        std::uint32_t cp = len ? (c & (0xFF >> (len + 1))) : 0;
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates, even when the byte
        // pattern is well formed.
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            valid = false;
        }
        if (valid) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            // Only one byte is consumed, so the continuation bytes after a bad lead each get their
            // own replacement, as in C0 AF giving two.
            ++i;
        }
    }
    return out;
}

UsbIdsParseStats ParseUsbIds(std::string_view text, UsbIdsTables& tables) {
    UsbIdsParseStats stats;
    std::uint32_t vendor = 0;
    bool inBody = false;
    std::string name;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        // Long lines are skipped and counted even before the header.
        if (line.size() > kMaxUsbIdsLineBytes) {
            ++stats.longLines;
            continue;
        }
        if (!inBody) {
            if (line == kHeader) {
                inBody = true;
                stats.sawHeader = true;
            }
            continue;
        }
        if (line == kEnd) {
            break;
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::uint32_t id = 0;
        if (line.front() == '\t') {
            // Interface lines would otherwise overwrite product names.
            if (line.size() > 1 && line[1] == '\t') {
                ++stats.interfaceLines;
                continue;
            }
            ReadEntry(line, id, name);
            // Vendor 0x1234 and product 0x5678 give key 0x12345678; the product id is cut to 16
            // bits.
            const std::uint32_t key = (vendor << 16) | (id & 0xFFFF);
            // Once full, new keys are dropped and counted, but a key already present is still
            // overwritten.
            if (tables.products.size() >= kMaxUsbIdsProducts && !tables.products.contains(key)) {
                ++stats.droppedEntries;
                continue;
            }
            tables.products[key] = name;
        } else {
            ReadEntry(line, id, name);
            // The current vendor changes even when this vendor is dropped, so its products are
            // keyed under it.
            vendor = id;
            if (tables.vendors.size() >= kMaxUsbIdsVendors && !tables.vendors.contains(id)) {
                ++stats.droppedEntries;
                continue;
            }
            tables.vendors[id] = name;
        }
    }
    return stats;
}

}  // namespace KestroUSB
