#include "errors/kestro_error_codes.h"

#include <string_view>
#include <unordered_map>

#include "logger/logger.h"

namespace {

// Built once on first use (thread-safe static initialisation) and only read
// afterwards, so lookups need no lock.
const std::unordered_map<int32_t, std::string_view>& ErrorNames() {
    static const std::unordered_map<int32_t, std::string_view> names = [] {
        std::unordered_map<int32_t, std::string_view> map;
#define KESTRO_ERROR_CODE_ENTRY(name, code) map.emplace((code), std::string_view{#name});
        KESTRO_ERROR_CODE_LIST(KESTRO_ERROR_CODE_ENTRY)
#undef KESTRO_ERROR_CODE_ENTRY
        return map;
    }();
    return names;
}

}  // namespace

std::string KestroErrorToStr(int32_t code) {
    const auto& names = ErrorNames();
    if (const auto it = names.find(code); it != names.end()) {
        return std::string(it->second);
    }
    KLOG_ERROR("Error {} is unknown", code);
    return "Error " + std::to_string(code);
}
