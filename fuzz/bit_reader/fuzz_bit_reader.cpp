// Input layout: [buffer count-1 (low 2 bits)] [one size byte per buffer]
// [operation count] [operation bytes: opcode, argument]... [buffer bytes].
// Every operation sequence must stay inside the buffers (ASan) and keep the
// position bookkeeping consistent; a single reader must read exactly the bits
// that are there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "utils/bit_reader.h"

using KestroUtils::AggregatedBitReader;
using KestroUtils::SingleBitReader;

namespace {

// Slow bit-by-bit model of a reader, most significant bit first from firstBit on. For example,
// data[0] = 0xA0, firstBit 0 and count 3 yield 0b101 = 5. The caller keeps count <= 32 and the
// range inside data.
std::uint32_t ReferenceBits(const std::uint8_t* data, std::uint64_t firstBit, std::uint64_t count) {
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t bit = firstBit + i;
        value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return value;
}

// Aborting makes the fuzzer record the input as a crash.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reads the ops bytes one per operation as bit counts, so opcode bytes and argument bytes alike
// serve as counts here.
void FuzzSingle(const std::uint8_t* data, std::size_t size, const std::uint8_t* ops, std::size_t opCount) {
    SingleBitReader reader(data, size);
    std::uint64_t position = 0;  // in bits
    for (std::size_t i = 0; i < opCount; ++i) {
        // The range 0..33 includes the invalid counts 0 and 33 as well as the valid 1..32.
        const std::uint64_t count = ops[i] % 34;
        const auto value = reader.readBits(count);
        if (count >= 1 && count <= 32 && position + count <= size * 8) {
            Check(value.has_value() && *value == ReferenceBits(data, position, count));
            position += count;
        } else {
            Check(!value.has_value());
            if (count >= 1 && count <= 32) {
                // At an overrun the expected position jumps to the end of the buffer; a count of 0
                // or 33 leaves it unchanged.
                position = size * 8;  // an overrun consumes what was there
            }
        }
        // The position must equal bytes * 8 + bits after every read, whether it succeeded or not.
        Check(reader.getByteOffset() * 8 + reader.getBitOffset() == position);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    // Past the end of the input every header field reads as 0.
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };

    const std::size_t bufferCount = (next() & 3) + 1;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < bufferCount; ++i) {
        sizes.push_back(next() % 16);
    }
    const std::size_t opCount = next() % 64;
    const std::size_t opsStart = at;
    // Each operation is two bytes, opcode then argument; an input too short to hold all of them is
    // skipped.
    at += opCount * 2;
    if (at > size) {
        return 0;
    }
    const std::uint8_t* ops = data + opsStart;
    // Each buffer gets its own allocation so ASan sees any read past one.
    std::vector<std::vector<std::uint8_t>> buffers;
    for (std::size_t s : sizes) {
        // A buffer gets fewer bytes than its size byte asked for when the input runs out, possibly
        // none.
        const std::size_t take = std::min(s, size - at);
        buffers.emplace_back(data + at, data + at + take);
        at += take;
    }

    // Only the first buffer goes through the exact-value checks.
    FuzzSingle(buffers[0].data(), buffers[0].size(), ops, opCount);

    AggregatedBitReader reader;
    for (const auto& buffer : buffers) {
        reader.addReader(std::make_unique<SingleBitReader>(buffer.data(), buffer.size()));
    }
    for (std::size_t i = 0; i < opCount; ++i) {
        const std::uint8_t arg = ops[2 * i + 1];
        switch (ops[2 * i] % 10) {
            case 0:
                // Arguments are reduced to ranges (34, 20, 40) that reach past a single buffer's
                // 0..15 bytes, so out-of-range reads, moves and resets are exercised.
                reader.readBits(arg % 34);
                break;
            case 1:
                reader.moveByteOffset(arg % 20);
                break;
            case 2:
                reader.resetOffset(arg % 40);
                break;
            case 3:
                reader.alignToNextByte();
                break;
            case 4:
                reader.markAsDone(arg % 40);
                break;
            case 5:
                // readableBits may report at most the number of bits asked for.
                Check(reader.readableBits(arg) <= arg);
                break;
            case 6:
                reader.hasMoreBits();
                break;
            case 7: {
                const std::uint64_t total = reader.getSize();
                Check(reader.bytesLeft() <= total);
                Check(reader.getByteOffset() <= total);
                break;
            }
            case 8:
                reader.getBitOffset();
                break;
            default:
                if (!buffers.empty()) {
                    // Adds one of the existing buffers again, so the same memory may back several
                    // readers.
                    const auto& buffer = buffers[arg % buffers.size()];
                    reader.addReader(std::make_unique<SingleBitReader>(buffer.data(), buffer.size()));
                }
                break;
        }
    }
    return 0;
}
