#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class StatsBase;

// A received media frame, over TCP (KTFP) or UDP (KUFP). The transport frame
// classes (TcpFrame, UdpFrame) hold the bytes and answer the payload
// operations; the media frame classes (video, audio, cursor) parse their own
// header and answer the last three. Media frames combine one of each over
// this virtual base.
//
// Used on the thread that received the frame, then by whoever owns it.
class NetworkFrame {
  public:
    // The network layer's part of a frame's statistics record.
    struct Stats {
        int64_t received = 0;   // steady-clock ns at which the frame was complete
        uint32_t emitted = 0;   // the frame header's timestamp
        uint8_t frameId = 0;    // the frame header's frame number
    };

    virtual ~NetworkFrame() = default;

    // Copies at most `capacity` payload bytes into `out`; the count copied, 0
    // for a null `out`, -1 on error.
    virtual std::int64_t write(std::uint8_t* out, std::size_t capacity) const = 0;
    // First contiguous payload bytes and their count.
    virtual const std::uint8_t* GetData() const = 0;
    virtual std::size_t GetDataSize() const = 0;
    // The whole payload size.
    virtual std::size_t GetPayloadSize() const = 0;
    virtual bool IsKeyFrame() const = 0;
    virtual std::uint8_t GetFrameNumber() const = 0;
    virtual std::string toString() const = 0;

    // The frame's statistics record, or null.
    virtual StatsBase* GetFrameStats() = 0;
    // Parses the media header at `data` (the bytes after the transport
    // header; `first` is false for a continuation in a later chunk). Returns
    // the media header length, negative when it is invalid.
    virtual std::int64_t parse_frame_header(const std::uint8_t* data, std::size_t size, bool first) = 0;
    // True while the media header continues into further chunks.
    virtual bool NeedsHeaderContinuation() const = 0;

  protected:
    NetworkFrame() = default;
};
