// The SPICE header, ping and channel-list readers on any bytes, as the
// channels use them: a receive stream with exceptions enabled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "network/spice_wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::stringstream in(std::string(reinterpret_cast<const char*>(data), size));
    in.exceptions(std::ios::failbit | std::ios::badbit);
    try {
        while (true) {
            auto header = std::make_shared<SpiceMessageHeader>(1, 0, 0, 0, false);
            header->deserialize(in);
            if (header->getSize() > (1u << 20)) {
                return 0;  // the channels refuse bodies over their cap
            }
            if (header->getType() == 4) {
                SpicePingRequest(header).deserialize(in);
            } else if (header->getType() == 104) {
                SpiceChannelsListReply reply(header);
                reply.deserialize(in);
                if (reply.getChannels().size() > Spice::kMaxListedChannels) {
                    std::abort();
                }
            } else {
                in.ignore(header->getSize());
            }
            (void)header->toString();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
