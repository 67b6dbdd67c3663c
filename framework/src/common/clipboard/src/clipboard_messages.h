#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/base_message.h"

// Clipboard messages, both directions: a 10-byte big-endian header
//   bytes 0-3  type (bytes 0 and 1 always 0)
//   bytes 4-5  clipboard format (Update, Request), else 0
//   bytes 6-9  payload length (ReplyText), else 0
// then the payload: the text bytes, unchanged, without terminator.
enum class ClipboardMessageType : std::uint16_t {
    Connect = 0,
    Flush = 1,
    Update = 2,
    Request = 3,
    ReplyText = 4,
};

inline constexpr std::size_t kClipboardHeaderSize = 10;
// The largest message either side sends: 1 MiB, header included.
inline constexpr std::size_t kClipboardMaxMessageSize = 0x100000;
// The longest text: a longer one is cut before it is sent, and a received
// message announcing more ends the connection.
inline constexpr std::size_t kClipboardMaxTextSize = kClipboardMaxMessageSize - kClipboardHeaderSize;

// A received message as the text callback sees it, valid during the call.
struct CLIPBOARD_MESSAGE {
    std::uint16_t type = 0;
    std::uint16_t format = 0;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;  // `length` text bytes
};

// Writes a header at `out` (10 bytes).
void WriteClipboardHeader(std::uint8_t* out, ClipboardMessageType type, std::uint16_t format, std::uint32_t length);

// A message without payload (Connect, Flush, Update, Request). Built on any
// thread, written on the channel's engine thread.
class ClipboardHeaderMessage : public BaseMessage {
  public:
    ClipboardHeaderMessage(ClipboardMessageType type, std::uint16_t format) : m_Type(type), m_Format(format) {}
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;

  private:
    ClipboardMessageType m_Type;
    std::uint16_t m_Format;
};

class ConnectClipboardMessage : public ClipboardHeaderMessage {
  public:
    ConnectClipboardMessage() : ClipboardHeaderMessage(ClipboardMessageType::Connect, 0) {}
};

class FlushClipboardMessage : public ClipboardHeaderMessage {
  public:
    FlushClipboardMessage() : ClipboardHeaderMessage(ClipboardMessageType::Flush, 0) {}
};

class UpdateClipboardMessage : public ClipboardHeaderMessage {
  public:
    explicit UpdateClipboardMessage(std::uint16_t format) : ClipboardHeaderMessage(ClipboardMessageType::Update, format) {}
};

class RequestClipboardMessage : public ClipboardHeaderMessage {
  public:
    explicit RequestClipboardMessage(std::uint16_t format)
        : ClipboardHeaderMessage(ClipboardMessageType::Request, format) {}
};

// The text, cut to kClipboardMaxTextSize bytes.
class ReplyTextClipboardMessage : public BaseMessage {
  public:
    explicit ReplyTextClipboardMessage(std::string text);
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;
    std::size_t GetTextSize() const { return m_Text.size(); }

  private:
    std::string m_Text;
};
