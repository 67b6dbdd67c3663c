/*
 * Answers local network questions. An interface's address or mask text comes from one walk of
 * libuv's interface list, and interface presence comes from that list's size. The default gateways
 * come from running the ip tool with JSON output and reading the first route that has a gateway.
 * Each query fetches and frees its own list, and nothing is kept between calls.
 */
#include "traceroute/network_interfaces.h"

#include <uv.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "uv_wrapper/program.h"

namespace {

// Selects which of an interface entry's two socket addresses gets formatted.
enum class Member { Address, Mask };

char* GetInterfaceText(const char* name, char* buffer, std::size_t size, Member member, int family) {
    uv_interface_address_t* list = nullptr;
    int count = 0;
    // A failed listing is treated as an empty one, so the lookup below logs that the name was not
    // found.
    if (uv_interface_addresses(&list, &count) != 0) {
        list = nullptr;
        count = 0;
    }
    const uv_interface_address_t* found = nullptr;
    // The walk stops at the first entry whose name matches, and a null name matches nothing.
    for (int i = 0; i < count && name != nullptr; ++i) {
        if (list[i].name != nullptr && std::strcmp(list[i].name, name) == 0) {
            found = &list[i];
            break;
        }
    }
    char* result = nullptr;
    if (found == nullptr) {
        KLOG_ERROR("Failed to find network interface");
    } else {
        // Once an entry has matched, the buffer is returned whether or not a conversion below
        // wrote to it.
        result = buffer;
        if (family == AF_INET) {
            const sockaddr_in& in = member == Member::Address ? found->address.address4 : found->netmask.netmask4;
            if (in.sin_family == AF_INET && uv_ip4_name(&in, buffer, size) == 0) {
                if (member == Member::Address) {
                    KLOG_INFO("IPv4 address: {}", buffer);
                } else {
                    KLOG_INFO("IPv4 mask: {}", buffer);
                }
            }
        } else {
            const sockaddr_in6& in6 = member == Member::Address ? found->address.address6 : found->netmask.netmask6;
            if (in6.sin6_family == AF_INET6 && uv_ip6_name(&in6, buffer, size) == 0) {
                if (member == Member::Address) {
                    KLOG_INFO("IPv6 address: {}", buffer);
                } else {
                    KLOG_INFO("IPv6 mask: {}", buffer);
                }
            }
        }
    }
    // The list is freed only after the text has been copied into the caller's buffer.
    if (list != nullptr) {
        uv_free_interface_addresses(list, count);
    }
    return result;
}

}  // namespace

char* GetIpv4Addr(const char* name, char* buffer, std::size_t size) {
    return GetInterfaceText(name, buffer, size, Member::Address, AF_INET);
}
char* GetIpv6Addr(const char* name, char* buffer, std::size_t size) {
    return GetInterfaceText(name, buffer, size, Member::Address, AF_INET6);
}
char* GetNetMask4Addr(const char* name, char* buffer, std::size_t size) {
    return GetInterfaceText(name, buffer, size, Member::Mask, AF_INET);
}
char* GetNetMask6Addr(const char* name, char* buffer, std::size_t size) {
    return GetInterfaceText(name, buffer, size, Member::Mask, AF_INET6);
}

bool HasNetworkInterface() {
    uv_interface_address_t* list = nullptr;
    int count = 0;
    if (uv_interface_addresses(&list, &count) != 0) {
        return false;
    }
    uv_free_interface_addresses(list, count);
    // A failed listing returns false; otherwise any entry at all makes this true.
    return count > 0;
}

namespace KestroNetwork {

std::string ParseIpRouteGateway(std::string_view text) {
    // Parsing without exceptions yields a discarded value on bad text, which is not an array, so
    // bad text gives an empty string.
    nlohmann::json routes = nlohmann::json::parse(text, nullptr, false);
    if (!routes.is_array()) {
        return {};
    }
    for (const auto& route : routes) {
        // Routes without a string "gateway" are skipped, so the first route that has one wins.
        if (route.is_object() && route.contains("gateway") && route["gateway"].is_string()) {
            return route["gateway"].get<std::string>();
        }
    }
    return {};
}

}  // namespace KestroNetwork

std::pair<std::string, std::string> GetLocalGateways(const std::string& ipProgram) {
    std::string gateways[2];
    const char* families[2] = {"-4", "-6"};
    // Index 0 holds the IPv4 result and index 1 the IPv6 result, matching the order of the
    // returned pair.
    for (int i = 0; i < 2; ++i) {
        KestroUtils::Program::Result result = KestroUtils::RunProgram(
            {ipProgram, "-j", families[i], "route", "show", "default"}, KestroNetwork::kGatewayLookupLimitMs);
        // A non-zero exit, a timeout or a signal leaves that family's gateway empty and moves on
        // to the next family.
        if (result.exitStatus != 0 || result.timedOut || result.termSignal != 0) {
            KLOG_ERROR("Failed to retrieve local network gateway with route (error {}, timeout {})",
                       result.exitStatus, result.timedOut);
            continue;
        }
        gateways[i] = KestroNetwork::ParseIpRouteGateway(result.out);
    }
    return {gateways[0], gateways[1]};
}
