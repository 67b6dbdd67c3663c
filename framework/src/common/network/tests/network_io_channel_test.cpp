/*
 * Tests how NetworkIOChannel turns a host into socket addresses, and two of its static helpers,
 * without opening any transport. ResolvingChannel stubs every transport operation and replaces
 * ResolveHost with a canned answer or error, so fillAddrInfo's ordering and family filtering can
 * be checked against a fixed resolver order. When no canned answer is set, the real resolver runs,
 * which the numeric-address test relies on. ConsoleLog gathers the log text so the tests can count
 * skip messages and fallback messages. The last two tests check CanFallbackToNextIpAddress per
 * error code and HasNoAddress for each empty host and port pairing.
 */
#include "network/network_io_channel.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <optional>
#include <string>
#include <vector>

#include "network/tests/transport_test_support.h"

namespace {

using State = Channel::State;
using TransportTest::ConsoleLog;

sockaddr_storage Address(const char* ip, std::uint16_t port) {
    sockaddr_storage record{};
    if (std::string(ip).find(':') != std::string::npos) {
        uv_ip6_addr(ip, port, reinterpret_cast<sockaddr_in6*>(&record));
    } else {
        uv_ip4_addr(ip, port, reinterpret_cast<sockaddr_in*>(&record));
    }
    return record;
}

// Resolution only: the transport operations are never called.
class ResolvingChannel : public NetworkIOChannel {
  public:
    // Only host, port and the allowed families matter here; the transport overrides below return
    // fixed values and are never used by these tests.
    ResolvingChannel(std::string host, std::uint16_t port, std::set<std::int32_t> families)
        : NetworkIOChannel("Resolve", std::move(host), port, std::move(families)) {}

    // Left empty, ResolveHost defers to the real resolver; set, even to an empty vector, the
    // canned path below is taken.
    std::optional<std::vector<sockaddr_storage>> answer;
    // A negative value is returned as the resolution error; zero or positive lets the canned
    // answer through.
    int status = 0;

    bool IsConnected() override { return false; }
    bool Send(const std::uint8_t*, std::uint32_t) override { return false; }
    bool TrySend(const std::uint8_t*, std::uint64_t) override { return false; }
    void OnDataReceived(std::uint8_t*, std::size_t) override {}
    void OnReceiveError(std::int32_t) override {}
    bool start(uv_loop_s*) override { return false; }
    bool stop() override { return true; }
    bool isRunning() override { return false; }
    State getChannelState() override { return State::Stopped; }
    void onChannelStateChanged(State, State) override {}

  protected:
    // Three outcomes: no canned answer defers to the base resolver, a negative status returns
    // before results is touched, and otherwise results becomes a copy of the answer with status 0.
    int ResolveHost(int socketType, std::vector<sockaddr_storage>& results) override {
        if (!answer) {
            return NetworkIOChannel::ResolveHost(socketType, results);
        }
        if (status < 0) {
            return status;
        }
        results = *answer;
        return 0;
    }
};

// Formats each entry as address, slash, port, for example "fd00::d/80", so a whole list compares
// as one vector of strings.
std::vector<std::string> Texts(const SocketAddressList& list) {
    std::vector<std::string> texts;
    for (const auto& address : list) {
        texts.push_back(NetworkIOChannel::AddressToString(address) + "/" +
                        std::to_string(NetworkIOChannel::AddressPort(address)));
    }
    return texts;
}

TEST(FillAddrInfo, OrdersIpv6FirstAndSkipsDisallowedFamilies) {
    // Resolver order: A, B (IPv4), C, D (IPv6).
    const std::vector<sockaddr_storage> answer{Address("10.0.0.1", 80), Address("10.0.0.2", 80),
                                               Address("fd00::c", 80), Address("fd00::d", 80)};
    struct Case {
        const char* what;
        std::set<std::int32_t> families;
        std::vector<std::string> expected;
        std::size_t skipLines;
    };
    // Each skipped address is expected to log one line: IPv4 only skips the two IPv6 entries, IPv6
    // only skips the two IPv4 ones, and an empty set skips all four. The IPv6 expectations list D
    // before C, while the IPv4 entries keep resolver order.
    const Case cases[] = {
        {"both allowed", {AF_INET, AF_INET6}, {"fd00::d/80", "fd00::c/80", "10.0.0.1/80", "10.0.0.2/80"}, 0},
        {"IPv4 only", {AF_INET}, {"10.0.0.1/80", "10.0.0.2/80"}, 2},
        {"IPv6 only", {AF_INET6}, {"fd00::d/80", "fd00::c/80"}, 2},
        {"nothing allowed", {}, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh channel per case, so the family set of one case cannot carry into the next.
        ResolvingChannel channel("example", 80, c.families);
        channel.answer = answer;
        SocketAddressList list;
        ConsoleLog log;
        EXPECT_EQ(channel.fillAddrInfo(SOCK_STREAM, list), 0);
        const std::string text = log.take();
        EXPECT_EQ(Texts(list), c.expected);
        std::size_t lines = 0;
        // Counts non-overlapping matches; ++at moves one character past each hit so the same match
        // is not found again.
        for (std::size_t at = 0; (at = text.find("Skipping address family", at)) != std::string::npos; ++at) {
            ++lines;
        }
        EXPECT_EQ(lines, c.skipLines) << text;
        // Only the IPv4-only case checks the wording, which names the family that was refused.
        if (c.families == std::set<std::int32_t>{AF_INET}) {
            EXPECT_NE(text.find("Skipping address family IPv6 as it is not allowed"), std::string::npos);
        }
    }
}

TEST(FillAddrInfo, FailedResolutionLeavesTheListUnchanged) {
    ResolvingChannel channel("nowhere", 80, {AF_INET, AF_INET6});
    // An empty answer is set only so the canned path runs; the negative status makes ResolveHost
    // return before the vector is copied.
    channel.answer = std::vector<sockaddr_storage>{};
    channel.status = UV_EAI_NONAME;
    // The list starts with one entry so the test can show that a failed resolution neither clears
    // it nor appends to it.
    SocketAddressList list{Address("10.9.9.9", 1)};
    EXPECT_EQ(channel.fillAddrInfo(SOCK_DGRAM, list), UV_EAI_NONAME);
    EXPECT_EQ(Texts(list), std::vector<std::string>{"10.9.9.9/1"});
}

TEST(FillAddrInfo, ResolvesNumericAddressesWithThePort) {
    // No canned answer: the real resolver handles a numeric host without a lookup, and the port
    // passed to the channel must appear on the result.
    for (const char* host : {"127.0.0.1", "::1"}) {
        ResolvingChannel channel(host, 4321, {AF_INET, AF_INET6});
        SocketAddressList list;
        ASSERT_EQ(channel.fillAddrInfo(SOCK_STREAM, list), 0) << host;
        EXPECT_EQ(Texts(list), std::vector<std::string>{std::string(host) + "/4321"});
    }
}

TEST(NetworkIOChannel, FallbackOnlyForErrorsThatRuleOutTheAddress) {
    const sockaddr_storage address = Address("10.1.2.3", 5);
    struct Case {
        int status;
        bool fallback;
    };
    // Host unreachable, network unreachable and unsupported family permit a fallback; refused,
    // timed out and success do not. The log must say "trying next address" exactly when a fallback
    // is permitted.
    for (const Case& c :
         {Case{UV_EHOSTUNREACH, true}, Case{UV_ENETUNREACH, true}, Case{UV_EAFNOSUPPORT, true},
          Case{UV_ECONNREFUSED, false}, Case{UV_ETIMEDOUT, false}, Case{0, false}}) {
        ConsoleLog log;
        EXPECT_EQ(NetworkIOChannel::CanFallbackToNextIpAddress(c.status, address), c.fallback) << c.status;
        const std::string text = log.take();
        EXPECT_EQ(text.find("trying next address") != std::string::npos, c.fallback) << text;
        if (c.fallback) {
            EXPECT_NE(text.find("for IP 10.1.2.3"), std::string::npos) << text;
        }
    }
}

TEST(NetworkIOChannel, NoAddressMeansEmptyHostAndPortZero) {
    struct Case {
        const char* host;
        std::uint16_t port;
        bool noAddress;
    };
    // Only an empty host together with port 0 counts as no address; an empty host with a port, or
    // a host with port 0, does not.
    for (const Case& c : {Case{"", 0, true}, Case{"host", 0, false}, Case{"", 80, false}}) {
        ResolvingChannel channel(c.host, c.port, {AF_INET});
        EXPECT_EQ(channel.HasNoAddress(), c.noAddress) << c.host << ":" << c.port;
    }
}

}  // namespace
