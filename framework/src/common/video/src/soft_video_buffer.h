#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One plane of a decoded picture as the painter copies it.
struct BufferInfo {
    std::int32_t width = 0;       // samples
    std::int32_t height = 0;      // rows
    std::int32_t pitch = 0;       // bytes per row of the copy's source
    std::int32_t components = 0;  // interleaved components (2 for NV12's UV)
};

// The painter's view of one decoded picture held by the decoder. Read on the
// painter's thread between two VideoBuffersIndex::AcquireReadIndex calls.
class SoftVideoBuffer {
  public:
    // GetFormat codes: what the planes of CopyBuffers hold, always 8-bit.
    static constexpr std::int32_t kFormatYuv = 0;   // three planes (4:2:0 or 4:4:4)
    static constexpr std::int32_t kFormatNv12 = 1;  // Y + interleaved UV, 4:2:0
    static constexpr std::int32_t kFormatNv24 = 2;  // Y + interleaved UV, 4:4:4

    virtual ~SoftVideoBuffer() = default;

    virtual std::int32_t GetFormat() = 0;
    // Copies the planes into `planes` (one destination per description, rows
    // `pitches` bytes apart); 0, or -1.
    virtual std::int32_t CopyBuffers(std::uint8_t* const* planes, std::size_t planeCount,
                                     const std::int32_t* pitches, std::size_t pitchCount) = 0;
    virtual const std::vector<BufferInfo>& GetBuffersInfos() const = 0;
    // The picture's own plane pointers; empty when its planes cannot be read
    // directly (hardware pictures, or a format the copy converts).
    virtual std::vector<std::uint8_t*> GetData() = 0;
};

// Receives the decoder's picture holders, one per buffer index (the FFmpeg
// painter implements it). Decoding thread, at the decoder's Init.
class SoftVideoBufferHandler {
  public:
    virtual ~SoftVideoBufferHandler() = default;
    virtual void SetBuffers(const std::vector<std::shared_ptr<SoftVideoBuffer>>& buffers) { (void)buffers; }
};
