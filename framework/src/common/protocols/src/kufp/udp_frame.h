#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/src/ktfp/network_frame.h"
#include "protocols/src/kufp/udp_data_chunk.h"

class CryptoCipher;

// Reconstruction times of one frame, written by UdpFrame::Reconstruct into
// the record its media class offers.
struct UdpFrameTimingStats {
    std::chrono::steady_clock::time_point reconstructStart{};
    std::chrono::steady_clock::time_point reconstructEnd{};
};

// The chunks of one KUFP frame, one slot per chunk number. Once every slot is
// filled, Reconstruct decrypts the chunks (when the channel has not done it on
// arrival), lets the media frame class parse its header, and the payload can
// be read with write or chunk by chunk.
//
// The video, audio and cursor frames derive from this class and from their
// media frame class. Filled on the channel's engine thread, then owned by
// whoever the frame is handed to.
class UdpFrame : public virtual NetworkFrame {
  public:
    // The UDP part of a frame's statistics record: steady-clock ns around
    // the frame's decryption, 0 when it was not encrypted.
    struct Stats {
        int64_t decryptStart = 0;
        int64_t decryptEnd = 0;
    };

    UdpFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber, std::int16_t frameType);
    ~UdpFrame() override;

    UdpFrame(const UdpFrame&) = delete;
    UdpFrame& operator=(const UdpFrame&) = delete;

    // Stores `chunk` in its slot and takes it (0); a chunk that repeats one
    // already stored, or arrives for a complete frame, is left with the caller
    // (0). -1 when the chunk does not fit this frame (other id, other chunk
    // count, number out of range); the chunk stays with the caller.
    int insert(std::unique_ptr<UdpDataChunk>& chunk);

    // Decrypts and parses a complete frame. With a cipher, every chunk must be
    // encrypted (plaintext chunks on an encrypted channel are refused);
    // without one, an encrypted chunk cannot be read. False on any failure.
    bool Reconstruct(const std::shared_ptr<CryptoCipher>& cipher);

    // Copies the payload of every chunk in order, at most `capacity` bytes.
    std::int64_t write(std::uint8_t* out, std::size_t capacity) const override;
    // Chunk 0's payload (after Reconstruct).
    const std::uint8_t* GetData() const override;
    std::size_t GetDataSize() const override;
    std::size_t GetPayloadSize() const override { return m_PayloadSize; }
    bool IsKeyFrame() const override { return m_IsIFrame; }
    std::uint8_t GetFrameNumber() const override { return m_FrameId; }
    // "fid: <id> [<received>/<count>]", or "fid: <id> (unknown pkt)".
    std::string toString() const override;

    // The record Reconstruct writes its times into, or null.
    virtual UdpFrameTimingStats* GetTimingStats() = 0;
    // A text describing the media frame.
    virtual std::string Describe() const = 0;

    bool IsComplete() const { return m_Remaining == 0; }
    bool IsIFrame() const { return m_IsIFrame; }
    bool HasNoFrameType() const { return m_NoType; }
    std::uint16_t GetMaxChunkNumber() const { return m_MaxChunkNumber; }
    std::uint16_t GetChunkCount() const { return static_cast<std::uint16_t>(m_MaxChunkNumber + 1); }
    std::uint16_t GetRemainingChunks() const { return m_Remaining; }
    std::uint32_t GetTimestamp() const { return m_Timestamp; }
    std::chrono::steady_clock::time_point GetCreationTime() const { return m_CreationTime; }
    // The receiver stamps frames with its own clock.
    void SetCreationTime(std::chrono::steady_clock::time_point time) { m_CreationTime = time; }
    // The stored chunk of a slot, or null.
    const UdpDataChunk* GetChunk(std::size_t index) const {
        return index < m_Chunks.size() ? m_Chunks[index].get() : nullptr;
    }

  private:
    std::uint8_t m_FrameId;
    std::uint16_t m_MaxChunkNumber;
    bool m_IsIFrame;
    bool m_NoType;
    std::chrono::steady_clock::time_point m_CreationTime;
    std::uint16_t m_Remaining;
    std::size_t m_PayloadSize = 0;
    std::vector<std::unique_ptr<UdpDataChunk>> m_Chunks;
    std::uint32_t m_Timestamp = 0;
};
