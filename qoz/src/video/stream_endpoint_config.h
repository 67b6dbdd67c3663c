#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_factory.h"
#include "ctrlchanv2/channel_type.h"
#include "network/ssl_context.h"

namespace QOZ {

// Where the cursor and clipboard managers reach the streamer; the session
// client's factory fills it from its manager request.
struct StreamEndpointConfig {
    std::string host;
    std::uint16_t port = 0;
    bool encrypted = false;
    ChannelType transport = ChannelType::UNDEFINED;
    std::vector<std::uint8_t> streamingToken;      // sent in the connect message; never logged
    std::shared_ptr<CryptoFactory> cipherFactory;  // encrypted UDP
    TlsPeerVerification trust;                     // TLS
};

// "UNDEFINED", "UDP", "TCP", "FILE", "QUIC"; empty for other values.
const char* TransportKindName(ChannelType transport);

}  // namespace QOZ
