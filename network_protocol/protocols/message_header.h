// Values shared by every flatbuffers message of the QUIC channels: the header
// that records carry, the identifiers the parser reports and the result codes
// of the readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestro::Protocols {

namespace Commons {

// First member of every message record. Encoders ignore it (the root table's
// values are generated at encoding time); readers fill it from the root table.
struct MessageHeader {
    uint8_t version = 0;
    int64_t sequence = 0;
    int64_t timestamp = 0;
};

}  // namespace Commons

// Identifier of a received body. The client's message of each protocol has the
// even number, the streamer's the odd number that follows.
enum MessageId : int {
    kChannelType = 1,
    kInputsClient = 2,
    kInputsServer = 3,
    kCursorClient = 4,
    kCursorServer = 5,
    kControllerClient = 6,
    kControllerServer = 7,
    kClipboardClient = 8,
    kClipboardServer = 9,
    kMicroClient = 10,
    kMicroServer = 11,
};

// Negative results of ParseMessage, Deserialize and the readers; a positive
// result is the number of bytes the message occupied (4 + N).
inline constexpr int kResultIncomplete = -1;        // fewer than 4 or than 4 + N bytes held
inline constexpr int kResultInvalid = -2;           // verification failed or a needed table is absent
inline constexpr int kResultUnknownInnerType = -3;  // an inner union member the reader does not know
inline constexpr int kResultNotHandled = -4;  // body type absent/unknown, or receiver lacks the interface

// Width of the little-endian size prefix in front of every flatbuffer.
inline constexpr size_t kSizePrefixBytes = 4;

// Largest flatbuffer (N, the prefix excluded) a receiver accepts. Cursor images
// and clipboard texts are the large ones; anything bigger cannot come from a
// sane peer, and refusing it before buffering bounds what a stream can make us
// allocate.
inline constexpr uint64_t kMaxMessageSize = 64ull * 1024 * 1024;

}  // namespace Kestro::Protocols
