/*
 * Walks the schema's members and checks that each one appears in the value with a matching kind,
 * recursing into nested objects; the first failure ends the check with false.
 */
#include "utils/json_validator.h"

#include "logger/logger.h"

namespace KestroUtils {

bool ValidateKeysAndTypes(const nlohmann::json& value, const nlohmann::json& schema) {
    if (!schema.is_object()) {
        return true;
    }
    for (const auto& [key, expected] : schema.items()) {
        // Checked per member, so an empty schema object accepts a value of any type, object or
        // not.
        if (!value.is_object()) {
            return false;
        }
        const auto found = value.find(key);
        if (found == value.end()) {
            return false;
        }
        const auto& actual = *found;
        // Integer, unsigned and floating values all count as one kind.
        const bool sameKind =
            actual.type() == expected.type() || (actual.is_number() && expected.is_number());
        if (!sameKind) {
            KLOG_WARN("Invalid key [{}] type: expected {}, got {}", key, expected.type_name(),
                      actual.type_name());
            return false;
        }
        if (expected.is_object() && !ValidateKeysAndTypes(actual, expected)) {
            return false;
        }
    }
    return true;
}

}  // namespace KestroUtils
