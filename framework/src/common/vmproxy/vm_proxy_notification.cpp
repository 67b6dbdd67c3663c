/*
 * Maps the sparse notification numbers onto dense indexes into a table of names, so a name is
 * found without a switch; values outside the three ranges fall back to their number.
 */
#include "vmproxy/vm_proxy_notification.h"

#include <array>
#include <string_view>

namespace Kestro {

namespace {
// The order must follow VmProxyNotificationIndex: the undefined value at 0, proxy names at 1..11,
// VM names at 12..22.
constexpr std::array<std::string_view, kVmProxyNotificationCount> kNames = {
    "kVmProxyUndefined",
    "kVmProxyStarted",
    "kVmProxySslHandshakeSuccess",
    "kVmProxyRebootDelayed",
    "kVmProxyGetOut",
    "kVmProxySslError",
    "kVmProxyRequestError",
    "kVmProxyForwardError",
    "kVmProxyForwardTypeError",
    "kVmProxyMessageSendFailed",
    "kVmProxyStopped",
    "kVmProxySSEConnectionFailed",
    "kVmProxyVmConnected",
    "kVmProxyVmStarting",
    "kVmProxyVmStarted",
    "kVmProxyVmAuthenticated",
    "kVmProxyVmReboot",
    "kVmProxyVmStopping",
    "kVmProxyVmStopped",
    "kVmProxyVmDisconnected",
    "kVmProxyVmReachable",
    "kVmProxyVmUnreachable",
    "kVmProxyVmDisplayIsReady",
};
}  // namespace

std::optional<std::size_t> VmProxyNotificationIndex(VmProxyNotification notification) {
    const auto value = static_cast<int32_t>(notification);
    if (value == 0) return 0;
    if (value >= 100 && value <= 110) return static_cast<std::size_t>(value - 100 + 1);
    // Example: 205 gives 205 - 200 + 12 = 17, which is "kVmProxyVmStopping".
    if (value >= 200 && value <= 210) return static_cast<std::size_t>(value - 200 + 12);
    return std::nullopt;
}

std::string VmProxyNotificationName(VmProxyNotification notification) {
    if (const auto index = VmProxyNotificationIndex(notification)) return std::string(kNames[*index]);
    // Read as unsigned, so a value of -1 prints as 4294967295.
    return std::to_string(static_cast<uint32_t>(notification));
}

}  // namespace Kestro
