/*
 * Encodes and decodes the KTFP block header and builds the stream's connect message. All
 * multi-byte fields are little-endian, written and read one byte at a time so the host byte order
 * does not matter.
 */
#include "protocols/src/ktfp/ktfp_wire.h"

#include "logger/logger.h"

namespace Ktfp {

namespace {

// Example: bytes 0x01 0x02 0x00 0x00 give 0x0201, which is 513.
std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace

// A null pointer or fewer than 10 bytes gives nullopt. The version is not checked here; callers
// compare it with kVersion.
std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kHeaderSize) {
        return std::nullopt;
    }
    Header header;
    header.version = data[0] & 0x0F;
    // Example: a first byte of 0x32 gives version 2 and frame type 3.
    header.frameType = data[0] >> 4;
    header.frameNumber = data[1];
    header.bodyLength = ReadLe32(data + 2);
    header.timestampUs = ReadLe32(data + 6);
    return header;
}

void AppendHeader(std::vector<std::uint8_t>& out, const Header& header) {
    // The version is masked to four bits. Type bits shifted above bit 7 are dropped by the cast.
    out.push_back(static_cast<std::uint8_t>((header.frameType << 4) | (header.version & 0x0F)));
    out.push_back(header.frameNumber);
    AppendLe32(out, header.bodyLength);
    AppendLe32(out, header.timestampUs);
}

// Example: with connectId 0xAABBCCDD and a 300-byte payload, the bytes are AA, DD, CC, 0x2C, 0x01,
// then the payload. With no payload the message is the single byte BB.
std::vector<std::uint8_t> BuildConnectMessage(const ConnectConfig& config,
                                              const std::vector<std::uint8_t>& payload) {
    if (payload.empty()) {
        return {static_cast<std::uint8_t>(config.connectId >> 16)};
    }
    // The length has two bytes, so 65,535 is the largest payload.
    if (payload.size() > 0xFFFF) {
        KLOG_ERROR("ktfp: connect payload of {} bytes does not fit its length field", payload.size());
        return {};
    }
    std::vector<std::uint8_t> message;
    message.reserve(5 + payload.size());
    message.push_back(static_cast<std::uint8_t>(config.connectId >> 24));
    message.push_back(static_cast<std::uint8_t>(config.connectId));
    message.push_back(static_cast<std::uint8_t>(config.connectId >> 8));
    message.push_back(static_cast<std::uint8_t>(payload.size()));
    message.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

}  // namespace Ktfp
