// Any bytes in any chunking through a SPICE channel's read loop: the first
// input byte chooses the channel kind and the chunk size, the rest is what
// the server sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/spice_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool usbRedir = (data[0] & 0x80) != 0;
    const std::size_t chunk = (data[0] & 0x7f) + 1u;
    ++data;
    --size;
    auto send = [](const std::string&, std::string) { return true; };
    auto feed = [&](SpiceProtocol& protocol) {
        protocol.sendLinkMess();
        for (std::size_t at = 0; at < size; at += chunk) {
            const std::size_t length = size - at < chunk ? size - at : chunk;
            if (!protocol.onReadData(data + at, length)) {
                break;
            }
        }
    };
    if (usbRedir) {
        SpiceUsbRedirProtocol protocol(Kestro::SecretString("ticket"), 1, 1, send,
                                       [](const std::uint8_t*, std::size_t) {});
        feed(protocol);
    } else {
        SpiceMainProtocol protocol(Kestro::SecretString("ticket"), send,
                                   [](const std::vector<std::uint8_t>&) {});
        feed(protocol);
    }
    return 0;
}
