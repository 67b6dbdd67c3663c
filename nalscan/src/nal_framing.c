/* Annex B framing, emulation prevention and the constant tables. */
#include <string.h>

#include "bits.h"
#include "tables.h"

const int32_t len_table[256] = {
    1, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

/* H.264 default scaling lists, zig-zag order. */
const int32_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
const int32_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
const int32_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const int32_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

/* HEVC default 8x8 scaling factors, raster order. */
const uint8_t default_scaling_list_intra[64] = {
    16, 16, 16, 16, 17, 18, 21, 24, 16, 16, 16, 16, 17, 19, 22, 25, 16, 16, 17, 18, 20, 22,
    25, 29, 16, 16, 18, 21, 24, 27, 31, 36, 17, 17, 20, 24, 30, 35, 41, 47, 18, 19, 22, 27,
    35, 44, 54, 65, 21, 22, 25, 31, 41, 54, 70, 88, 24, 25, 29, 36, 47, 65, 88, 115};
const uint8_t default_scaling_list_inter[64] = {
    16, 16, 16, 16, 17, 18, 20, 24, 16, 16, 16, 17, 18, 20, 24, 25, 16, 16, 17, 18, 20, 24,
    25, 28, 16, 17, 18, 20, 24, 25, 28, 33, 17, 18, 20, 24, 25, 28, 33, 41, 18, 20, 24, 25,
    28, 33, 41, 54, 20, 24, 25, 28, 33, 41, 54, 71, 24, 25, 28, 33, 41, 54, 71, 91};


/* First 00 00 01 at p with from <= p < end - 3 (a start code whose 01 is the
 * last byte of the range does not count: it starts no NAL unit). Returns
 * p + 3 and sets *sc_len to 3 or 4; or end with *sc_len 0.
 * This runs on every received frame. Only zero bytes can begin a start code,
 * and in entropy-coded data they are rare, so the scan jumps from zero byte to
 * zero byte with memchr (the C library's vectorised search, wider than any
 * word loop of ours) and never reads at or beyond end. */
static const uint8_t* find_startcode_internal_x64(const uint8_t* from, const uint8_t* end, int* sc_len) {
    const uint8_t* hit = NULL;
    *sc_len = 3;
    if (end - from >= 4) {
        const uint8_t* last = end - 3; /* candidates are below this */
        const uint8_t* p = from;
        while (p < last) {
            const uint8_t* z = memchr(p, 0, (size_t)(last - p));
            if (z == NULL) break;
            if (z[1] == 0 && z[2] == 1) {
                hit = z;
                break;
            }
            /* 00 xx with xx != 0: no start code can begin at z + 1 either. */
            p = z[1] != 0 ? z + 2 : z + 1;
        }
    }
    if (!hit) {
        *sc_len = 0;
        return end;
    }
    if (hit > from && hit[-1] == 0) *sc_len = 4;
    return hit + 3;
}

int find_nal_unit(uint8_t* buf, int size, int* nal_start, int* nal_end, int* sc_len) {
    if (size < 3) return -1;
    const uint8_t* end = buf + (unsigned)size;
    int len1 = 0;
    const uint8_t* first = find_startcode_internal_x64(buf, end, &len1);
    *nal_start = (int)(first - buf);
    *sc_len = len1;
    int len2 = 0;
    const uint8_t* second = find_startcode_internal_x64(first, end, &len2);
    *nal_end = (int)(second - buf) - len2;
    return *nal_end - *nal_start;
}

int nal_to_rbsp(const uint8_t* nal_buf, uint64_t nal_size, uint32_t header_len, uint8_t* rbsp_buf,
                uint64_t* rbsp_size) {
    uint64_t i = 0;
    uint64_t j = header_len;
    while (j + 2 < nal_size) {
        /* Bytes up to the next zero byte that could begin 00 00 0x are copied whole. */
        const uint8_t* z = memchr(nal_buf + j, 0, (size_t)(nal_size - 2 - j));
        if (z == NULL) break;
        uint64_t k = (uint64_t)(z - nal_buf);
        memcpy(rbsp_buf + i, nal_buf + j, (size_t)(k - j));
        i += k - j;
        j = k;
        if (nal_buf[j + 1] == 0 && nal_buf[j + 2] <= 3) {
            uint8_t b2 = nal_buf[j + 2];
            if (b2 == 3) { /* emulation prevention byte: keep 00 00, drop 03 */
                rbsp_buf[i++] = 0;
                rbsp_buf[i++] = 0;
                j += 3;
                continue;
            }
            if (b2 != 0) { /* 00 00 01 or 00 00 02 cannot occur inside a NAL unit: it ends here */
                *rbsp_size = i;
                return (int)i;
            }
        }
        rbsp_buf[i++] = nal_buf[j++];
    }
    if (j < nal_size) {
        memcpy(rbsp_buf + i, nal_buf + j, (size_t)(nal_size - j));
        i += nal_size - j;
    }
    *rbsp_size = i;
    return (int)i;
}

int rbsp_to_nal(const uint8_t* rbsp_buf, const int* rbsp_size, int nal_start, uint8_t* nal_buf, int* nal_size) {
    int n = *rbsp_size;
    int pos = nal_start;
    int cap = *nal_size;
    int zeros = 0;
    if (pos < 0) return -1;
    if (n <= 0) {
        *nal_size = pos;
        return pos;
    }
    for (int k = 0; k < n; k++) {
        uint8_t b = rbsp_buf[k];
        if (pos >= cap) return -1;
        if (zeros == 2 && b <= 3) {
            nal_buf[pos++] = 3;
            zeros = 0;
            if (pos >= cap) return -1;
        }
        nal_buf[pos++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    *nal_size = pos;
    return pos;
}

int h264_more_rbsp_data(h264_stream_t* h, bitbuf_t* b) {
    (void)h;
    if (b == NULL || b->pos >= b->end) return 0;
    return bs_next_bits(b) != 0x80;
}
