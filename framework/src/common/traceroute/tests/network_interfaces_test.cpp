/*
 * Tests the interface-address getters on loopback, the parser of `ip` route JSON, and the gateway
 * lookup through a given program. The getters return the caller's buffer when they find the
 * interface and null for an unknown or null name. The gateway lookup is pointed at a script that
 * always exits with status 2, so both gateways come back empty and the failure is logged.
 */
#include "traceroute/network_interfaces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

TEST(NetworkInterfacesTest, LoopbackAddressAndMask) {
    EXPECT_TRUE(HasNetworkInterface());
    char buffer[64] = "untouched";
    // A getter that succeeds returns the same buffer it filled, so comparing pointers shows
    // success before the text is checked.
    ASSERT_EQ(GetIpv4Addr("lo", buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "127.0.0.1");
    ASSERT_EQ(GetNetMask4Addr("lo", buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "255.0.0.0");
    // The first listed entry of "lo" is IPv4: the IPv6 getter leaves the buffer.
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(GetIpv6Addr("lo", buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "untouched");
}

TEST(NetworkInterfacesTest, UnknownInterfaceIsNull) {
    char buffer[64];
    std::string log = KestroTest::CaptureLog(
        [&] { EXPECT_EQ(GetIpv4Addr("no-such-if0", buffer, sizeof(buffer)), nullptr); });
    EXPECT_TRUE(KestroTest::Contains(log, "Failed to find network interface"));
    EXPECT_EQ(GetNetMask6Addr(nullptr, buffer, sizeof(buffer)), nullptr);
}

TEST(NetworkInterfacesTest, GatewayFromIpJson) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}])", "192.0.2.1"},
        {R"([{"dst":"default","dev":"ppp0"},{"dst":"default","gateway":"fd00::1"}])", "fd00::1"},
        {"[]", ""},
        {"", ""},
        {"not json", ""},
        {R"({"gateway":"192.0.2.1"})", ""},
        {R"([{"gateway":5}])", ""},
    };
    // Every malformed or non-array input yields an empty string. In the second case the first
    // default route has no gateway, so the later one, an IPv6 address, is taken.
    for (const Case& c : cases) {
        EXPECT_EQ(KestroNetwork::ParseIpRouteGateway(c.text), c.expected) << c.text;
    }
}

TEST(NetworkInterfacesTest, FailingLookupGivesEmptyGateways) {
    KestroTest::TempDir dir;
    std::string program = dir.File("ip");
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nexit 2\n";
    }
    ::chmod(program.c_str(), 0700);
    std::pair<std::string, std::string> gateways;
    std::string log = KestroTest::CaptureLog([&] { gateways = GetLocalGateways(program); });
    EXPECT_EQ(gateways.first, "");
    EXPECT_EQ(gateways.second, "");
    // The message must be logged twice, matching the two empty results, so the second search
    // starts just past the first match.
    std::size_t first = log.find("Failed to retrieve local network gateway");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Failed to retrieve local network gateway", first + 1), std::string::npos);
}

}  // namespace
