// Names of the QUIC status codes, for every error text of the layer.
// Any thread.
#pragma once

#include <string>

#include "platform/quic/quic_api.h"

namespace Kestro::NetworkProtocol {

// "QUIC_STATUS_..." for a known code, else "Unknown QUIC_STATUS : 0x{:X}".
std::string QuicStatusToString(QUIC_STATUS status);

}  // namespace Kestro::NetworkProtocol
