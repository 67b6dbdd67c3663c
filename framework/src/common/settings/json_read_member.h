// Reading one member of a settings record from JSON. Internal to the settings
// module. Any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace SettingsJson {

// Takes a member that is present and not null; absent or null keeps the default.
template <typename T>
void ReadMember(const nlohmann::json& j, const char* name, T& out) {
    auto it = j.find(name);
    if (it != j.end() && !it->is_null()) {
        it->get_to(out);
    }
}

}  // namespace SettingsJson
