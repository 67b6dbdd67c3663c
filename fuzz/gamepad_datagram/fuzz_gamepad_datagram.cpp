// Any datagram from the streamer read as each record version does.
#include <cstddef>
#include <cstdint>

#include "gamepad/src/gamepad_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::uint8_t version : {2, 3, 4}) {
        (void)GamepadInbound::Parse(version, data, size);
    }
    return 0;
}
