// The byte format between the viewer and its browser helper on their
// socketpair. Every frame is: u32 payload length (little-endian, at most
// kMaxFramePayload), u8 kind, payload.
//
// Kind 1, a process message: text name; u8 main-frame flag (0 or 1); text
// origin; the argument list as a list value. Kind 2 carries the helper
// link's own control records (their payload is a process message too, whose
// name is the record's name), so a record can never be taken for a page
// message. Text: u32 length, UTF-8 bytes. A value: its type byte (the
// CefValueType number), then: null and invalid nothing; bool one byte 0/1;
// int i32; double 8 bytes IEEE 754; text and binary as text; list u32 count
// and the values; dictionary u32 count and (text key, value) pairs. Lists and
// dictionaries nest at most kMaxNesting deep. All numbers little-endian.
//
// Pure functions and a stream decoder used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/browser/cef_values.h"

namespace KestroPlatform {

inline constexpr uint32_t kMaxFramePayload = 16u * 1024u * 1024u;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr int kMaxNesting = 16;

enum class FrameKind : uint8_t { ProcessMessage = 1, Control = 2 };

// Why bytes were refused.
enum class WireError : uint8_t {
    None = 0,
    FrameTooLong,
    UnknownFrameKind,
    Truncated,      // a value runs past the end of its frame
    TrailingBytes,  // a frame holds more than its message
    BadType,
    BadBool,
    TooDeep,
    BadUtf8,
};

std::string_view WireErrorName(WireError error);

struct Frame {
    FrameKind kind = FrameKind::ProcessMessage;
    std::vector<uint8_t> payload;
};

// A whole frame for a message; empty when the message cannot be written
// (too deep or too long), which the caller treats as a failed send.
std::vector<uint8_t> EncodeMessageFrame(const CefProcessMessage& message, FrameKind kind = FrameKind::ProcessMessage);

// The message of a frame's payload, or the reason it was refused.
struct DecodedMessage {
    CefRefPtr<CefProcessMessage> message;
    WireError error = WireError::None;
};
DecodedMessage DecodeMessagePayload(std::span<const uint8_t> payload);

// Cuts a byte stream into frames; the caller takes every whole frame after
// each Feed, so what it holds stays below one frame. Once it refuses something the stream
// cannot be trusted any more (the next frame boundary is unknown): it stays
// failed and keeps the first error.
class FrameDecoder {
  public:
    // Appends bytes; false once the stream has failed.
    bool Feed(std::span<const uint8_t> bytes);
    // The next whole frame, if any.
    std::optional<Frame> Next();
    WireError Error() const { return error; }
    // Bytes held that do not yet form a whole frame.
    std::size_t Pending() const { return buffer.size() - offset; }

  private:
    std::vector<uint8_t> buffer;
    std::size_t offset = 0;
    WireError error = WireError::None;
};

}  // namespace KestroPlatform
