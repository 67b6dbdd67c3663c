/*
 * Maps each ChannelType to its upper-case name for log text; any value that matches no case leaves
 * the switch and gets an empty string.
 */
#include "video/stream_endpoint_config.h"

namespace QOZ {

const char* TransportKindName(ChannelType transport) {
    switch (transport) {
        case ChannelType::UNDEFINED:
            return "UNDEFINED";
        case ChannelType::UDP:
            return "UDP";
        case ChannelType::TCP:
            return "TCP";
        case ChannelType::FILE:
            return "FILE";
        case ChannelType::QUIC:
            return "QUIC";
    }
    return "";
}

}  // namespace QOZ
