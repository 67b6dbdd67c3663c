/*
 * Defines the process-wide event hook, which starts as a lambda that ignores its arguments.
 */
#include "platform/event_sender.h"

namespace KestroUSB {

EventSenderFunction EventSender = [](std::string_view, const nlohmann::json&) {};

}  // namespace KestroUSB
