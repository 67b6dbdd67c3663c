#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocols/src/ktfp/connect_config.h"

// The KTFP wire: a 10-byte little-endian header before every block,
//   byte 0      bits 0-3 version (2), bits 4-7 frame type
//   byte 1      frame number
//   bytes 2-5   body length
//   bytes 6-9   timestamp, microseconds
// followed by the body (media header, then payload).
namespace Ktfp {

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::uint8_t kVersion = 2;

// Largest body accepted from the network. A larger length is treated as a
// broken stream: the reassembler would otherwise grow toward 4 GiB on the
// word of the peer.
inline constexpr std::uint32_t kMaxBodySize = 64u * 1024u * 1024u;

enum FrameType : std::int16_t {
    kFrameTypeNone = -1,  // a header without a type (version 1)
    kFrameTypeSkip = 0,
    kFrameTypeIFrame = 1,
    kFrameTypePFrame = 2,
    kFrameTypePing = 3,
};

struct Header {
    std::uint8_t version = 0;
    std::uint8_t frameType = 0;
    std::uint8_t frameNumber = 0;
    std::uint32_t bodyLength = 0;
    std::uint32_t timestampUs = 0;
};

// Reads the header at `data`; empty when fewer than kHeaderSize bytes.
std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t size);

// Appends a header to `out` (for peers and tests that write frames).
void AppendHeader(std::vector<std::uint8_t>& out, const Header& header);

// The message that opens a stream:
// - with a payload: connectId bits 24-31, connectId bits 0-15 (LE), the
//   payload length (u16 LE), the payload;
// - without: the single byte connectId bits 16-23.
// Empty when the payload does not fit its 16-bit length. The payload carries
// the streaming token: callers never log it.
std::vector<std::uint8_t> BuildConnectMessage(const ConnectConfig& config,
                                              const std::vector<std::uint8_t>& payload);

}  // namespace Ktfp
