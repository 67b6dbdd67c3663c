/*
 * Implements the block rules that the stream reassembler calls for each received message.
 * GetHeaderSize checks the first byte and fixes the header at 10 bytes. IsHeaderValid and
 * GetBodySize check that the type's high half is zero, and GetBodySize also caps the announced
 * length. OnDataBlockCompleted decodes a complete block and hands it to the matching sink
 * callback. Every refusal goes through Refuse, which counts it and logs it. The CLIPBOARD_MESSAGE
 * given to the text callback points into the block, so its data is valid only during that call.
 */
#include "clipboard/src/clipboard_stream_reader.h"

#include "logger/logger.h"

namespace {

// Big-endian: bytes 0x12 0x34 give 0x1234.
std::uint16_t ReadU16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

std::uint32_t ReadU32(const std::uint8_t* at) {
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
           (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

}  // namespace

void ClipboardStreamReader::Refuse(const char* what, std::uint64_t value) {
    ++m_BrokenHeaders;
    KLOG_ERROR("clipboard: broken message header ({} {}); the stream cannot be read further", what, value);
}

// Only the first byte is available here. A nonzero byte means a type of 0x01000000 or more, and -1
// refuses the header.
std::int64_t ClipboardStreamReader::GetHeaderSize(std::uint8_t firstByte) {
    if (firstByte != 0) {
        Refuse("first byte", firstByte);
        return -1;
    }
    return static_cast<std::int64_t>(kClipboardHeaderSize);
}

bool ClipboardStreamReader::IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) {
    // The logged value is 0 when fewer than 2 bytes are present, so ReadU16 never reads past them.
    if (headerSize < kClipboardHeaderSize || ReadU16(header) != 0) {
        Refuse("type high half", headerSize < 2 ? 0 : ReadU16(header));
        return false;
    }
    return true;
}

std::int64_t ClipboardStreamReader::GetBodySize(const std::uint8_t* header, std::size_t headerSize) {
    // Same test as IsHeaderValid but without Refuse, so such a header is not counted or logged a
    // second time here.
    if (headerSize < kClipboardHeaderSize || ReadU16(header) != 0) {
        return -1;
    }
    const std::uint32_t length = ReadU32(header + 6);
    // The limit is 0x100000 - 10 = 1048566: a length of 0x000FFFF6 passes and 1048567 is refused.
    if (length > kClipboardMaxTextSize) {
        Refuse("length", length);
        return -1;
    }
    return static_cast<std::int64_t>(length);
}

bool ClipboardStreamReader::OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) {
    // A block shorter than a header dispatches nothing but still returns true, so reading
    // continues.
    if (blockSize < kClipboardHeaderSize) {
        return true;
    }
    CLIPBOARD_MESSAGE message;
    message.type = ReadU16(block + 2);
    message.format = ReadU16(block + 4);
    // The payload length comes from the block size, not from header bytes 6-9.
    message.length = static_cast<std::uint32_t>(blockSize - kClipboardHeaderSize);
    message.data = block + kClipboardHeaderSize;
    // Connect and unknown types fall to default and are dropped. Each sink member may be empty, in
    // which case that type is consumed silently.
    switch (static_cast<ClipboardMessageType>(message.type)) {
        case ClipboardMessageType::Flush:
            if (m_Sink.flush) {
                m_Sink.flush();
            }
            break;
        case ClipboardMessageType::Update:
            if (m_Sink.update) {
                m_Sink.update(message.format);
            }
            break;
        case ClipboardMessageType::Request:
            if (m_Sink.request) {
                m_Sink.request(message.format);
            }
            break;
        case ClipboardMessageType::ReplyText:
            if (m_Sink.text) {
                m_Sink.text(&message);
            }
            break;
        default:
            break;
    }
    return true;
}
