#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "network/io_channel.h"

// Resolved socket addresses, tried from the front. Each entry is zero-filled
// and holds one IPv4 or IPv6 address with its port in network byte order.
using SocketAddressList = std::deque<sockaddr_storage>;

// What the TCP and UDP transports share: a descriptive name for logs, the
// remote host and port, the address families the owner allows, name
// resolution into an ordered address list, and the rule that decides which
// connect errors let a transport go on with the next address.
//
// Engine thread, except the const getters.
class NetworkIOChannel : public virtual IOChannel {
  public:
    // `allowedFamilies` holds AF_INET and/or AF_INET6.
    NetworkIOChannel(std::string name, std::string host, std::uint16_t port,
                     std::set<std::int32_t> allowedFamilies);
    ~NetworkIOChannel() override = default;

    // Resolves host and port for `socketType` (SOCK_STREAM or SOCK_DGRAM) and
    // appends the allowed results: every IPv6 address before every IPv4
    // address (IPv6 in the reverse of the resolver's order, IPv4 in its
    // order). 0 on success, even when nothing was allowed; the negative libuv
    // code when resolution failed (the list is then unchanged). Blocks until
    // the resolver answers.
    int fillAddrInfo(int socketType, SocketAddressList& list);

    // True exactly for host unreachable, network unreachable and address
    // family not supported, after a warning naming the address: errors that
    // say this address cannot work here, so the next one may.
    static bool CanFallbackToNextIpAddress(int status, const sockaddr_storage& address);

    const std::string& GetName() const { return m_Name; }
    const std::string& GetHost() const { return m_Host; }
    std::uint16_t GetPort() const { return m_Port; }
    void SetPort(std::uint16_t port) { m_Port = port; }
    const std::set<std::int32_t>& GetAllowedFamilies() const { return m_AllowedFamilies; }
    // Empty host and port 0: a TCP channel then makes a service socket
    // instead of connecting.
    bool HasNoAddress() const { return m_Host.empty() && m_Port == 0; }

    // Numeric text of the address ("127.0.0.1", "::1"); empty for another
    // family.
    static std::string AddressToString(const sockaddr_storage& address);
    // The address's port in host byte order (0 for another family).
    static std::uint16_t AddressPort(const sockaddr_storage& address);

  protected:
    // The resolver's answer for host and port, in its order, one record per
    // result (any family). 0 or a negative libuv code. The default asks
    // libuv's synchronous resolver; tests replace it to stand in for hosts
    // with addresses of both families.
    virtual int ResolveHost(int socketType, std::vector<sockaddr_storage>& results);

  private:
    std::string m_Host;
    std::uint16_t m_Port;
    std::string m_Name;
    std::set<std::int32_t> m_AllowedFamilies;
};
