// The usb.ids reader on any bytes: bounded tables, valid UTF-8 names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "database/usb_ids_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KestroUSB::UsbIdsTables tables;
    KestroUSB::ParseUsbIds(std::string_view(reinterpret_cast<const char*>(data), size), tables);
    for (const auto& [key, name] : tables.vendors) {
        // A name must come through sanitizing unchanged, so only valid UTF-8 is kept; the key
        // check catches values wider than 32 bits.
        if (KestroUSB::SanitizeUtf8(name) != name || key > 0xFFFFFFFFu) {
            std::abort();
        }
    }
    // The table caps hold whatever the input's size.
    if (tables.vendors.size() > KestroUSB::kMaxUsbIdsVendors || tables.products.size() > KestroUSB::kMaxUsbIdsProducts) {
        std::abort();
    }
    return 0;
}
