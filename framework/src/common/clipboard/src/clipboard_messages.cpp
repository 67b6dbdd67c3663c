/*
 * Serializes clipboard messages into a caller's buffer at a given offset. The ten-byte header
 * holds two zero bytes, then the type, the format and the payload length, all high byte first. A
 * text reply appends its text. Each write returns the bytes written, or 0 when the buffer is null
 * or too small from the offset.
 */
#include "clipboard/src/clipboard_messages.h"

#include <cstring>

// A type of value 3, format 13 and length 5 give 00 00 00 03 00 0D 00 00 00 05.
void WriteClipboardHeader(std::uint8_t* out, ClipboardMessageType type, std::uint16_t format, std::uint32_t length) {
    const auto t = static_cast<std::uint16_t>(type);
    out[0] = 0;
    out[1] = 0;
    out[2] = static_cast<std::uint8_t>(t >> 8);
    out[3] = static_cast<std::uint8_t>(t);
    out[4] = static_cast<std::uint8_t>(format >> 8);
    out[5] = static_cast<std::uint8_t>(format);
    out[6] = static_cast<std::uint8_t>(length >> 24);
    out[7] = static_cast<std::uint8_t>(length >> 16);
    out[8] = static_cast<std::uint8_t>(length >> 8);
    out[9] = static_cast<std::uint8_t>(length);
}

std::int64_t ClipboardHeaderMessage::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    // offset > capacity is checked first, so capacity - offset cannot wrap around.
    if (buffer == nullptr || offset > capacity || capacity - offset < kClipboardHeaderSize) {
        return 0;
    }
    // Header-only messages carry length 0 and write exactly kClipboardHeaderSize bytes.
    WriteClipboardHeader(buffer + offset, m_Type, m_Format, 0);
    return static_cast<std::int64_t>(kClipboardHeaderSize);
}

ReplyTextClipboardMessage::ReplyTextClipboardMessage(std::string text) : m_Text(std::move(text)) {
    if (m_Text.size() > kClipboardMaxTextSize) {
        m_Text.resize(kClipboardMaxTextSize);
    }
}

std::int64_t ReplyTextClipboardMessage::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    const std::size_t size = kClipboardHeaderSize + m_Text.size();
    if (buffer == nullptr || offset > capacity || capacity - offset < size) {
        return 0;
    }
    // Format is 0 for text, and the length field is the size of the text, which the constructor
    // may have cut.
    WriteClipboardHeader(buffer + offset, ClipboardMessageType::ReplyText, 0, static_cast<std::uint32_t>(m_Text.size()));
    // Empty text writes only the header.
    if (!m_Text.empty()) {
        std::memcpy(buffer + offset + kClipboardHeaderSize, m_Text.data(), m_Text.size());
    }
    return static_cast<std::int64_t>(size);
}
