#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

// Process-wide replaceable callbacks. The application installs both once at
// start-up, on one thread, before any other thread can report; afterwards
// they are only invoked, from any thread.
struct Defines {
    using InvalidPointerHandlerType = std::function<void(const char* file, std::int32_t line)>;
    using EventReportCallbackType =
        std::function<void(const std::string& name, const nlohmann::json& payload)>;

    // Called after a component found that an object it must use is gone.
    // Empty until installed.
    static InvalidPointerHandlerType InvalidPointerHandler;
    // Receives named diagnostic events. Until replaced, the default receiver
    // serialises the payload and discards the text.
    static EventReportCallbackType EventReportCallback;
};

// Start-up thread only. The previous handler is destroyed.
void SetInvalidPointerHandler(Defines::InvalidPointerHandlerType handler);
// Start-up thread only. `callback` must not be empty: reporters invoke the
// stored callback without testing it.
void SetEventReportCallback(Defines::EventReportCallbackType callback);

// Any thread. What a component does when an object it must use through a weak
// or plain pointer is gone: logs "Invalid pointer use in {}:{}" at fatal
// level with the base name of `file` and `line`, and calls the installed
// invalid-pointer handler with the same two values. The caller then gives up
// the operation that needed the object.
void ReportInvalidPointer(const char* file, std::int32_t line);

#define KESTRO_REPORT_INVALID_POINTER() ReportInvalidPointer(__FILE__, __LINE__)
