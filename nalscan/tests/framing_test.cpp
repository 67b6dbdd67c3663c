// Annex B framing, emulation prevention and the bit readers.
#include <gtest/gtest.h>

#include "testing/peer_process.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "../src/bits.h"
#include "nalscan/nalscan.h"
#include "nalscan_test_support.h"

using nalscan_test::Bytes;

namespace {

// One input buffer with the expected return of find_nal_unit and its three outputs: the first byte
// after the start code, the end of the unit (the first byte of the next start code, or the buffer
// size), and the first start code's length.
struct FindCase {
    const char* name;
    Bytes data;
    int result, nal_start, nal_end, sc_len;
};

// The return is always nal_end - nal_start. In the first case, 00 00 01 at 0..2 gives start 3. The
// next start code, 00 00 00 01 at 5..8, gives end 5 and a return of 2. sc_len reports the first
// start code's length, 3, not the second's 4.
TEST(FindNalUnit, Cases) {
    const FindCase cases[] = {
        {"three_byte_then_four_byte", {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}, 2, 3, 5, 3},
        {"four_byte_to_end", {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f}, 4, 4, 8, 4},
        {"no_start_code", {0x11, 0x22, 0x33, 0x44, 0x55}, 0, 5, 5, 0},
        {"adjacent_start_codes", {0, 0, 1, 0, 0, 1, 0x41}, 0, 3, 3, 3},
        // A start code whose 01 is the last byte starts nothing.
        {"bare_start_code_at_end", {0, 0, 1, 0x65, 0x11, 0, 0, 1}, 5, 3, 8, 3},
        {"zeros_only", {0, 0, 0, 0, 0, 0}, 0, 6, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf = c.data;
        // Outputs are seeded with -7, so an output the call never writes shows up as a mismatch.
        int start = -7, end = -7, sc = -7;
        EXPECT_EQ(find_nal_unit(buf.data(), static_cast<int>(buf.size()), &start, &end, &sc), c.result);
        EXPECT_EQ(start, c.nal_start);
        EXPECT_EQ(end, c.nal_end);
        EXPECT_EQ(sc, c.sc_len);
    }
}

// Sizes below three, including zero and negative ones, return -1 and must not touch any output;
// the sentinels 42..44 catch any write.
TEST(FindNalUnit, SizeUnderThreeLeavesOutputsUntouched) {
    uint8_t buf[2] = {0, 0};
    for (int size : {2, 0, -5}) {
        int start = 42, end = 43, sc = 44;
        EXPECT_EQ(find_nal_unit(buf, size, &start, &end, &sc), -1);
        EXPECT_EQ(start, 42);
        EXPECT_EQ(end, 43);
        EXPECT_EQ(sc, 44);
    }
}

// Byte-by-byte model of the search: first 00 00 01 whose 01 is followed by a byte.
static void ReferenceFind(const uint8_t* buf, int size, int* start, int* end, int* sc) {
    // search finds the first 00 00 01 at or after `from` that still has a byte after it; the p + 3
    // < size bound is what ignores a bare start code at the very end.
    auto search = [&](int from, int* len) {
        for (int p = from; p + 3 < size; p++) {
            // A zero just before the match makes it four bytes long. The p > from test also keeps
            // the first search, which starts at 0, from reading buf[-1].
            if (buf[p] == 0 && buf[p + 1] == 0 && buf[p + 2] == 1) {
                *len = (p > from && buf[p - 1] == 0) ? 4 : 3;
                return p + 3;
            }
        }
        *len = 0;
        // With no match the length is 0 and the position is size, so when no start code exists,
        // start and end both equal size.
        return size;
    };
    // len2 is the second start code's length; subtracting it moves end from past that start code
    // back to its first byte.
    int len2 = 0;
    *start = search(0, sc);
    *end = search(*start, &len2) - len2;
}

// The word-at-a-time search must agree with the plain scan at every
// alignment and length, including start codes straddling word boundaries.
TEST(FindNalUnit, MatchesByteScanAtEveryAlignment) {
    // A fixed seed makes any failure reproducible.
    std::mt19937 rng(1234);
    // Offsets 0..15 from a 64-byte aligned arena place the buffer at every alignment within 16
    // bytes. The largest case, offset 15 plus size 82, still fits in 256 bytes.
    alignas(64) static uint8_t arena[256];
    for (int round = 0; round < 4000; round++) {
        int offset = round % 16;
        int size = 3 + static_cast<int>(rng() % 80);
        uint8_t* buf = arena + offset;
        for (int i = 0; i < size; i++) {
            uint32_t r = rng() % 10;
            // Half the bytes are zero and a fifth are one, so start codes and long zero runs occur
            // often; the rest are random.
            buf[i] = r < 5 ? 0 : r < 7 ? 1 : static_cast<uint8_t>(rng());
        }
        int s1, e1, c1, s2, e2, c2;
        ReferenceFind(buf, size, &s1, &e1, &c1);
        int r = find_nal_unit(buf, size, &s2, &e2, &c2);
        ASSERT_EQ(s2, s1) << "offset " << offset << " size " << size;
        ASSERT_EQ(e2, e1);
        ASSERT_EQ(c2, c1);
        ASSERT_EQ(r, e1 - s1);
    }
}

// nal_to_rbsp skips `header` bytes, drops a 03 that follows 00 00, keeps plain zero runs and stops
// at a 00 00 01. In the HEVC case the two header bytes 40 01 are skipped, and then 00 00 03 00
// becomes 00 00 00.
TEST(NalToRbsp, Cases) {
    struct Case {
        const char* name;
        Bytes nal;
        uint32_t header;
        Bytes rbsp;
    };
    const Case cases[] = {
        {"escape_removed", {0x65, 0, 0, 3, 1, 0x22}, 1, {0, 0, 1, 0x22}},
        {"stops_at_start_code", {0x65, 0x11, 0, 0, 1, 0x22}, 1, {0x11}},
        {"zero_runs_kept", {0x65, 0, 0, 0, 5}, 1, {0, 0, 0, 5}},
        {"hevc_header", {0x40, 0x01, 0, 0, 3, 0}, 2, {0, 0, 0}},
        {"escape_at_end", {0x65, 0xAB, 0, 0, 3}, 1, {0xAB, 0, 0}},
        {"shorter_than_header", {0x40}, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output is one byte larger than the input and filled with 0xEE, and out_size starts
        // at 999, so a size left unset or a stray write is caught.
        Bytes out(c.nal.size() + 1, 0xEE);
        uint64_t out_size = 999;
        int n = nal_to_rbsp(c.nal.data(), c.nal.size(), c.header, out.data(), &out_size);
        EXPECT_EQ(n, static_cast<int>(c.rbsp.size()));
        EXPECT_EQ(out_size, c.rbsp.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.rbsp);
    }
}

// rbsp_to_nal writes after the header bytes already in nal (here one) and returns the end
// position: {0,0,1} becomes 00 00 03 01, so 1 + 4 = 5. On success cap is set to that end.
TEST(RbspToNal, EscapesAndReportsCapacity) {
    const uint8_t rbsp[] = {0, 0, 1};
    int rbsp_size = 3;
    uint8_t nal[8] = {0x65};
    int cap = 8;
    EXPECT_EQ(rbsp_to_nal(rbsp, &rbsp_size, 1, nal, &cap), 5);
    EXPECT_EQ(cap, 5);
    EXPECT_EQ(Bytes(nal, nal + 5), (Bytes{0x65, 0, 0, 3, 1}));

    // Capacity 4 is one byte short of the 5 needed, so the call returns -1 and leaves cap
    // unchanged.
    cap = 4;
    EXPECT_EQ(rbsp_to_nal(rbsp, &rbsp_size, 1, nal, &cap), -1);
    EXPECT_EQ(cap, 4);

    // Trailing zeros get no escape byte; an empty RBSP yields the start position.
    const uint8_t tail[] = {0x11, 0, 0};
    int tail_size = 3;
    cap = 8;
    // {0x11,0,0} gains no escape byte, so the end is 1 + 3 = 4.
    EXPECT_EQ(rbsp_to_nal(tail, &tail_size, 1, nal, &cap), 4);
    int empty = 0;
    cap = 8;
    EXPECT_EQ(rbsp_to_nal(tail, &empty, 1, nal, &cap), 1);
    EXPECT_EQ(cap, 1);
}

// Two hex digits per byte; an odd last digit is ignored and an empty string gives an empty buffer.
static Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Both directions against an independent reference on buffers full of zeros.
TEST(EmulationPrevention, AgreesWithReferenceOnRandomBuffers) {
    // Each line of the script's output holds three hex fields: a raw buffer, its escaped form, and
    // what unescaping the raw buffer yields. Exactly 3000 lines are expected.
    std::string script = KestroTest::SourceDir() + "/nalscan/tests/emulation_reference.py";
    std::string out;
    ASSERT_EQ(nalscan_test::Run({"/usr/bin/python3", script, "7", "3000"}, &out), 0);
    std::istringstream lines(out);
    std::string raw_hex, esc_hex, unesc_hex;
    int count = 0;
    while (lines >> raw_hex >> esc_hex >> unesc_hex) {
        for (std::string* h : {&raw_hex, &esc_hex, &unesc_hex}) {
            // "-" marks an empty buffer, because stream extraction cannot read an empty token.
            if (*h == "-") h->clear();
        }
        Bytes raw = FromHex(raw_hex), esc = FromHex(esc_hex), unesc = FromHex(unesc_hex);
        // rbsp_to_nal behind a one-byte header.
        Bytes nal(esc.size() + 1, 0);
        nal[0] = 0x65;
        int size = static_cast<int>(raw.size());
        int cap = static_cast<int>(nal.size());
        // The return is the one header byte plus the escaped length.
        ASSERT_EQ(rbsp_to_nal(raw.data(), &size, 1, nal.data(), &cap), static_cast<int>(esc.size()) + 1);
        ASSERT_EQ(Bytes(nal.begin() + 1, nal.end()), esc) << raw_hex;
        // nal_to_rbsp of the escaped form gives the buffer back ...
        Bytes back(nal.size(), 0);
        uint64_t back_size = 0;
        nal_to_rbsp(nal.data(), nal.size(), 1, back.data(), &back_size);
        ASSERT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(back_size)), raw) << raw_hex;
        // ... and of the raw buffer what a decoder would read.
        Bytes raw_nal = raw;
        raw_nal.insert(raw_nal.begin(), 0x65);
        nal_to_rbsp(raw_nal.data(), raw_nal.size(), 1, back.data(), &back_size);
        ASSERT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(back_size)), unesc) << raw_hex;
        count++;
    }
    EXPECT_EQ(count, 3000);
}

// A reader over the vector's bytes, starting at bit 0; callers keep the vector alive while they
// read.
static bitbuf_t Cursor(Bytes& data) {
    bitbuf_t b;
    bs_init(&b, data.data(), data.size());
    return b;
}

// A ue(v) code of n zeros, a one and n suffix bits has the value 2^n - 1 + suffix. For 00111, n =
// 2 and the suffix is 3, so the value is 6. se(v) maps an even k to -k/2 (6 to -3) and an odd k to
// (k+1)/2 (3 to 2). The last case has 7 zeros, a one and 7 zero bits: 127, which maps to se 64.
TEST(BitReader, ExpGolombCodes) {
    struct Case {
        Bytes data;
        uint32_t ue;
        int32_t se;
        int bits;
    };
    const Case cases[] = {
        {{0x80}, 0, 0, 1},          // 1
        {{0x40}, 1, 1, 3},          // 010
        {{0x38}, 6, -3, 5},         // 00111
        {{0x20}, 3, 2, 5},          // 00100
        {{0x01, 0x00}, 127, 64, 15},  // 0000000 1 0000000 (code spans bytes)
    };
    for (const auto& c : cases) {
        Bytes d = c.data;
        bitbuf_t b = Cursor(d);
        EXPECT_EQ(bs_read_ue(&b), c.ue);
        EXPECT_EQ(static_cast<int>(bs_bits_consumed(&b)), c.bits);
        // A fresh cursor lets se read the same code from its first bit.
        b = Cursor(d);
        EXPECT_EQ(bs_read_se(&b), c.se);
    }
}

TEST(BitReader, ReadsPastEndAsZerosAndStopsPrefixAtEnd) {
    Bytes d = {0x00};
    bitbuf_t b = Cursor(d);
    // All-zero data: the prefix stops at the end, so this cannot loop.
    EXPECT_EQ(bs_read_ue(&b), 127u);
    // Overrun is flagged once a read has gone past the data.
    EXPECT_TRUE(bs_overrun(&b));
    Bytes empty;
    b = Cursor(empty);
    // A 32-bit read from an empty buffer returns 0 rather than failing outright.
    EXPECT_EQ(bs_read_u(&b, 32), 0u);
    EXPECT_TRUE(bs_overrun(&b));
    // 32 or more leading zeros saturate instead of wrapping.
    Bytes long_prefix = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
    b = Cursor(long_prefix);
    EXPECT_EQ(bs_read_ue(&b), UINT32_MAX);
}

// bs_next_bits peeks 8 bits without consuming them: after 4 bits of A5 80 it sees 0101 1000, which
// is 0x58. h264_more_rbsp_data gets a null stream here and answers from the cursor alone.
TEST(BitReader, NextBitsAndMoreData) {
    Bytes d = {0xA5, 0x80};
    bitbuf_t b = Cursor(d);
    EXPECT_EQ(bs_next_bits(&b), 0xA5u);
    EXPECT_EQ(bs_read_u(&b, 4), 0xAu);
    EXPECT_EQ(bs_next_bits(&b), 0x58u);
    // 0101 1000 0000 remains, with set bits before the stop bit, so more data is reported.
    EXPECT_EQ(h264_more_rbsp_data(nullptr, &b), 1);
    bs_read_u(&b, 4);
    EXPECT_EQ(h264_more_rbsp_data(nullptr, &b), 0);  // only the stop bit is left
    bs_read_u(&b, 8);
    // Once the reads have reached or passed the end, no more data is reported either.
    EXPECT_EQ(h264_more_rbsp_data(nullptr, &b), 0);
}

// The ue(v) writer's code lengths, seen through the scaling-list writer whose
// deltas are se(v) codes: se(0) = ue(0), se(127) = ue(253), se(128) = ue(255),
// se(-127) = ue(254).
TEST(BitWriter, ExpGolombLengths) {
    struct Case {
        Bytes list;
        int bits;
    };
    // Deltas count from 8: {8} gives se(0), which is 1 bit. 135 gives se(127) = ue(253), and 254
    // has 8 bits, so 15. 136 gives ue(255), and 256 has 9 bits, so 17. For {255,128}, 255 - 8 =
    // 247 and 128 - 255 = -127.
    const Case cases[] = {
        {{8}, 1},
        {{135}, 15},
        {{136}, 17},
        {{255, 128}, 17 + 15},  // se(247) = ue(493), then se(-127) = ue(254)
    };
    for (const auto& c : cases) {
        Bytes list = c.list;
        uint8_t out[16] = {0};
        bitbuf_t b;
        // The cursor is built by hand: bits_left 8 means no bit of the first byte is used yet, and
        // out is zeroed so unwritten bits read as 0.
        b.start = b.pos = out;
        b.end = out + sizeof(out);
        b.bits_left = 8;
        int use_default = 0;
        ASSERT_EQ(h264_write_scaling_list(&b, list.data(), static_cast<int>(list.size()), &use_default), 0);
        // Bits written equals the sum of the code lengths worked out above.
        EXPECT_EQ(static_cast<int>(bs_bits_consumed(&b)), c.bits);
        // Read back with the reader.
        bitbuf_t r;
        r.start = r.pos = out;
        r.end = out + sizeof(out);
        r.bits_left = 8;
        Bytes back(list.size(), 0);
        h264_read_scaling_list(&r, back.data(), static_cast<int>(back.size()), &use_default);
        EXPECT_EQ(back, list);
    }
}

}  // namespace
