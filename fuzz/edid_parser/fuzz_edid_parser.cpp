// Feeds arbitrary EDID images of 128 to 1024 bytes to the parser and to every
// reader of its result.
#include <cstddef>
#include <cstdint>

#include "edid/edid_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 128 || size > 1024) {
        return 0;
    }
    const auto parser = EdidParser::FromBytes(EdidBytes(data, data + size));
    (void)parser.GetManufacturerCode();
    (void)parser.GetPnpId();
    (void)parser.GetVendorName();
    (void)parser.GetProductName();
    (void)parser.DumpTimings();
    (void)parser.HexDump();
    (void)parser.HasDetailedTimings();
    (void)parser.GetDisplayIdModes();
    for (unsigned i = 0; i < 4; ++i) {
        (void)parser.GetCeaVideoFormats(i);
        (void)parser.GetCeaAudioDescriptors(i);
    }
    DisplayMode mode(1920, 1080, 60.0);
    (void)parser.MatchRefreshRate(mode, 1.0);
    return 0;
}
