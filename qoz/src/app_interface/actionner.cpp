/*
 * Turns a launcher's JSON action request into a call of a registered handler. Do checks the
 * request's shape and matches its type name, ignoring ASCII case, against the one known action. It
 * copies the handler out under m_Mutex and calls it after the lock is released, logging and
 * swallowing any std::exception it throws. RegisterAction and UnregisterAction edit the same map
 * under the same mutex.
 */
#include "app_interface/actionner.h"

#include <optional>
#include <string_view>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// The request's name is lower-cased before it is compared with this, so it must stay all
// lower-case: "WindowVisibility" and "WINDOWVISIBILITY" both match.
constexpr std::string_view kWindowVisibilityName = "windowvisibility";

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The action a request's type names, letter case ignored (ASCII only).
std::optional<ActionType> ActionFromName(std::string_view name) {
    // Comparing lengths first keeps the loop from reading past the end of either string.
    if (name.size() != kWindowVisibilityName.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (AsciiLower(name[i]) != kWindowVisibilityName[i]) {
            return std::nullopt;
        }
    }
    return ActionType::WindowVisibility;
}

}  // namespace

std::string ActionTypeLogName(ActionType type) {
    if (type == ActionType::WindowVisibility) {
        return "WindowVisibility";
    }
    return std::to_string(static_cast<unsigned>(type));
}

void Actionner::RegisterAction(ActionType type, ActionHandler handler) {
    std::lock_guard lock(m_Mutex);
    if (actions.count(type) != 0) {
        KLOG_WARN("Replacing action for {}", ActionTypeLogName(type));
    }
    KLOG_INFO("Registered function for action '{}'", ActionTypeLogName(type));
    actions[type] = std::move(handler);
}

void Actionner::UnregisterAction(ActionType type) {
    std::lock_guard lock(m_Mutex);
    if (actions.erase(type) != 0) {
        KLOG_INFO("Unregistered function for action '{}'", ActionTypeLogName(type));
    } else {
        KLOG_ERROR("Failed to unregister action '{}'", ActionTypeLogName(type));
    }
}

int32_t Actionner::Do(const nlohmann::json& request) {
    if (!request.is_object() || !request.contains("type")) {
        KLOG_ERROR("Missing field 'type'");
        return ACTION_INVALID_FORMAT;
    }
    if (!request.contains("args")) {
        KLOG_ERROR("Missing field 'args'");
        return ACTION_INVALID_FORMAT;
    }
    const auto& typeValue = request["type"];
    if (!typeValue.is_string()) {
        KLOG_ERROR("Field 'type' is not a string");
        return ACTION_INVALID_FORMAT;
    }
    const auto& name = typeValue.get_ref<const std::string&>();
    const auto type = ActionFromName(name);
    if (!type) {
        KLOG_ERROR("Unsupported action {}", name);
        return ACTION_UNSUPPORTED;
    }
    // The handler is copied under the lock but called outside it, so a handler that registers or
    // unregisters an action does not deadlock on m_Mutex.
    ActionHandler handler;
    {
        std::lock_guard lock(m_Mutex);
        const auto it = actions.find(*type);
        if (it != actions.end()) {
            handler = it->second;
        }
    }
    // A known type with no handler registered still answers 0, with only a warning.
    if (!handler) {
        KLOG_WARN("Nothing to call for action '{}'", ActionTypeLogName(*type));
        return 0;
    }
    // The contains checks above are needed because operator[] on a const json must find the key;
    // args is a copy handed to the handler.
    nlohmann::json args = request["args"];
    KLOG_INFO("Performing action '{}'", ActionTypeLogName(*type));
    try {
        handler(args);
    } catch (const std::exception& e) {
        KLOG_ERROR("Action '{}' failed: {}", ActionTypeLogName(*type), e.what());
    }
    return 0;
}

}  // namespace QOZ
