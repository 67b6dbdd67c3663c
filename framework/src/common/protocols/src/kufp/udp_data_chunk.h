#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class CryptoCipher;

// One received KUFP datagram, parsed. Header (little-endian):
//   0  low nibble: version (1, 2, 3, or 15 for a ping packet);
//      high nibble: frame type (versions 2 and 3)
//   1  frame id (wraps at 256)
//   2  chunk number, 16 bits
//   4  last chunk number of the frame, 16 bits (the frame has max + 1 chunks)
//   6  timestamp, 32-bit microseconds
//   10 version 3 only: flags, bit 0 = payload encrypted
// then the payload. An encrypted payload ends with the cipher's nonce and tag.
//
// The chunk owns the datagram buffer (allocated with new[]) from init on.
// Built and parsed on the channel's engine thread, then owned by its frame.
class UdpDataChunk {
  public:
    // Size of the receive buffer of one datagram.
    static constexpr std::size_t kDatagramBufferSize = 2048;
    // Largest media frame accepted from the network, far above any frame the
    // streamer sends (a 1080p key frame is well under 2 MB).
    static constexpr std::size_t kMaxFrameSize = 8u * 1024u * 1024u;
    // Smallest chunk payload a streamer cuts frames into (its datagrams are
    // about 1200 bytes).
    static constexpr std::size_t kMinChunkPayload = 1024;
    // Chunks per frame accepted from the network: a largest frame in the
    // smallest chunks. Bounds the slot table a single datagram can make a
    // frame allocate, and keeps the slot count from wrapping.
    static constexpr std::uint16_t kMaxChunksPerFrame =
        static_cast<std::uint16_t>(kMaxFrameSize / kMinChunkPayload);
    static_assert(kMaxFrameSize / kMinChunkPayload < 0xFFFF, "slot count must fit 16 bits");

    // Why init refused a datagram.
    enum class Error {
        None,
        ShortDatagram,   // fewer bytes than the header of its version
        ShortPing,       // version-15 ping packet under 11 bytes
        WrongVersion,    // version other than 1, 2, 3, 15
        NumberAboveMax,  // chunk number above the last chunk number
        TooManyChunks,   // last chunk number at or above kMaxChunksPerFrame
    };

    UdpDataChunk();
    // `receiveTime` stamps the chunk (tests and benchmarks pass their clock).
    explicit UdpDataChunk(std::chrono::steady_clock::time_point receiveTime);
    ~UdpDataChunk();

    UdpDataChunk(const UdpDataChunk&) = delete;
    UdpDataChunk& operator=(const UdpDataChunk&) = delete;

    // Takes `data` (new[]-allocated, may be null with size 0) in any case and
    // parses the header. 0, or -1 with GetError() saying why.
    int init(std::uint8_t* data, std::size_t size);

    // Decrypts the payload in place and drops the nonce and tag from the size.
    // True for a chunk that is not encrypted or was decrypted before; false
    // when the datagram is too short to hold nonce and tag, or the cipher
    // refuses it (wrong tag, replayed nonce).
    bool Decrypt(CryptoCipher& cipher);

    Error GetError() const { return m_Error; }
    static const char* ToString(Error error);

    std::int16_t GetFrameType() const { return m_FrameType; }
    std::uint8_t GetFrameId() const { return m_FrameId; }
    std::uint16_t GetChunkNumber() const { return m_ChunkNumber; }
    std::uint16_t GetMaxChunkNumber() const { return m_MaxChunkNumber; }
    std::uint32_t GetTimestamp() const { return m_Timestamp; }
    std::uint8_t GetVersion() const { return m_Version; }
    std::size_t GetSize() const { return m_Size; }
    std::uint8_t* GetData() const { return m_Data; }
    std::size_t GetHeaderSize() const { return m_HeaderSize; }
    std::size_t GetPayloadOffset() const { return m_PayloadOffset; }
    void SetPayloadOffset(std::size_t offset) { m_PayloadOffset = offset; }
    bool IsEncrypted() const { return m_Encrypted; }
    bool IsDecrypted() const { return m_Decrypted; }
    // Steady-clock receive time, microseconds since the clock's epoch.
    std::int64_t GetReceiveTime() const { return m_ReceiveTime; }

    // Frame type 0 or 3.
    bool IsPing() const { return m_FrameType == 0 || m_FrameType == 3; }
    // A version-15 ping packet.
    bool IsPingPacket() const { return m_Version == 15; }
    bool IsPingOrValid() const { return IsPing() || m_ChunkNumber <= m_MaxChunkNumber; }
    // "chunk of <type> <id> (<number>/<max>)".
    std::string ToString() const;

  private:
    void ReadNumbers();

    std::size_t m_PayloadOffset = 0;
    std::uint8_t* m_Data = nullptr;
    std::size_t m_Size = 0;
    std::int64_t m_ReceiveTime;
    std::size_t m_HeaderSize = 0;
    std::int16_t m_FrameType = -1;
    std::uint8_t m_FrameId = 0;
    std::uint16_t m_ChunkNumber = 0;
    std::uint16_t m_MaxChunkNumber = 0;
    std::uint32_t m_Timestamp = 0;
    bool m_Encrypted = false;
    bool m_Decrypted = false;
    std::uint8_t m_Version = 0;
    Error m_Error = Error::None;
};
