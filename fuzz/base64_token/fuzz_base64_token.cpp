// Decoding must never crash; whatever decodes must re-encode to text that
// decodes to the same bytes, and any bytes must survive encode + decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/base64.h"
#include "utils/json_validator.h"
#include "utils/jwt_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto encoded = KestroUtils::Base64Encode(data, size);
    const auto roundTrip = KestroUtils::Base64DecodeChecked(encoded);
    if (!roundTrip || *roundTrip != text) {
        std::abort();
    }

    if (const auto decoded = KestroUtils::Base64DecodeChecked(text)) {
        const auto again = KestroUtils::Base64Encode(reinterpret_cast<const std::uint8_t*>(decoded->data()),
                                                     decoded->size());
        if (KestroUtils::Base64DecodeChecked(again) != decoded) {
            std::abort();
        }
    }
    KestroUtils::Base64UrlDecodeChecked(text);
    KestroUtils::Base64DecodeToBytes(text.data(), text.size());

    const std::string token(text);  // stops at the first NUL, as a C string does
    const auto payload = KestroUtils::DecodeJwt(token.c_str());
    if (payload) {
        static const auto schema = nlohmann::json::parse(R"({"sub": "", "exp": 0, "ctx": {"id": ""}})");
        KestroUtils::ValidateKeysAndTypes(*payload, schema);
    }
    return 0;
}
