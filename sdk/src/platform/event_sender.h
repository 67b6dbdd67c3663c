#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace KestroUSB {

// The process-wide hook through which the control server and the device
// database report events to the crash-report service. Does nothing until
// main points it at the reporter; set once on the main thread before the
// engine starts, then called from the main and engine threads.
using EventSenderFunction = std::function<void(std::string_view name, const nlohmann::json& context)>;
extern EventSenderFunction EventSender;

}  // namespace KestroUSB
