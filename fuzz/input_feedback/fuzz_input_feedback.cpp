// Position records from the streamer: any bytes as one datagram, and the
// same bytes cut into the 11-byte blocks of a stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "input/src/position_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PositionRecord record;
    (void)PositionRecord::Parse(data, size, record);
    for (std::size_t at = 0; at < size; at += PositionRecord::kV1Size) {
        const std::size_t n = std::min(PositionRecord::kV1Size, size - at);
        if (PositionRecord::Parse(data + at, n, record) == PositionRecord::Result::kPosition) {
            (void)PositionRecord::IsOlder(record.sequence, 0);
        }
    }
    return 0;
}
