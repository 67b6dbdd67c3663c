// Settings of the ngtcp2 back end that tests change.
#pragma once

#include <cstdint>

namespace Kestro::Platform::Quic {

// A handshake that has not completed by then ends the connection
// (CONNECTION_TIMEOUT).
inline constexpr uint64_t kDefaultHandshakeTimeoutMs = 10000;

// Applies to connections started afterwards. Any thread.
void SetHandshakeTimeoutMs(uint64_t milliseconds);

// Flow-control window of a whole connection (all its streams together).
inline constexpr uint64_t kConnectionReceiveWindow = 16ull * 1024 * 1024;

}  // namespace Kestro::Platform::Quic
