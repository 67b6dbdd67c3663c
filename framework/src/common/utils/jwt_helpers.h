#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace KestroUtils {

// Decodes a web token (header.payload.signature, each base64url) and returns
// its payload. The signature is NOT verified: the claims are data to read,
// never proof of identity or a grant of access. Empty (after an error line) on
// any failure. Reentrant.
std::optional<nlohmann::json> DecodeJwt(const char* token);

}  // namespace KestroUtils
