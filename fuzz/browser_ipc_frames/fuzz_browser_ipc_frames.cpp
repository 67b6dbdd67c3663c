// Any bytes as the helper's stream, fed in two pieces: the decoder never
// reads out of bounds, a frame never exceeds the payload limit, and every
// message it accepts encodes back to the very payload it came from.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/browser/ipc_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KestroPlatform;
    const std::span<const uint8_t> bytes(data, size);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    FrameDecoder decoder;
    for (const auto part : {bytes.first(split), bytes.subspan(split)}) {
        decoder.Feed(part);
        while (auto frame = decoder.Next()) {
            if (frame->payload.size() > kMaxFramePayload) {
                __builtin_trap();
            }
            const DecodedMessage decoded = DecodeMessagePayload(frame->payload);
            if (!decoded.message) {
                continue;
            }
            const auto again = EncodeMessageFrame(*decoded.message, frame->kind);
            if (again.size() != frame->payload.size() + kFrameHeaderSize ||
                !std::equal(frame->payload.begin(), frame->payload.end(), again.begin() + kFrameHeaderSize)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
