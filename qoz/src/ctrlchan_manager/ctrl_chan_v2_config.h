// Where the control channel connects and how it checks the streamer.
#pragma once

#include <cstdint>
#include <string>

#include "network/ssl_context.h"

struct CtrlChanV2Config {
    std::string host;
    std::int32_t portOffset = 0;  // added to the base port 7011, in 16 bits
    std::string version;          // this client's component version
    std::string name;             // this client's component name
    // The streamer's certificate is checked against this; empty: the system
    // trust store. The same setting serves the QUIC and media channels.
    TlsPeerVerification trust;
};
