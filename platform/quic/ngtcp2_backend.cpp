#include "platform/quic/quic_api.h"

namespace Kestro::Platform::Quic {

namespace {

QUIC_STATUS Open(uint32_t, const QUIC_API_TABLE**) { return QUIC_STATUS_NOT_SUPPORTED; }
void Close(const QUIC_API_TABLE*) {}

const Backend kBackend{&Open, &Close};

}  // namespace

const Backend& Ngtcp2Backend() { return kBackend; }

}  // namespace Kestro::Platform::Quic
