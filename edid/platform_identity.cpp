/*
 * Stores the device identifier in a string guarded by a mutex; readers get a copy taken under the
 * lock, and the platform description is built from such a copy.
 */
#include "edid/platform_identity.h"

#include <mutex>

namespace {
std::mutex gIdentifierMutex;
std::string gIdentifier;
}  // namespace

void SetGlobalIdentifier(const char* identifier, size_t length) {
    std::lock_guard<std::mutex> lock(gIdentifierMutex);
    // A null pointer also stores "0000".
    gIdentifier =
        (identifier == nullptr || length == 0) ? std::string("0000") : std::string(identifier, length);
}

std::string GetGlobalIdentifier() {
    std::lock_guard<std::mutex> lock(gIdentifierMutex);
    return gIdentifier;
}

Kestro::PlatformDescription GetPlatformDescription() {
    return Kestro::PlatformDescription::FromCurrentMachine(GetGlobalIdentifier());
}
