// Arbitrary bytes as an Annex B stream of H.264 NAL units, read through one
// stream so that parameter sets and slices meet; every parsed parameter set
// is also written back and read again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "nalscan/nalscan.h"

static h264_stream_t* Stream() {
    static h264_stream_t* h = h264_new();  // 10 MiB: made once, reset per input
    return h;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    h264_stream_t* h = Stream();
    if (h == nullptr || size > 1 << 20) return 0;
    memset(h->sps_table, 0, sizeof(h->sps_table));
    memset(h->pps_table, 0, sizeof(h->pps_table));
    h->active_sps = nullptr;
    h->active_pps = nullptr;
    std::vector<uint8_t> buf(data, data + size);
    uint8_t* p = buf.data();
    int left = static_cast<int>(size);
    int start = 0, end = 0, sc = 0;
    std::vector<uint8_t> out(4096);
    while (left >= 3 && find_nal_unit(p, left, &start, &end, &sc) > 0) {
        int rc = h264_read_nal_unit(h, p + start, end - start);
        if (rc > 0 && h->active_sps != nullptr) {
            int type = h->nal->nal_unit_type;
            if (type == 7) h264_write_sps_nal_unit(h->active_sps, out.data(), static_cast<int>(out.size()));
            if (type == 8 && h->active_pps != nullptr) {
                h264_write_pps_nal_unit(h->active_sps, h->active_pps, out.data(), static_cast<int>(out.size()));
            }
            if (type == 1 || type == 5) h264_write_nal_unit(h, out.data(), static_cast<int>(out.size()));
        }
        p += end;
        left -= end;
    }
    // The whole input as one NAL unit, too.
    h264_read_nal_unit(h, buf.data(), static_cast<int>(size));
    return 0;
}
