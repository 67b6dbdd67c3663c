/*
 * Parses one KUFP datagram header in place over the buffer it takes, and decrypts the payload in
 * place on request. init must run first: it sets the version, header size, frame type, numbers and
 * the encrypted flag, or an Error. Decrypt relies on the header size and encrypted flag that init
 * set. The two ToString functions produce the text for log lines.
 */
#include "protocols/src/kufp/udp_data_chunk.h"

#include <fmt/format.h>

#include "crypto/crypto_cipher.h"
#include "protocols/src/kufp/kufp_log.h"

namespace {

// Versions 1 and 2 have a 10-byte header, and version 3 adds the flags byte at offset 10. A ping
// packet needs 11 bytes, although only 10 are parsed.
constexpr std::size_t kShortHeader = 10;
constexpr std::size_t kLongHeader = 11;
constexpr std::size_t kMinPingPacket = 11;

std::uint16_t Read16(const std::uint8_t* p) {
    // Little-endian: the bytes 0x34 0x12 read as 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int64_t Microseconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

}  // namespace

UdpDataChunk::UdpDataChunk() : UdpDataChunk(std::chrono::steady_clock::now()) {}

UdpDataChunk::UdpDataChunk(std::chrono::steady_clock::time_point receiveTime)
    : m_ReceiveTime(Microseconds(receiveTime)) {}

UdpDataChunk::~UdpDataChunk() {
    delete[] m_Data;
}

void UdpDataChunk::ReadNumbers() {
    m_FrameId = m_Data[1];
    m_ChunkNumber = Read16(m_Data + 2);
    m_MaxChunkNumber = Read16(m_Data + 4);
    m_Timestamp = Read32(m_Data + 6);
}

int UdpDataChunk::init(std::uint8_t* data, std::size_t size) {
    // The previous buffer is freed, so calling init again on the same chunk releases the old
    // datagram. A null buffer counts as size 0 whatever size says.
    delete[] m_Data;
    m_Data = data;
    m_Size = data == nullptr ? 0 : size;
    m_Error = Error::None;
    m_Encrypted = false;
    m_Decrypted = false;
    if (m_Size == 0) {
        m_Error = Error::ShortDatagram;
        return -1;
    }
    // A first byte of 0x23 gives version 3 and, further on, frame type 2.
    m_Version = m_Data[0] & 0x0F;
    switch (m_Version) {
        case 1:
        case 2:
            m_HeaderSize = kShortHeader;
            break;
        case 3:
            m_HeaderSize = kLongHeader;
            break;
        // A ping packet is forced to frame type 0, is never marked encrypted, and skips the
        // chunk-number checks.
        case 15:
            if (m_Size < kMinPingPacket) {
                KUFP_LOG_LIMITED(KLOG_FATAL, "Invalid ping packet of size {}", m_Size);
                m_Error = Error::ShortPing;
                return -1;
            }
            m_HeaderSize = kShortHeader;
            m_FrameType = 0;
            ReadNumbers();
            return 0;
        default:
            KUFP_LOG_LIMITED(KLOG_ERROR, "chunk wrong version {}, size {}", m_Version, m_Size);
            m_Error = Error::WrongVersion;
            return -1;
    }
    if (m_Size < m_HeaderSize) {
        m_Error = Error::ShortDatagram;
        return -1;
    }
    m_FrameType = m_Version == 1 ? std::int16_t{-1} : static_cast<std::int16_t>(m_Data[0] >> 4);
    ReadNumbers();
    // Reading offset 10 is in range because a version-3 datagram passed the 11-byte header check.
    m_Encrypted = m_Version == 3 && (m_Data[10] & 0x01) != 0;
    // Pings of type 0 or 3 skip the chunk-number checks.
    if (IsPing()) {
        return 0;
    }
    // For example, number 5 with max 3 is refused.
    if (m_MaxChunkNumber < m_ChunkNumber) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "chunk is invalid (number: {}, max: {})", m_ChunkNumber,
                         m_MaxChunkNumber);
        m_Error = Error::NumberAboveMax;
        return -1;
    }
    // kMaxChunksPerFrame is 8 MiB / 1024 = 8192. A max of 8191 (8192 chunks) passes, and 8192 is
    // refused.
    if (m_MaxChunkNumber >= kMaxChunksPerFrame) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "chunk is invalid (number: {}, max: {}): more than {} chunks in a frame",
                         m_ChunkNumber, m_MaxChunkNumber, kMaxChunksPerFrame);
        m_Error = Error::TooManyChunks;
        return -1;
    }
    return 0;
}

bool UdpDataChunk::Decrypt(CryptoCipher& cipher) {
    // Reconstruct calls Decrypt again on chunks that were already decrypted on arrival;
    // m_Decrypted makes that second call return true without touching the data.
    if (!m_Encrypted || m_Decrypted) {
        return true;
    }
    const std::size_t nonceLength = cipher.GetRxNonceLength();
    const std::size_t tagLength = cipher.GetRxTagLength();
    // This check comes first so that the unsigned subtraction below cannot wrap.
    if (m_Size < m_HeaderSize + nonceLength + tagLength) {
        return false;
    }
    // The layout is header, ciphertext, nonce, tag. With an 11-byte header, 12-byte nonce and
    // 16-byte tag, a 1211-byte datagram has 1172 bytes of ciphertext at 11, the nonce at 1183 and
    // the tag at 1195.
    const std::size_t length = m_Size - m_HeaderSize - nonceLength - tagLength;
    std::uint8_t* ciphertext = m_Data + m_HeaderSize;
    if (!cipher.Decrypt(ciphertext, static_cast<std::uint32_t>(length), ciphertext + length,
                        ciphertext + length + nonceLength)) {
        return false;
    }
    // Shrinking the size (1211 to 1183 in the example) makes payload readers stop before the
    // nonce.
    m_Size -= nonceLength + tagLength;
    m_Decrypted = true;
    return true;
}

const char* UdpDataChunk::ToString(Error error) {
    switch (error) {
        case Error::None:
            return "none";
        case Error::ShortDatagram:
            return "datagram shorter than its header";
        case Error::ShortPing:
            return "ping packet shorter than 11 bytes";
        case Error::WrongVersion:
            return "unknown header version";
        case Error::NumberAboveMax:
            return "chunk number above the last chunk number";
        case Error::TooManyChunks:
            return "too many chunks in the frame";
    }
    return "unknown";
}

std::string UdpDataChunk::ToString() const {
    const char* type = "UNKNOWN";
    // Frame types 3 and -1 both print as UNKNOWN.
    switch (m_FrameType) {
        case 0:
            type = "PING";
            break;
        case 1:
            type = "I-frame";
            break;
        case 2:
            type = "P-frame";
            break;
        default:
            break;
    }
    return fmt::format("chunk of {} {} ({}/{})", type, m_FrameId, m_ChunkNumber, m_MaxChunkNumber);
}
