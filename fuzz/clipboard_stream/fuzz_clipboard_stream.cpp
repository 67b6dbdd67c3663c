// Any received clipboard stream, cut into reads whose sizes the first byte
// chooses, through the reassembler with the clipboard's block rules. A
// refused header ends the stream, as the channels end the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "clipboard/src/clipboard_stream_reader.h"
#include "network/data_block_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t split = static_cast<std::size_t>(data[0]) + 1;
    ++data;
    --size;
    std::size_t bytes = 0;
    ClipboardStreamReader reader(
        {[] {}, [](std::uint16_t) {}, [](std::uint16_t) {},
         [&bytes](const CLIPBOARD_MESSAGE* m) { bytes += m->length; }});
    DataBlockFactory factory(&reader, 1024);
    for (std::size_t at = 0; at < size; at += split) {
        if (!factory.pushData(data + at, std::min(split, size - at))) {
            break;
        }
    }
    return 0;
}
