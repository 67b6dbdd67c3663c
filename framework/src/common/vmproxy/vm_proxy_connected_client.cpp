/*
 * Builds VM proxy client records from elements of a JSON client list, and maps VM status words to
 * notifications. FromJson never fails: any member that is missing or of the wrong JSON type keeps
 * its default. EnumFromString looks the word up in a fixed table and logs a warning for any word
 * not in it.
 */
#include "vmproxy/vm_proxy_connected_client.h"

#include <unordered_map>

#include "logger/logger.h"

namespace Kestro {

namespace {
// Gives an empty string when the key is missing or its value is not a string.
std::string StringOf(const nlohmann::json& element, const char* key) {
    const auto it = element.find(key);
    return (it != element.end() && it->is_string()) ? it->get<std::string>() : std::string();
}
}  // namespace

VmProxyConnectedClient::VmProxyConnectedClient(ClientKind kind, std::string id, std::string opaque,
                                               std::string agent, std::vector<std::string> permissions,
                                               bool active)
    : m_Kind(kind),
      m_Id(std::move(id)),
      m_Opaque(std::move(opaque)),
      m_Agent(std::move(agent)),
      m_Permissions(std::move(permissions)),
      m_Active(active) {}

VmProxyConnectedClient VmProxyConnectedClient::FromJson(const nlohmann::json& element) {
    VmProxyConnectedClient client;
    if (!element.is_object()) return client;
    const std::string type = StringOf(element, "type");
    // Any other type word, including "main" or a missing type, leaves the kind at Main. Any word
    // starting with "launcher" counts as Launcher.
    if (type == "secondary") {
        client.m_Kind = ClientKind::Secondary;
    } else if (type == "usb") {
        client.m_Kind = ClientKind::Usb;
    } else if (type.size() >= 8 && type.compare(0, 8, "launcher") == 0) {
        client.m_Kind = ClientKind::Launcher;
    }
    client.m_Id = StringOf(element, "id");
    client.m_Opaque = StringOf(element, "opaque");
    client.m_Agent = StringOf(element, "agent");
    const auto permissions = element.find("permissions");
    if (permissions != element.end() && permissions->is_array()) {
        // An empty array stands for every permission and reads as a single "all". Non-string
        // entries are skipped, and a missing or non-array member leaves the list empty.
        if (permissions->empty()) {
            client.m_Permissions.emplace_back("all");
        } else {
            for (const auto& entry : *permissions) {
                if (entry.is_string()) client.m_Permissions.push_back(entry.get<std::string>());
            }
        }
    }
    const auto active = element.find("active");
    // Stays true unless a real boolean is given.
    if (active != element.end() && active->is_boolean()) client.m_Active = active->get<bool>();
    return client;
}

VmProxyNotification EnumFromString(std::string_view word) {
    // The table is built once, on first use. Some words share a value: "started" and "running",
    // and also "reboot" and "rebooting".
    static const std::unordered_map<std::string_view, VmProxyNotification> table = {
        {"connected", VmProxyNotification::kVmProxyVmConnected},
        {"starting", VmProxyNotification::kVmProxyVmStarting},
        {"started", VmProxyNotification::kVmProxyVmStarted},
        {"running", VmProxyNotification::kVmProxyVmStarted},
        {"authenticated", VmProxyNotification::kVmProxyVmAuthenticated},
        {"reboot", VmProxyNotification::kVmProxyVmReboot},
        {"rebooting", VmProxyNotification::kVmProxyVmReboot},
        {"stopping", VmProxyNotification::kVmProxyVmStopping},
        {"stopped", VmProxyNotification::kVmProxyVmStopped},
        {"disconnected", VmProxyNotification::kVmProxyVmDisconnected},
        {"reachable", VmProxyNotification::kVmProxyVmReachable},
    };
    const auto it = table.find(word);
    if (it != table.end()) return it->second;
    KLOG_WARN("Unknown VM status: {}", word);
    return VmProxyNotification::kVmProxyUndefined;
}

}  // namespace Kestro
