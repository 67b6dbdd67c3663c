// Local network queries: interface addresses and masks, whether the machine
// has any interface, and the default gateways. Any thread; the gateway lookup
// blocks while `ip` runs (at most kGatewayLookupLimitMs per family).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace KestroNetwork {

inline constexpr int64_t kGatewayLookupLimitMs = 2000;

}  // namespace KestroNetwork

// The text form of the first listed address (or mask) of interface `name`
// into `buffer`: the buffer, or null (logged "Failed to find network
// interface") when no entry carries the name. When that first entry has the
// other family the buffer is returned untouched.
char* GetIpv4Addr(const char* name, char* buffer, std::size_t size);
char* GetIpv6Addr(const char* name, char* buffer, std::size_t size);
char* GetNetMask4Addr(const char* name, char* buffer, std::size_t size);
char* GetNetMask6Addr(const char* name, char* buffer, std::size_t size);

// True when the interface list is not empty.
bool HasNetworkInterface();

// (IPv4 gateway, IPv6 gateway), each empty when unknown. Runs
// "<ipProgram> -j -4|-6 route show default".
std::pair<std::string, std::string> GetLocalGateways(const std::string& ipProgram = "ip");

namespace KestroNetwork {

// The "gateway" of the first route in `ip -j route` output; empty when there
// is none or the text is not that JSON.
std::string ParseIpRouteGateway(std::string_view json);

}  // namespace KestroNetwork
