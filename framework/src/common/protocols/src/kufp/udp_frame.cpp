/*
 * Collects the chunks of one frame in slots indexed by chunk number and counts the slots still
 * empty. Once none remain, Reconstruct checks or decrypts every chunk, lets parse_frame_header
 * find where the payload starts in chunk 0, and records each chunk's payload offset and the total
 * payload size. write, GetData and GetDataSize read through those offsets, so they yield nothing
 * before a successful Reconstruct.
 */
#include "protocols/src/kufp/udp_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "crypto/crypto_cipher.h"
#include "logger/logger.h"

// A maxChunkNumber of 4 gives 5 slots and 5 remaining. The slot count uses size_t, so 0xFFFF gives
// 65536 slots while the 16-bit remaining count wraps to 0.
UdpFrame::UdpFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber, std::int16_t frameType)
    : m_FrameId(frameId),
      m_MaxChunkNumber(maxChunkNumber),
      m_IsIFrame(frameType == 1),
      m_NoType(frameType == -1),
      m_CreationTime(std::chrono::steady_clock::now()),
      m_Remaining(static_cast<std::uint16_t>(maxChunkNumber + 1)),
      m_Chunks(std::size_t{maxChunkNumber} + 1) {}

UdpFrame::~UdpFrame() = default;

int UdpFrame::insert(std::unique_ptr<UdpDataChunk>& chunk) {
    // On a complete frame, the chunk is left with the caller and 0 is returned.
    if (IsComplete()) {
        return 0;
    }
    // Mismatches come from the network: the receiver counts them and logs
    // them at a limited rate, so nothing is logged here.
    if (chunk->GetFrameId() != m_FrameId || chunk->GetMaxChunkNumber() != m_MaxChunkNumber ||
        chunk->GetChunkNumber() >= m_Chunks.size()) {
        return -1;
    }
    auto& slot = m_Chunks[chunk->GetChunkNumber()];
    // The first copy of a chunk number is kept, and a later duplicate stays with the caller.
    if (slot) {
        return 0;
    }
    // The frame carries the timestamp of whichever chunk filled a slot last.
    m_Timestamp = chunk->GetTimestamp();
    slot = std::move(chunk);
    --m_Remaining;
    return 0;
}

bool UdpFrame::Reconstruct(const std::shared_ptr<CryptoCipher>& cipher) {
    UdpFrameTimingStats* timing = GetTimingStats();
    if (timing != nullptr) {
        // The start time is stamped even when the frame turns out incomplete.
        timing->reconstructStart = std::chrono::steady_clock::now();
    }
    if (!IsComplete()) {
        return false;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < m_Chunks.size(); ++i) {
        UdpDataChunk& chunk = *m_Chunks[i];
        if (cipher) {
            // Anyone on the path can send plaintext chunks: an encrypted
            // channel takes none.
            if (!chunk.IsEncrypted() || !chunk.Decrypt(*cipher)) {
                return false;
            }
        } else if (chunk.IsEncrypted() && !chunk.IsDecrypted()) {
            return false;
        }
        const std::size_t header = chunk.GetHeaderSize();
        const std::size_t available = chunk.GetSize() - header;
        std::size_t offset = header;
        if (i == 0) {
            const std::int64_t media = parse_frame_header(chunk.GetData() + header, available, true);
            // The media header must fit in chunk 0's payload. For example, with 1000 bytes
            // available, a 40-byte header sets the offset to header + 40.
            if (media < 0 || static_cast<std::uint64_t>(media) > available) {
                return false;
            }
            offset += static_cast<std::size_t>(media);
        } else if (NeedsHeaderContinuation()) {
            // The result is not used here, and the chunk's offset stays right after its KUFP
            // header.
            parse_frame_header(chunk.GetData() + header, available, false);
        }
        // Header sizes are at least 10, so an offset of 0 can mean "not reconstructed" to write
        // and GetDataSize.
        chunk.SetPayloadOffset(offset);
        total += chunk.GetSize() - offset;
    }
    m_PayloadSize = total;
    if (timing != nullptr) {
        timing->reconstructEnd = std::chrono::steady_clock::now();
    }
    return true;
}

std::int64_t UdpFrame::write(std::uint8_t* out, std::size_t capacity) const {
    if (out == nullptr) {
        KLOG_ERROR("write: out is nullptr");
        return -1;
    }
    if (capacity == 0) {
        KLOG_ERROR("write: trying to write in empty buffer");
        return -1;
    }
    // A short buffer is logged and then filled with a prefix of the payload.
    if (capacity < m_PayloadSize) {
        KLOG_ERROR("write: data might get troncated, not enought space in buffer");
    }
    std::size_t written = 0;
    for (const auto& chunk : m_Chunks) {
        if (!chunk || chunk->GetPayloadOffset() == 0) {
            break;  // not reconstructed
        }
        const std::size_t size = chunk->GetSize() - chunk->GetPayloadOffset();
        // For example, payloads of 1000 and 500 bytes with capacity 1200 copy 1000 and then 200,
        // and 1200 is returned.
        const std::size_t count = std::min(size, capacity - written);
        if (count != 0) {
            std::memcpy(out + written, chunk->GetData() + chunk->GetPayloadOffset(), count);
        }
        written += count;
        if (written == capacity) {
            break;
        }
    }
    return static_cast<std::int64_t>(written);
}

const std::uint8_t* UdpFrame::GetData() const {
    // The slot vector always has at least one element, so front() is valid even before chunk 0
    // arrives.
    const UdpDataChunk* first = m_Chunks.front().get();
    return first != nullptr ? first->GetData() + first->GetPayloadOffset() : nullptr;
}

std::size_t UdpFrame::GetDataSize() const {
    const UdpDataChunk* first = m_Chunks.front().get();
    return first != nullptr && first->GetPayloadOffset() != 0 ? first->GetSize() - first->GetPayloadOffset()
                                                              : 0;
}

std::string UdpFrame::toString() const {
    if (m_MaxChunkNumber == 0xFFFF) {
        return fmt::format("fid: {} (unknown pkt)", m_FrameId);
    }
    // For example, max 4 with 2 chunks remaining prints "[3/5]".
    const unsigned count = unsigned{m_MaxChunkNumber} + 1;
    return fmt::format("fid: {} [{}/{}]", m_FrameId, count - m_Remaining, count);
}
