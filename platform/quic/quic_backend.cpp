/*
 * Chooses which QUIC backend serves the C entry points: an installed one if any, else the one
 * Ngtcp2Backend() returns. InstallBackend swaps the choice under a mutex and returns the prior
 * one. QuicOpenVersion and QuicClose read the choice under that same mutex, but call into the
 * backend only after releasing it.
 */
#include <mutex>

#include "platform/quic/quic_api.h"

namespace Kestro::Platform::Quic {

namespace {

std::mutex g_Mutex;
// Null until InstallBackend runs; only a pointer is kept, so the installed backend has to outlive
// its use here.
const Backend* g_Backend = nullptr;

const Backend& Current() {
    return g_Backend != nullptr ? *g_Backend : Ngtcp2Backend();
}

}  // namespace

const Backend& InstallBackend(const Backend& backend) {
    std::lock_guard lock(g_Mutex);
    // Yields the default when nothing was installed, so passing the result back to InstallBackend
    // restores the earlier choice.
    const Backend& previous = Current();
    g_Backend = &backend;
    return previous;
}

}  // namespace Kestro::Platform::Quic

QUIC_STATUS QuicOpenVersion(uint32_t version, const QUIC_API_TABLE** table) {
    const Kestro::Platform::Quic::Backend* backend;
    {
        std::lock_guard lock(Kestro::Platform::Quic::g_Mutex);
        backend = &Kestro::Platform::Quic::Current();
    }
    return backend->open(version, table);
}

void QuicClose(const QUIC_API_TABLE* table) {
    const Kestro::Platform::Quic::Backend* backend;
    {
        std::lock_guard lock(Kestro::Platform::Quic::g_Mutex);
        backend = &Kestro::Platform::Quic::Current();
    }
    backend->close(table);
}
