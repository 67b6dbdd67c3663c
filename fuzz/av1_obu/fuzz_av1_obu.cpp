// Several buffers per input into one AV1 header parser: the first byte of
// each piece gives its length. The parser keeps its sequence header across
// pieces and inputs, as a stream's parser does across frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/src/av1/obu_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AV1::ObuParser parser;
    std::vector<std::shared_ptr<AV1::Obu>> obus;
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t length = std::min<std::size_t>(data[offset] * 8u + 1u, size - offset - 1);
        ++offset;
        parser.ParseFrameHeader(data + offset, length, obus);
        for (const auto& obu : obus) {
            (void)obu->header.ToString();
        }
        offset += length;
    }
    return 0;
}
