// Any bytes as the body of one KTFP cursor frame: the cursor header, the
// record built from it, and the conversion into an image. Nothing may read
// past the frame, nor allocate more than the image the limits allow.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cursor/src/cursor_frame.h"
#include "cursor/src/cursor_processor.h"
#include "protocols/src/ktfp/ktfp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> block;
    Ktfp::AppendHeader(block, Ktfp::Header{2, 1, 0, static_cast<std::uint32_t>(size), 0});
    block.insert(block.end(), data, data + size);
    CursorTcpFrame frame;
    if (frame.insert(block.data(), block.size()) < 0) {
        return 0;
    }
    CursorFrameRecord record = frame.ToRecord();
    std::size_t delivered = 0;
    CursorProcessor processor([&](bool, std::uint8_t, std::vector<std::uint32_t> pixels,
                                  cursor_dxgi_pointer_shape_info_t) { delivered += pixels.size(); });
    processor.process(record);
    // The same shape once more with the header's size taken as the payload
    // size, as a QUIC cursor message is filled.
    record.payloadSize = record.payload.size();
    processor.process(record);
    (void)delivered;
    return 0;
}
