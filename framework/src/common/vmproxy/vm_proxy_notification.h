// What the VM proxy channel, its event stream and the VM proxy session say
// about the proxy (100-110) and the VM (200-210). Plain values: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace Kestro {

enum class VmProxyNotification : int32_t {
    kVmProxyUndefined = 0,
    kVmProxyStarted = 100,
    kVmProxySslHandshakeSuccess = 101,
    kVmProxyRebootDelayed = 102,
    kVmProxyGetOut = 103,
    kVmProxySslError = 104,
    kVmProxyRequestError = 105,
    kVmProxyForwardError = 106,
    kVmProxyForwardTypeError = 107,
    kVmProxyMessageSendFailed = 108,
    kVmProxyStopped = 109,
    kVmProxySSEConnectionFailed = 110,
    kVmProxyVmConnected = 200,
    kVmProxyVmStarting = 201,
    kVmProxyVmStarted = 202,
    kVmProxyVmAuthenticated = 203,
    kVmProxyVmReboot = 204,
    kVmProxyVmStopping = 205,
    kVmProxyVmStopped = 206,
    kVmProxyVmDisconnected = 207,
    kVmProxyVmReachable = 208,
    kVmProxyVmUnreachable = 209,
    kVmProxyVmDisplayIsReady = 210,
};

inline constexpr std::size_t kVmProxyNotificationCount = 23;

// Dense index 0..22 of a named value (0 -> 0, 100..110 -> 1..11,
// 200..210 -> 12..22); nothing for any other value.
std::optional<std::size_t> VmProxyNotificationIndex(VmProxyNotification notification);

// The value's name, or its number read as unsigned 32 bits.
std::string VmProxyNotificationName(VmProxyNotification notification);

}  // namespace Kestro

template <>
struct fmt::formatter<Kestro::VmProxyNotification> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Kestro::VmProxyNotification notification, FormatContext& ctx) const {
        const std::string name = Kestro::VmProxyNotificationName(notification);
        return fmt::formatter<std::string_view>::format(std::string_view(name), ctx);
    }
};
