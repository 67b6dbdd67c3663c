/* Bit cursor readers and writers shared by every syntax reader and writer.
 * Reading past the end yields zero bits and keeps advancing the cursor, so a
 * structure reader never stops early; callers detect the overrun afterwards
 * (pos > end) and loops over stream-given counts stop as soon as it happens. */
#ifndef NALSCAN_BITS_H
#define NALSCAN_BITS_H

#include <stddef.h>
#include <stdint.h>

#include "nalscan/nalscan.h"

#define NS_HIDDEN __attribute__((visibility("hidden")))

/* Bit lengths of the byte values, used by the ue(v) writer. */
extern const int32_t len_table[256] NS_HIDDEN;

static inline void bs_init(bitbuf_t* b, uint8_t* buf, size_t size) {
    b->start = buf;
    b->pos = buf;
    b->end = buf + size;
    b->bits_left = 8;
}

/* Bits were consumed beyond the end: a whole byte, or part of the byte at end. */
static inline int bs_overrun(const bitbuf_t* b) { return b->pos > b->end || (b->pos == b->end && b->bits_left != 8); }
static inline int bs_eof(const bitbuf_t* b) { return b->pos >= b->end; }

static inline uint64_t bs_bits_consumed(const bitbuf_t* b) {
    const uint8_t* p = b->pos < b->end ? b->pos : b->end;
    return (uint64_t)(p - b->start) * 8 + 8 - (uint64_t)b->bits_left;
}

/* Advances without forming a pointer more than one byte past the end: once the
 * cursor has overrun, further reads only keep it there (every reader checks
 * bs_overrun afterwards, so how far past the end it is does not matter). */
static inline void bs_step_byte(bitbuf_t* b) {
    if (b->pos <= b->end) b->pos++;
    b->bits_left = 8;
}

static inline uint32_t bs_read_u1(bitbuf_t* b) {
    uint32_t r = 0;
    b->bits_left--;
    if (b->pos < b->end) r = (uint32_t)(*b->pos >> b->bits_left) & 1u;
    if (b->bits_left == 0) bs_step_byte(b);
    return r;
}

static inline uint32_t bs_read_u(bitbuf_t* b, int n) {
    uint32_t r = 0;
    /* Whole bytes straight from the buffer when aligned. */
    while (n >= 8 && b->bits_left == 8 && b->pos < b->end) {
        r = (r << 8) | *b->pos;
        b->pos++;
        n -= 8;
    }
    for (int i = 0; i < n; i++) r = (r << 1) | bs_read_u1(b);
    return r;
}

static inline uint32_t bs_read_u8(bitbuf_t* b) {
    if (b->bits_left == 8 && b->pos < b->end) return *b->pos++;
    return bs_read_u(b, 8);
}

/* The next 8 bits without moving the cursor; bits past the end read 0. */
static inline uint32_t bs_next_bits(const bitbuf_t* b) {
    bitbuf_t copy = *b;
    return bs_read_u(&copy, 8);
}

/* ue(v). A prefix of 32 or more zeros saturates to UINT32_MAX, which every
 * range check rejects. */
static inline uint32_t bs_read_ue(bitbuf_t* b) {
    int zeros = 0;
    for (;;) {
        if (bs_read_u1(b)) break;
        if (zeros == 32 || b->pos >= b->end) break;
        zeros++;
    }
    if (zeros >= 32) {
        (void)bs_read_u(b, 32);
        return UINT32_MAX;
    }
    return (uint32_t)((1ull << zeros) - 1 + bs_read_u(b, zeros));
}

static inline int32_t bs_read_se(bitbuf_t* b) {
    uint32_t k = bs_read_ue(b);
    int64_t v = (k & 1) ? ((int64_t)k + 1) / 2 : -((int64_t)k / 2);
    return (int32_t)v;
}

/* rbsp_trailing_bits() on reading: the rest of the current byte. */
static inline void bs_skip_trailing(bitbuf_t* b) { bs_step_byte(b); }

static inline void bs_write_u1(bitbuf_t* b, uint32_t v) {
    b->bits_left--;
    if (b->pos < b->end) {
        *b->pos = (uint8_t)((*b->pos & ~(1u << b->bits_left)) | ((v & 1u) << b->bits_left));
    }
    if (b->bits_left == 0) bs_step_byte(b);
}

static inline void bs_write_u(bitbuf_t* b, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--) bs_write_u1(b, (uint32_t)(v >> i) & 1u);
}

static inline int bs_bit_length(uint64_t x) {
    if (x >= (1ull << 32)) return 32 + bs_bit_length(x >> 32);
    if (x >= (1u << 24)) return len_table[x >> 24] + 24;
    if (x >= (1u << 16)) return len_table[x >> 16] + 16;
    if (x >= 256) return len_table[x >> 8] + 8;
    return len_table[x];
}

static inline void bs_write_ue(bitbuf_t* b, uint64_t v) {
    if (v == 0) {
        bs_write_u1(b, 1);
        return;
    }
    uint64_t x = v + 1;
    int len = bs_bit_length(x);
    bs_write_u(b, len - 1, 0);
    bs_write_u(b, len, x);
}

static inline void bs_write_se(bitbuf_t* b, int32_t v) {
    if (v > 0) {
        bs_write_ue(b, 2 * (uint64_t)v - 1);
    } else {
        bs_write_ue(b, (uint64_t)(-(int64_t)v) * 2);
    }
}

static inline void bs_write_trailing(bitbuf_t* b) {
    bs_write_u1(b, 1);
    while (b->bits_left != 8) bs_write_u1(b, 0);
}

/* Ceil(Log2(x)) for x >= 1; 0 for x <= 1. */
static inline int ceil_log2_u64(uint64_t x) {
    int n = 0;
    while (n < 64 && (1ull << n) < x) n++;
    return n;
}

#endif /* NALSCAN_BITS_H */
