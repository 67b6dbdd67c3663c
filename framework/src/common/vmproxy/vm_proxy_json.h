// JSON helpers shared by the VM proxy channel's units. Any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace Kestro::VmProxyJson {

// One line, members sorted by name, text as UTF-8; invalid UTF-8 is replaced
// instead of throwing.
inline std::string Compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The member as text, or empty when absent or of another type.
inline std::string StringAt(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The member as an int (numbers of any kind, clamped), or `fallback`.
inline int IntAt(const nlohmann::json& object, const char* key, int fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    const double value = it->get<double>();
    if (!(value == value)) return fallback;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

}  // namespace Kestro::VmProxyJson
