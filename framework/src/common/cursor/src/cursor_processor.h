#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cursor/src/cursor_shape.h"
#include "logger/log_throttle.h"

// Turns one received cursor into a 32-bit ARGB image (alpha in the top
// byte) for the local window system: monochrome AND/XOR masks and masked
// colour are converted, colour images are checked for a visible pixel.
//
// Runs on the caller's thread (the cursor channel's engine thread, or the
// session's QUIC observer) and calls the callback at most once per frame,
// before process() returns. Shapes larger than kMaxDimension on a side, or
// whose payload or pitch cannot hold the image they describe, are dropped.
class CursorProcessor {
  public:
    using Callback = std::function<void(bool isVisible, std::uint8_t screenIndex, std::vector<std::uint32_t> pixels,
                                        cursor_dxgi_pointer_shape_info_t shapeInfo)>;

    // The largest cursor side accepted; larger shapes are dropped.
    static constexpr std::uint32_t kMaxDimension = 1024;

    explicit CursorProcessor(Callback callback) : m_Callback(std::move(callback)) {}

    // For a monochrome shape that converts, the record's pitch is rewritten
    // to width × 4 (the pitch of the delivered image).
    void process(CursorFrameRecord& record);

    // Frames dropped because their sizes did not hold together.
    std::uint64_t GetDroppedCount() const { return m_Dropped; }

  private:
    bool ConvertMasked(const CursorFrameRecord& record, std::vector<std::uint32_t>& pixels) const;
    bool CheckColor(const CursorFrameRecord& record, std::vector<std::uint32_t>& pixels) const;
    bool ConvertMonochrome(CursorFrameRecord& record, std::vector<std::uint32_t>& pixels) const;
    // True when the shape's sizes fit its payload and the limits.
    bool Validate(const CursorFrameRecord& record);

    Callback m_Callback;
    LogThrottle m_Throttle;
    std::uint64_t m_Dropped = 0;
};
