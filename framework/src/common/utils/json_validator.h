#pragma once

#include <nlohmann/json.hpp>

namespace KestroUtils {

// True when `value` has every key of `schema` with a compatible type: the same
// JSON type, or both numbers of any kind; object members are checked
// recursively, arrays by type only, extra members of `value` are ignored. An
// empty template passes any value. A type mismatch is logged as a warning.
// Reentrant.
bool ValidateKeysAndTypes(const nlohmann::json& value, const nlohmann::json& schema);

}  // namespace KestroUtils
