#include "utils/defines.h"

#include <string_view>
#include <utility>

#include "logger/logger.h"

namespace {

void DiscardEvent(const std::string& /*name*/, const nlohmann::json& payload) {
    // Compact, non-ASCII characters as they are; nobody listens yet.
    (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view BaseName(const char* file) {
    std::string_view path = file != nullptr ? file : "";
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Defines::InvalidPointerHandlerType Defines::InvalidPointerHandler;
Defines::EventReportCallbackType Defines::EventReportCallback = DiscardEvent;

void SetInvalidPointerHandler(Defines::InvalidPointerHandlerType handler) {
    std::swap(Defines::InvalidPointerHandler, handler);
}

void SetEventReportCallback(Defines::EventReportCallbackType callback) {
    std::swap(Defines::EventReportCallback, callback);
}

void ReportInvalidPointer(const char* file, std::int32_t line) {
    const std::string_view base = BaseName(file);
    KLOG_FATAL("Invalid pointer use in {}:{}", base, line);
    if (Defines::InvalidPointerHandler) {
        const std::string baseName(base);
        Defines::InvalidPointerHandler(baseName.c_str(), line);
    }
}
