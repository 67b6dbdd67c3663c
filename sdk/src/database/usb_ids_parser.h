#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace KestroUSB {

// Bounds on a usb.ids list, which is untrusted text: longer lines are skipped
// and counted, and a list with more entries than these stops being read.
inline constexpr std::size_t kMaxUsbIdsLineBytes = 1024;
inline constexpr std::size_t kMaxUsbIdsVendors = 16384;
inline constexpr std::size_t kMaxUsbIdsProducts = 131072;

struct UsbIdsTables {
    std::map<std::uint32_t, std::string> vendors;
    // (vendor id << 16) | product id.
    std::map<std::uint32_t, std::string> products;
};

struct UsbIdsParseStats {
    std::size_t longLines = 0;
    std::size_t interfaceLines = 0;
    std::size_t droppedEntries = 0;
    bool sawHeader = false;
};

// Reads the vendor and product lines of a usb.ids list into `tables`
// (entries replace older ones with the same key). Lines end at LF; names get
// invalid UTF-8 replaced by U+FFFD; interface lines (two tabs) are skipped.
// Any thread; pure.
UsbIdsParseStats ParseUsbIds(std::string_view text, UsbIdsTables& tables);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

}  // namespace KestroUSB
