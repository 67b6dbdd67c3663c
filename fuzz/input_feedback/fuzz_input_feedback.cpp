// What the streamer sends back on an input channel: any bytes as position
// records (one datagram, then cut into the 11-byte blocks of a stream), and
// the same bytes as a stream of size-prefixed flatbuffers through the
// reassembler and the decoder of the flatbuffers input channel.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "input/input_flatbuffers_channels.h"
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

    auto channel = std::make_shared<QOZ::InputTcpFlatBuffersChannel>(
        "127.0.0.1", 9, 2, Kestro::SecretBytes{}, [](std::uint64_t, std::uint64_t, std::uint8_t) {},
        [](InputChannelNotification) {}, std::set<std::int32_t>{AF_INET});
    QOZ::SizePrefixedReader reader(
        [&](const std::uint8_t* block, std::size_t blockSize) { channel->HandleMessage(block, blockSize); });
    DataBlockFactory factory(&reader, 1024);
    const std::size_t split = size > 0 ? static_cast<std::size_t>(data[0] % 64) + 1 : 1;
    for (std::size_t at = 0; at < size; at += split) {
        if (!factory.pushData(data + at, std::min(split, size - at))) {
            break;
        }
    }
    return 0;
}
