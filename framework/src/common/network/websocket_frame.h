#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The RFC 6455 frame codec shared by both ends of the WebSocket channel:
// header decoding with the checks every frame must pass, frame encoding into
// a caller's buffer, masking, and the close status codes a violation earns.
//
// Pure functions; any thread.
namespace Websocket {

enum Opcode : std::uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
};

// Close status codes.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// Largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;
// Largest frame header: 2 bytes, 8 of length, 4 of masking key.
inline constexpr std::size_t kMaxHeaderSize = 14;

// Which end decodes: a server receives masked frames only, a client unmasked
// frames only.
enum class Role { Server, Client };

// One decoded or partly decoded frame, as the Part of the protocol that the
// owners see: opcode, flags, key and announced length; the payload is filled
// by the channel.
struct WebsocketFrame {
    std::uint8_t opcode = 0;
    std::uint8_t fin = 0;
    std::uint8_t masked = 0;
    std::array<std::uint8_t, 4> maskingKey{};
    std::uint64_t length = 0;
    std::string payload;
    std::uint8_t messageOpcode = 0;
};

// Result codes of DecodeHeader.
enum DecodeResult : int {
    kDecodeOk = 0,
    kReservedBits = -1,
    kReservedOpcode = -2,
    kControlTooLong = -4,
    kNonMinimalLength = -5,
    kControlFragmented = -6,
    kNeedMore = -7,
    kWrongMasking = -8,
    kTooBig = -9,
};

// The close status a decode failure earns (1009 for kTooBig, 1002 otherwise).
std::uint16_t CloseCodeFor(int result);
// Readable name of a decode result for log lines.
const char* DecodeResultName(int result);

// Decodes the header at `data` (`size` bytes available). On kDecodeOk,
// `frame` holds opcode, fin, masked, key and length, and `headerSize` the
// number of header bytes; the payload is not touched. kNeedMore when the
// header is not complete yet; a negative code when the header breaks the
// protocol: reserved bits, reserved opcode, a fragmented or over-long control
// frame, a length not in its shortest form (or with the top bit set), a
// masking that does not fit `role`, or a payload above `maxPayload`.
int DecodeHeader(const std::uint8_t* data, std::size_t size, Role role, std::uint64_t maxPayload,
                 WebsocketFrame& frame, std::size_t& headerSize);

// XORs `size` bytes of `data` in place with `key`, starting at key byte
// `keyOffset` (mod 4). A word at a time.
void ApplyMask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& key,
               std::size_t keyOffset = 0);

// Size of the whole frame for a payload of `length` bytes.
std::size_t EncodedSize(std::size_t length, bool masked);

// Encodes one final frame (FIN set, reserved bits clear) into `out` of
// `capacity` bytes: header, key when `mask` is given, payload masked with it.
// Returns the frame's size, or 0 when it does not fit.
std::size_t EncodeFrame(std::uint8_t* out, std::size_t capacity, std::uint8_t opcode, const std::uint8_t* data,
                        std::size_t length, const std::array<std::uint8_t, 4>* mask);

// Whether `size` bytes form valid UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool IsValidUtf8(const std::uint8_t* data, std::size_t size);

}  // namespace Websocket
