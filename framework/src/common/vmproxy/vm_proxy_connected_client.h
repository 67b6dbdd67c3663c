// One client record of the VM proxy, as the list and get-client answers carry
// it, and the VM status words of the status answer. Plain values: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vmproxy/vm_proxy_notification.h"
#include "vmproxy/vm_proxy_types.h"

namespace Kestro {

class VmProxyConnectedClient {
  public:
    VmProxyConnectedClient() = default;
    VmProxyConnectedClient(ClientKind kind, std::string id, std::string opaque, std::string agent,
                           std::vector<std::string> permissions, bool active);

    // Reads one element of a client list. A non-object gives the default
    // record (Main, empty texts, no permissions, active). A member of another
    // JSON type than expected reads as its default, never throws.
    static VmProxyConnectedClient FromJson(const nlohmann::json& element);

    ClientKind kind() const { return m_Kind; }
    const std::string& id() const { return m_Id; }
    const std::string& opaque() const { return m_Opaque; }
    const std::string& agent() const { return m_Agent; }
    const std::vector<std::string>& permissions() const { return m_Permissions; }
    bool active() const { return m_Active; }

    bool operator==(const VmProxyConnectedClient&) const = default;

  private:
    ClientKind m_Kind = ClientKind::Main;
    std::string m_Id;
    std::string m_Opaque;
    std::string m_Agent;
    std::vector<std::string> m_Permissions;
    bool m_Active = true;
};

// The VM status word of a status answer ("running", "rebooting", ...);
// kVmProxyUndefined, with a warning, for any other word.
VmProxyNotification EnumFromString(std::string_view word);

}  // namespace Kestro
