// Any bytes that parse as JSON are handed to the action registry, with a
// handler registered, as the launcher link does with an "action" command.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app_interface/actionner.h"
#include "errors/kestro_error_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto request = nlohmann::json::parse(data, data + size, nullptr, false);
    if (request.is_discarded()) {
        return 0;
    }
    static QOZ::Actionner registry;
    static bool registered = false;
    if (!registered) {
        registry.RegisterAction(QOZ::ActionType::WindowVisibility, [](const nlohmann::json& args) {
            (void)args.dump();
        });
        registered = true;
    }
    const int32_t result = registry.Do(request);
    if (result != 0 && result != ACTION_UNSUPPORTED && result != ACTION_INVALID_FORMAT) {
        __builtin_trap();
    }
    return 0;
}
