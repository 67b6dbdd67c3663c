#include "utils/defines.h"

#include <cstdlib>
#include <mutex>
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

// The handler is called from any thread, also while the program exits: a
// run still in flight on its own thread may report after main returned. The
// lock (never destroyed) orders every call before the handler's destruction,
// and once the exit handlers run no call is made any more.
std::recursive_mutex& HandlerMutex() {
    static auto* const mutex = new std::recursive_mutex;
    return *mutex;
}

bool& Exiting() {
    static bool exiting = false;  // guarded by HandlerMutex()
    return exiting;
}

void StopCallingAtExit() {
    std::lock_guard lock(HandlerMutex());
    Exiting() = true;
}

}  // namespace

Defines::InvalidPointerHandlerType Defines::InvalidPointerHandler;
Defines::EventReportCallbackType Defines::EventReportCallback = DiscardEvent;

void SetInvalidPointerHandler(Defines::InvalidPointerHandlerType handler) {
    // Registered after the handler's own storage was built, so it runs
    // before that storage is destroyed.
    static const bool registered = std::atexit(StopCallingAtExit) == 0;
    (void)registered;
    std::lock_guard lock(HandlerMutex());
    std::swap(Defines::InvalidPointerHandler, handler);
}

void SetEventReportCallback(Defines::EventReportCallbackType callback) {
    std::swap(Defines::EventReportCallback, callback);
}

void ReportInvalidPointer(const char* file, std::int32_t line) {
    const std::string_view base = BaseName(file);
    KLOG_FATAL("Invalid pointer use in {}:{}", base, line);
    std::lock_guard lock(HandlerMutex());
    if (!Exiting() && Defines::InvalidPointerHandler) {
        const std::string baseName(base);
        Defines::InvalidPointerHandler(baseName.c_str(), line);
    }
}
