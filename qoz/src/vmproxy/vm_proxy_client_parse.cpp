/*
 * Builds the engine's client record from a connected client, copying kind, id, agent, permissions
 * and the active flag. The opaque text is read as a platform description. Empty or unparsable text
 * is handled as an empty JSON object. A description that FromJson rejects with an exception is
 * replaced by a default one, so out.opaque is always set.
 */
#include "vmproxy/vm_proxy_client_parse.h"

#include "logger/logger.h"

namespace QOZ {

VmProxyClient ParseOpaqueField(const Kestro::VmProxyConnectedClient& client) {
    VmProxyClient out;
    out.kind = client.kind();
    out.id = client.id();
    nlohmann::json opaque = nlohmann::json::object();
    if (!client.opaque().empty()) {
        try {
            opaque = nlohmann::json::parse(client.opaque());
        } catch (const nlohmann::json::parse_error& e) {
            KLOG_ERROR("Failed to parse opaque field ({})", fmt::format("parse error {} at byte {}", e.id, e.byte));
            // The failed parse falls through to FromJson with an empty object.
            opaque = nlohmann::json::object();
        }
    }
    try {
        out.opaque = std::make_shared<const Kestro::PlatformDescription>(Kestro::PlatformDescription::FromJson(opaque));
    } catch (const std::exception& e) {
        // A member of another type than text: the description is unusable.
        KLOG_WARN("Invalid platform description in opaque field: {}", e.what());
        out.opaque = std::make_shared<const Kestro::PlatformDescription>();
    }
    out.agent = client.agent();
    out.permissions = client.permissions();
    out.active = client.active();
    return out;
}

}  // namespace QOZ
