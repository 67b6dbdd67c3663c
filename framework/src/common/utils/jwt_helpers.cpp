/*
 * Splits a token at its first two dots, base64url-decodes all three parts, requires header and
 * payload to parse as JSON objects, and returns the payload parsed; every exception becomes a
 * logged error and an empty result.
 */
#include "utils/jwt_helpers.h"

#include <stdexcept>
#include <string_view>

#include "logger/logger.h"
#include "utils/base64.h"

namespace KestroUtils {

namespace {

std::string DecodePart(std::string_view part) {
    auto decoded = Base64UrlDecodeChecked(part);
    if (!decoded) {
        throw std::runtime_error("invalid base64url in token");
    }
    return std::move(*decoded);
}

// Header and payload must both be JSON objects; the signature only has to be
// well-formed base64url since it is not checked.
std::string Decode(std::string_view token) {
    const auto firstDot = token.find('.');
    // With no first dot, npos is carried over, so the single check below rejects both zero dots
    // and one dot.
    const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos) {
        throw std::invalid_argument("invalid token supplied");
    }
    const std::string header = DecodePart(token.substr(0, firstDot));
    auto payload = DecodePart(token.substr(firstDot + 1, secondDot - firstDot - 1));
    // Decoded only to reject a malformed signature; its bytes are dropped.
    DecodePart(token.substr(secondDot + 1));
    for (const std::string* text : {&header, static_cast<const std::string*>(&payload)}) {
        // Parse arguments: no callback, exceptions on, comments not allowed.
        if (!nlohmann::json::parse(*text, nullptr, true, false).is_object()) {
            throw std::runtime_error("token part is not a JSON object");
        }
    }
    return payload;
}

}  // namespace

std::optional<nlohmann::json> DecodeJwt(const char* token) {
    try {
        if (token == nullptr) {
            throw std::invalid_argument("no token supplied");
        }
        const auto payload = Decode(token);
        return nlohmann::json::parse(payload, nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        KLOG_ERROR("Failed to parse decoded JWT: {}", e.what());
    } catch (const std::runtime_error& e) {
        KLOG_ERROR("Failed to decode JWT: {}", e.what());
    } catch (const std::exception& e) {
        KLOG_ERROR("Internal error decoding and parsing JWT: {}", e.what());
    }
    return std::nullopt;
}

}  // namespace KestroUtils
