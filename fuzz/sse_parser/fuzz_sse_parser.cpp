// Feeds the input to the event-stream splitter twice: whole, and cut into
// reads whose sizes come from the input's first byte. Both must give the
// same deliveries, and the buffer must stay within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "network/sse_event_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 7;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A small limit so that the oversized-event path is reached too.
    constexpr size_t kLimit = 256;

    Kestro::SseEventParser whole(kLimit);
    std::vector<Kestro::SseDelivery> expected;
    whole.Feed(bytes, expected);

    Kestro::SseEventParser pieces(kLimit);
    std::vector<Kestro::SseDelivery> got;
    for (size_t pos = 0; pos < bytes.size(); pos += step) {
        pieces.Feed(bytes.substr(pos, step), got);
        if (pieces.BufferedBytes() > kLimit + step) std::abort();
    }
    // Split reads can only drop an event that one read delivered whole when
    // it outgrew the limit; without drops the results must agree.
    if (whole.DroppedEvents() == 0 && pieces.DroppedEvents() == 0 && got != expected) std::abort();
    return 0;
}
