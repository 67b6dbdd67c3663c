// What the application asks of a session client for the local pointer and
// for VR frame pacing, beside ClientPort: pointer motion for the VM, the
// outputs the client shows and the VR vertical-sync record. A client offers
// it by deriving from this interface too; the application finds it on its
// primary client and drops the motion when the client does not offer it.
// Main thread.
#pragma once

#include <array>
#include <cstdint>

namespace QOZ {

// The 24-byte VR vertical-sync record, copied by value.
struct VideoVrVsync {
    std::array<uint8_t, 24> bytes{};
};

class ClientPointerPort {
  public:
    virtual ~ClientPointerPort() = default;
    // Relative pointer motion; 0 or a negative error.
    virtual int32_t OnMouseRelativeMoveEvent(int32_t dx, int32_t dy, uint64_t timestamp) = 0;
    // An absolute position on the output's remote screen; 0 or a negative
    // error.
    virtual int32_t OnMouseAbsoluteMoveEvent(uint8_t outputId, int32_t x, int32_t y, uint64_t timestamp) = 0;
    // True for the client's main output and each output it started.
    virtual bool OwnsOutput(uint8_t outputId) const = 0;
    // Forwards the record to the main output's video stream; -1937 when
    // there is none.
    virtual int32_t SendVideoVrVsync(const VideoVrVsync& record) = 0;
};

}  // namespace QOZ
