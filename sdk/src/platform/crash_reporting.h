#pragma once

#include <chrono>
#include <cstdarg>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The daemon's crash reporting over the crash layer (platform/crash): native
// crashes and captured events are stored in "<write location>/crashhandler"
// and uploaded to the endpoint of the build settings (none by default: stored
// only). Reports carry the current log file and the settings file.
//
// Init and Cleanup: main thread. SetUser and CaptureEvent: any thread.
namespace KestroUSB::SentryCrashHandler {

// Events of one name beyond one per this interval are dropped (counted), so a
// client that reconnects in a loop cannot flood the service.
inline constexpr std::chrono::seconds kEventInterval{60};

void Init(std::string_view userUuid);
void SetUser(std::string_view userUuid);
// {"message": name, "contexts": {"status": <context in the reporter's form>}}.
void CaptureEvent(std::string_view name, const nlohmann::json& context);
void Cleanup();
// Events dropped by the rate limit so far.
std::size_t DroppedEventCount();
// The crash layer's diagnostics: warnings and above always, info only with
// KESTRO_DBG_LIBSENTRY, debug never; cut to 1023 characters.
void log_handler(int level, const char* format, va_list arguments, void* userData);

}  // namespace KestroUSB::SentryCrashHandler
