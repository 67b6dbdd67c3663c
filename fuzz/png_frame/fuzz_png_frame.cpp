// A screenshot as the browser may send it, decoded into a 64 × 64 frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/browser/devtools/png_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> target(64 * 64 * 4);
    KestroPlatform::DecodePngFrame(std::span<const uint8_t>(data, size), 64, 64, target);
    return 0;
}
