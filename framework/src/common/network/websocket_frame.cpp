/*
 * Implements the frame codec. DecodeHeader checks and parses one header from raw bytes without
 * touching the payload. ApplyMask unmasks payload bytes in place, and can continue across several
 * reads through keyOffset. EncodeFrame writes a whole final frame into a caller's buffer: header,
 * optional key, and the payload copied or masked. IsValidUtf8 checks text payloads, while
 * CloseCodeFor and DecodeResultName turn a DecodeHeader result into the close status to send and a
 * log label. No state is kept; each function works only on its arguments.
 */
#include "network/websocket_frame.h"

#include <cstring>

namespace Websocket {

// Only kTooBig maps to 1009; every other value, kNeedMore and kDecodeOk included, maps to 1002, so
// the result means something only for a failure code.
std::uint16_t CloseCodeFor(int result) {
    return result == kTooBig ? kCloseTooBig : kCloseProtocolError;
}

const char* DecodeResultName(int result) {
    switch (result) {
        case kDecodeOk:
            return "ok";
        case kReservedBits:
            return "reserved bits set";
        case kReservedOpcode:
            return "reserved opcode";
        case kControlTooLong:
            return "control frame too long";
        case kNonMinimalLength:
            return "length not in its shortest form";
        case kControlFragmented:
            return "fragmented control frame";
        case kNeedMore:
            return "incomplete";
        case kWrongMasking:
            return "wrong masking";
        case kTooBig:
            return "payload too big";
        default:
            return "unknown";
    }
}

namespace {

// Opcodes with bit 3 set (8 to 15) are control frames; the unassigned ones among them are already
// refused by IsKnownOpcode before this is asked.
bool IsControl(std::uint8_t opcode) {
    return (opcode & 0x08) != 0;
}

// Accepts exactly 0, 1, 2, 8, 9 and 10; 3 to 7 and 11 to 15 are reserved.
bool IsKnownOpcode(std::uint8_t opcode) {
    return opcode <= kBinary || (opcode >= kClose && opcode <= kPong);
}

}  // namespace

int DecodeHeader(const std::uint8_t* data, std::size_t size, Role role, std::uint64_t maxPayload,
                 WebsocketFrame& frame, std::size_t& headerSize) {
    // Checks run in the order the bytes arrive, so a reserved bit, reserved opcode or fragmented
    // control frame in the first byte is refused before the second byte is needed.
    if (size < 1) {
        return kNeedMore;
    }
    const std::uint8_t first = data[0];
    if ((first & 0x70) != 0) {
        return kReservedBits;
    }
    const std::uint8_t opcode = first & 0x0F;
    if (!IsKnownOpcode(opcode)) {
        return kReservedOpcode;
    }
    const bool fin = (first & 0x80) != 0;
    if (IsControl(opcode) && !fin) {
        return kControlFragmented;
    }
    if (size < 2) {
        return kNeedMore;
    }
    const bool masked = (data[1] & 0x80) != 0;
    const std::uint8_t shortLength = data[1] & 0x7F;
    // Tested on the 7-bit field: 126 and 127 also exceed 125, so a control frame using an extended
    // length is refused without reading that length.
    if (IsControl(opcode) && shortLength > kMaxControlPayload) {
        return kControlTooLong;
    }
    // A server must receive masked frames and a client unmasked ones; the comparison rejects both
    // mismatches.
    if (masked != (role == Role::Server)) {
        return kWrongMasking;
    }
    std::size_t offset = 2;
    std::uint64_t length = shortLength;
    if (shortLength == 126) {
        if (size < offset + 2) {
            return kNeedMore;
        }
        length = (std::uint64_t{data[2]} << 8) | data[3];
        offset += 2;
        // The 16-bit form is allowed only for 126 to 65535; e.g. 0x7E 0x00 0x64 announces 100,
        // which belongs in the 7-bit field.
        if (length < 126) {
            return kNonMinimalLength;
        }
    } else if (shortLength == 127) {
        if (size < offset + 8) {
            return kNeedMore;
        }
        length = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            length = (length << 8) | data[2 + i];
        }
        offset += 8;
        // The 64-bit form needs a length above 65535, and its most significant bit must be clear.
        if (length <= 0xFFFF || (length >> 63) != 0) {
            return kNonMinimalLength;
        }
    }
    // Checked before the payload arrives, so a huge announced length is
    // refused at once instead of being waited for.
    if (length > maxPayload) {
        return kTooBig;
    }
    // The key is the last header field, so a masked header needs 4 more bytes; an unmasked one
    // leaves the key zeroed.
    if (masked) {
        if (size < offset + 4) {
            return kNeedMore;
        }
        std::memcpy(frame.maskingKey.data(), data + offset, 4);
        offset += 4;
    } else {
        frame.maskingKey = {};
    }
    // frame and headerSize are written only on this successful path; after any other result they
    // still hold what the caller had.
    frame.opcode = opcode;
    frame.fin = fin ? 1 : 0;
    frame.masked = masked ? 1 : 0;
    frame.length = length;
    headerSize = offset;
    return kDecodeOk;
}

void ApplyMask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& key,
               std::size_t keyOffset) {
    std::size_t i = 0;
    // Byte by byte until the key is aligned to its start again.
    while (i < size && ((keyOffset + i) & 3) != 0) {
        data[i] ^= key[(keyOffset + i) & 3];
        ++i;
    }
    std::uint32_t word32;
    std::memcpy(&word32, key.data(), 4);
    // The key is copied into the word in memory order and chunks are read the same way, so the XOR
    // matches byte by byte on any endianness; doubling the 32-bit key fills 8 bytes with key[0..3]
    // twice.
    const std::uint64_t word = (std::uint64_t{word32} << 32) | word32;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < size; ++i) {
        data[i] ^= key[(keyOffset + i) & 3];
    }
}

namespace {

// dst[i] = src[i] ^ key[i % 4] in one pass, 32 bytes a step, for the
// encoder: copying and masking in one go halves the memory traffic.
void CopyMasked(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const std::array<std::uint8_t, 4>& key) {
    std::uint32_t word32;
    std::memcpy(&word32, key.data(), 4);
    const std::uint64_t word = (std::uint64_t{word32} << 32) | word32;
    std::size_t i = 0;
    // Key index is i & 3 from 0 here, so the first payload byte always takes key[0]; there is no
    // offset as in ApplyMask.
    for (; i + 32 <= size; i += 32) {
        std::uint64_t chunk[4];
        std::memcpy(chunk, src + i, 32);
        chunk[0] ^= word;
        chunk[1] ^= word;
        chunk[2] ^= word;
        chunk[3] ^= word;
        std::memcpy(dst + i, chunk, 32);
    }
    for (; i < size; ++i) {
        dst[i] = src[i] ^ key[i & 3];
    }
}

}  // namespace

std::size_t EncodedSize(std::size_t length, bool masked) {
    std::size_t header = 2;
    // The header uses the shortest length form: 7-bit up to 125, 16-bit up to 65535, 64-bit above.
    // E.g. 300 bytes masked gives 2 + 2 + 4 + 300 = 308.
    if (length > 0xFFFF) {
        header += 8;
    } else if (length > 125) {
        header += 2;
    }
    return header + (masked ? 4 : 0) + length;
}

std::size_t EncodeFrame(std::uint8_t* out, std::size_t capacity, std::uint8_t opcode, const std::uint8_t* data,
                        std::size_t length, const std::array<std::uint8_t, 4>* mask) {
    const std::size_t total = EncodedSize(length, mask != nullptr);
    // total < length catches a size_t wrap of header plus length near SIZE_MAX, which would
    // otherwise pass the capacity check.
    if (total > capacity || total < length) {
        return 0;
    }
    std::size_t offset = 0;
    // FIN is always set and the three reserved bits are clear; the opcode is cut to its 4 bits.
    out[offset++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
    const std::uint8_t maskBit = mask != nullptr ? 0x80 : 0x00;
    if (length <= 125) {
        out[offset++] = static_cast<std::uint8_t>(maskBit | length);
    } else if (length <= 0xFFFF) {
        out[offset++] = static_cast<std::uint8_t>(maskBit | 126);
        out[offset++] = static_cast<std::uint8_t>(length >> 8);
        out[offset++] = static_cast<std::uint8_t>(length);
    } else {
        out[offset++] = static_cast<std::uint8_t>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            // The 64-bit length is written big-endian, most significant byte first.
            out[offset++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> shift);
        }
    }
    if (mask != nullptr) {
        std::memcpy(out + offset, mask->data(), 4);
        offset += 4;
    }
    // For an empty payload, data is not read at all.
    if (length > 0) {
        if (mask != nullptr) {
            CopyMasked(out + offset, data, length, *mask);
        } else {
            std::memcpy(out + offset, data, length);
        }
    }
    // offset + length equals total computed above.
    return offset + length;
}

bool IsValidUtf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    // Each multi-byte sequence is decoded from its lead byte: 110xxxxx takes 1 continuation byte,
    // 1110xxxx 2, 11110xxx 3; a stray continuation byte or a lead of 0xF8 and up is refused.
    while (i < size) {
        const std::uint8_t c = data[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t value;
        std::uint32_t minimum;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            value = c & 0x1F;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            value = c & 0x0F;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            value = c & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        // Index i + extra is the last continuation byte and must be below size, so a sequence cut
        // off at the buffer's end is refused.
        if (i + extra >= size) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t next = data[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        // minimum refuses overlong forms, e.g. C0 80 decodes to 0, below 0x80; surrogates D800 to
        // DFFF and values above 10FFFF (any F5 lead, or F4 90 onward) are refused too.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace Websocket
