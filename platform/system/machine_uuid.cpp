/*
 * Turns the machine id file into a 16-byte identifier. The first line must be exactly 32 hex
 * digits. It is keyed with HMAC-SHA-256 under kApplicationKey, and the digest's leading bytes fill
 * the output, which is written only on success.
 */
#include "platform/system/machine_uuid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace KestroPlatform {

namespace {

// Fixed for the application: the derived id differs from any other
// program's derivation of the same machine id.
constexpr char kApplicationKey[] = "kestro-viewer/machine-uuid/v1";
constexpr std::size_t kMachineIdLength = 32;

}  // namespace

bool DeriveMachineUuid(MachineUuid& out, const std::string& machineIdPath) {
    std::ifstream in(machineIdPath);
    std::string id;
    // getline drops the newline, so a file with or without a trailing newline gives the same id.
    if (!in || !std::getline(in, id)) {
        return false;
    }
    if (id.size() != kMachineIdLength ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // sizeof minus one leaves the terminating NUL out of the key.
    if (HMAC(EVP_sha256(), kApplicationKey, static_cast<int>(sizeof(kApplicationKey) - 1),
             reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest, &length) == nullptr ||
        length < out.size()) {
        return false;
    }
    std::copy_n(digest, out.size(), out.begin());
    return true;
}

}  // namespace KestroPlatform
