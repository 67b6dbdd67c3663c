// Input: byte 0 chooses the role (bit 0) and the read size (the rest); the
// remaining bytes are the stream. Decodes as the channel does: bytes kept
// across reads, whole frames unmasked and text checked, a refused header ends
// the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/websocket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const Websocket::Role role = (data[0] & 1) != 0 ? Websocket::Role::Server : Websocket::Role::Client;
    const std::size_t chunk = 1 + (data[0] >> 1);
    std::vector<std::uint8_t> cache;
    for (std::size_t offset = 1; offset < size; offset += chunk) {
        const std::size_t length = offset + chunk <= size ? chunk : size - offset;
        cache.insert(cache.end(), data + offset, data + offset + length);
        std::size_t consumed = 0;
        for (;;) {
            Websocket::WebsocketFrame frame;
            std::size_t header = 0;
            const int result = Websocket::DecodeHeader(cache.data() + consumed, cache.size() - consumed, role,
                                                       65536, frame, header);
            if (result == Websocket::kNeedMore) {
                break;
            }
            if (result != Websocket::kDecodeOk) {
                return 0;
            }
            if (cache.size() - consumed - header < frame.length) {
                break;
            }
            std::uint8_t* payload = cache.data() + consumed + header;
            if (frame.masked != 0) {
                Websocket::ApplyMask(payload, static_cast<std::size_t>(frame.length), frame.maskingKey);
            }
            if (frame.opcode == Websocket::kText) {
                (void)Websocket::IsValidUtf8(payload, static_cast<std::size_t>(frame.length));
            }
            consumed += header + static_cast<std::size_t>(frame.length);
        }
        cache.erase(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    return 0;
}
