#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cursor/src/cursor_shape.h"
#include "protocols/src/ktfp/tcp_frame.h"
#include "protocols/src/kufp/udp_frame.h"
#include "protocols/src/kufp/udp_packet_receiver.h"

// The cursor header at the start of a cursor frame's body, and the fields it
// holds. Little-endian; the low four bits of byte 0 give the version.
//
// Version 3 (32 bytes): bits 8 visible, 9 fullscreen, 10-25 header value of
// the 32-bit word at byte 0; payload size at byte 4; shape info at 8-31.
// Version 4 (36 bytes): byte 1 screen index; bits 16 visible, 17 fullscreen,
// 18-33 header value of the 64-bit word at byte 0; payload size at byte 8;
// shape info at 12-35.
//
// Parsed on the cursor channel's engine thread.
class CursorFrame : public virtual NetworkFrame {
  public:
    static constexpr std::size_t kV3HeaderSize = 32;
    static constexpr std::size_t kV4HeaderSize = 36;
    static constexpr std::uint8_t kNoScreenIndex = 255;

    ~CursorFrame() override = default;

    // The header size (32 or 36), or -1 for an unknown version or data
    // shorter than its version's header. `first` is not read.
    std::int64_t parse_frame_header(const std::uint8_t* data, std::size_t size, bool first) override;
    // Chunks after the first are pure payload.
    bool NeedsHeaderContinuation() const override { return false; }

    // " version: 4 isVisible: 1 isFullscreen: 0 s:123".
    std::string ToString() const;

    // A record with the header fields and a copy of the payload: at most the
    // size the header states, and never more than the frame holds.
    CursorFrameRecord ToRecord() const;

    std::uint8_t GetVersion() const { return m_Version; }
    bool IsVisible() const { return m_IsVisible; }
    bool IsFullscreen() const { return m_IsFullscreen; }
    std::uint16_t GetHeaderValue() const { return m_HeaderValue; }
    std::uint64_t GetHeaderPayloadSize() const { return m_PayloadSize; }
    std::uint8_t GetScreenIndex() const { return m_ScreenIndex; }
    const cursor_dxgi_pointer_shape_info_t& GetShapeInfo() const { return m_ShapeInfo; }

  protected:
    CursorFrame() = default;

  private:
    std::uint8_t m_Version = 0;
    bool m_IsVisible = false;
    bool m_IsFullscreen = false;
    std::uint16_t m_HeaderValue = 0;
    std::uint64_t m_PayloadSize = 0;
    std::uint8_t m_ScreenIndex = kNoScreenIndex;
    cursor_dxgi_pointer_shape_info_t m_ShapeInfo;
};

// A cursor frame received over KTFP (TCP or TLS).
class CursorTcpFrame : public CursorFrame, public TcpFrame {
  public:
    CursorTcpFrame() = default;
    bool IsKeyFrame() const override { return TcpFrame::HasNoFrameType() || TcpFrame::IsIFrame(); }
    std::string toString() const override { return TcpFrame::toString() + ToString(); }
    // Cursor frames keep no statistics.
    StatsBase* GetFrameStats() override { return nullptr; }
};

// A cursor frame received over KUFP.
class CursorUdpFrame : public CursorFrame, public UdpFrame {
  public:
    CursorUdpFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber, std::int16_t frameType)
        : UdpFrame(frameId, maxChunkNumber, frameType) {}
    bool IsKeyFrame() const override { return UdpFrame::IsIFrame() || UdpFrame::HasNoFrameType(); }
    std::string toString() const override { return UdpFrame::toString() + ToString(); }
    StatsBase* GetFrameStats() override { return nullptr; }
    UdpFrameTimingStats* GetTimingStats() override { return nullptr; }
    std::string Describe() const override { return "cursor"; }
};

// Builds cursor frames from KUFP chunks; every complete frame is accepted.
class CursorPacketReceiver : public UdpPacketReceiver {
  public:
    static constexpr std::uint8_t kWindow = 2;

    explicit CursorPacketReceiver(Clock clock = {}) : UdpPacketReceiver(kWindow, std::move(clock)) {}

  protected:
    std::unique_ptr<UdpFrame> CreateFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber,
                                          std::int16_t frameType) override {
        return std::make_unique<CursorUdpFrame>(frameId, maxChunkNumber, frameType);
    }
    int CheckFrame(UdpFrame& /*frame*/) override { return 0; }
    std::string GetName() const override { return "Cursor"; }
};
