// The registry of actions the launcher may ask for by name. The launcher
// link hands every "action" request it receives to Do; the application
// registers the handler of each action type during start-up, before the link
// starts. The registry is locked, so a late registration is safe too.
// Handlers run on the thread that calls Do (the link's engine thread) and
// must hand their work to the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace QOZ {

enum class ActionType : uint8_t {
    WindowVisibility = 0,
};

// "WindowVisibility"; any other value in decimal.
std::string ActionTypeLogName(ActionType type);

class Actionner {
  public:
    using ActionHandler = std::function<void(const nlohmann::json& args)>;

    virtual ~Actionner() = default;

    // Any thread. Replaces an earlier handler of the same type.
    void RegisterAction(ActionType type, ActionHandler handler);
    // Any thread.
    void UnregisterAction(ActionType type);
    // Any thread. 0 for a well-formed request of a known type (handled or
    // not), -1900 for an unknown type, -1901 for a malformed request (not an
    // object, no "type", "type" not a string, no "args"). Never throws.
    int32_t Do(const nlohmann::json& request);

  private:
    std::mutex m_Mutex;
    std::unordered_map<ActionType, ActionHandler> actions;  // guarded by m_Mutex
};

}  // namespace QOZ
