// Arbitrary bytes as an Annex B stream of HEVC NAL units, read through one
// stream so that parameter sets and slice segments meet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "nalscan/nalscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    hevc_stream_t* h = hevc_new();  // fresh per input: the bookkeeping lives behind it
    if (h == nullptr) return 0;
    std::vector<uint8_t> buf(data, data + size);
    uint8_t* p = buf.data();
    int left = static_cast<int>(size);
    int start = 0, end = 0, sc = 0;
    while (left >= 3 && find_nal_unit(p, left, &start, &end, &sc) > 0) {
        hevc_read_nal_unit(h, p + start, end - start);
        hevc_is_irap(h);
        p += end;
        left -= end;
    }
    hevc_read_nal_unit(h, buf.data(), static_cast<int>(size));
    hevc_free(h);
    return 0;
}
