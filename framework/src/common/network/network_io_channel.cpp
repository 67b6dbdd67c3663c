/*
 * Resolves a channel's host and port into socket addresses and provides helpers for trying them
 * one after another. ResolveHost runs a synchronous libuv lookup and copies every result.
 * fillAddrInfo keeps only the allowed families and puts IPv6 addresses ahead of IPv4 ones.
 * CanFallbackToNextIpAddress decides which connect errors move on to the next address.
 * AddressToString and AddressPort read a stored address for log lines.
 */
#include "network/network_io_channel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <uv.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "logger/logger.h"

namespace {

// Names used in log lines only.
const char* FamilyName(int family) {
    switch (family) {
        case AF_INET:
            return "IPv4";
        case AF_INET6:
            return "IPv6";
        default:
            return "Unknown";
    }
}

}  // namespace

NetworkIOChannel::NetworkIOChannel(std::string name, std::string host, std::uint16_t port,
                                   std::set<std::int32_t> allowedFamilies)
    : m_Host(std::move(host)),
      m_Port(port),
      m_Name(std::move(name)),
      m_AllowedFamilies(std::move(allowedFamilies)) {}

int NetworkIOChannel::ResolveHost(int socketType, std::vector<sockaddr_storage>& results) {
    // The port is passed as a decimal service string, so getaddrinfo writes it into every address
    // it returns.
    const std::string service = std::to_string(m_Port);
    addrinfo hints{};
    // Both families are requested here; filtering by family happens later in fillAddrInfo.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    hints.ai_flags = 0;
    uv_getaddrinfo_t request{};
    int status = 0;
    {
        // Without a callback the resolution is synchronous, but libuv still
        // counts the request on the default loop with a plain counter: callers
        // on several engine threads take turns.
        static std::mutex defaultLoopMutex;
        std::lock_guard lock(defaultLoopMutex);
        // An empty host is passed as a null node. Without AI_PASSIVE, getaddrinfo then returns
        // loopback addresses.
        status = uv_getaddrinfo(uv_default_loop(), &request, nullptr,
                                m_Host.empty() ? nullptr : m_Host.c_str(), service.c_str(), &hints);
    }
    if (status < 0) {
        return status;
    }
    for (const addrinfo* entry = request.addrinfo; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage record{};
        // An address that fits is copied whole. Otherwise only its family is kept, with the rest
        // of the record zeroed.
        if (entry->ai_addr != nullptr && entry->ai_addrlen <= sizeof(record)) {
            std::memcpy(&record, entry->ai_addr, entry->ai_addrlen);
        } else {
            record.ss_family = static_cast<sa_family_t>(entry->ai_family);
        }
        results.push_back(record);
    }
    // The libuv list is freed here; `results` holds its own copies.
    uv_freeaddrinfo(request.addrinfo);
    return 0;
}

int NetworkIOChannel::fillAddrInfo(int socketType, SocketAddressList& list) {
    std::vector<sockaddr_storage> results;
    const int status = ResolveHost(socketType, results);
    if (status < 0) {
        KLOG_INFO("failed to resolve {}:{}: {} ({})", m_Host, m_Port, status, uv_strerror(status));
        return status;
    }
    for (const sockaddr_storage& result : results) {
        const int family = result.ss_family;
        // Only families in the set given at construction are kept, so an empty set keeps no
        // address.
        if (m_AllowedFamilies.count(family) == 0) {
            KLOG_INFO("Skipping address family {} as it is not allowed", FamilyName(family));
            continue;
        }
        sockaddr_storage record{};
        // Families that are allowed but are neither IPv4 nor IPv6 are dropped without a log line.
        if (family == AF_INET) {
            // Only the family's own struct size is copied; the rest of the record stays zero.
            std::memcpy(&record, &result, sizeof(sockaddr_in));
            list.push_back(record);
        } else if (family == AF_INET6) {
            std::memcpy(&record, &result, sizeof(sockaddr_in6));
            // IPv6 addresses are pushed to the front, which also reverses their order. Results
            // [A4, B6, C6] give [C6, B6, A4].
            list.push_front(record);
        }
    }
    return 0;
}

bool NetworkIOChannel::CanFallbackToNextIpAddress(int status, const sockaddr_storage& address) {
    // Only an unreachable host or network, or an unsupported family, moves on to the next address.
    // Any other error, such as a refused connection, is not a fallback case.
    if (status != UV_EHOSTUNREACH && status != UV_ENETUNREACH && status != UV_EAFNOSUPPORT) {
        return false;
    }
    KLOG_WARN("error {} ({}): address is not supported for IP {}, trying next address...", status,
              uv_err_name(status), AddressToString(address));
    return true;
}

std::string NetworkIOChannel::AddressToString(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    int status = -1;
    if (address.ss_family == AF_INET) {
        status = uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&address), text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        status = uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(&address), text, sizeof(text));
    }
    // Returns an empty string for other families, or when the conversion fails.
    return status == 0 ? std::string(text) : std::string();
}

std::uint16_t NetworkIOChannel::AddressPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    // Returns 0 for any family other than IPv4 or IPv6.
    return 0;
}
