#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/src/ktfp/network_frame.h"

// A frame received over KTFP: the whole block (KTFP header and body) with the
// fields of its header. The media header length is asked of the media frame
// class through parse_frame_header.
//
// Filled on the channel's engine thread, then handed to its owner.
class TcpFrame : public virtual NetworkFrame {
  public:
    TcpFrame() = default;
    ~TcpFrame() override = default;

    // Takes a copy of one block. Only version-2 headers are accepted, the
    // same rule the stream reassembler applies, so every frame has a type.
    // Returns the block size, or -1 (short block, other version, or a media
    // header its class refuses).
    std::int64_t insert(const std::uint8_t* data, std::size_t size);
    // The same with the receive time given by the caller.
    std::int64_t insert(const std::uint8_t* data, std::size_t size,
                        std::chrono::steady_clock::time_point now);

    std::int64_t write(std::uint8_t* out, std::size_t capacity) const override;
    const std::uint8_t* GetData() const override { return m_Data.data() + m_HeaderSize; }
    std::size_t GetDataSize() const override { return m_Data.size() - m_HeaderSize; }
    std::size_t GetPayloadSize() const override { return m_Data.size() - m_HeaderSize; }
    bool IsKeyFrame() const override { return m_FrameType == 1; }
    std::uint8_t GetFrameNumber() const override { return m_FrameNumber; }
    // "#<number> @<timestamp> (<block size>)".
    std::string toString() const override;

    bool IsIFrame() const { return m_FrameType == 1; }
    bool HasNoFrameType() const { return m_FrameType == -1; }
    bool HasFrameTypeZero() const { return m_FrameType == 0; }
    std::int16_t GetFrameType() const { return m_FrameType; }
    // Capture time stamped by the streamer, microseconds.
    std::uint32_t GetCaptureTimestamp() const { return m_Timestamp; }
    // Steady-clock receive time, microseconds since the clock's epoch.
    std::int64_t GetReceiveTime() const;
    // KTFP header plus media header.
    std::size_t GetHeaderSize() const { return m_HeaderSize; }
    const std::vector<std::uint8_t>& GetBlock() const { return m_Data; }

  private:
    std::vector<std::uint8_t> m_Data;
    std::size_t m_HeaderSize = 0;
    std::int16_t m_FrameType = -1;
    std::uint8_t m_FrameNumber = 0;
    std::uint32_t m_Timestamp = 0;
    std::chrono::steady_clock::time_point m_ReceiveTime{};
};
