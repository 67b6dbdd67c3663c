/*
 * Pins the control protocol's wire format with table-driven gtest cases. It covers the exact
 * greeting bytes, the shape of a device description, the disconnect reason names, the range checks
 * on request numbers, the VM proxy address a connect request yields, and how the splitter cuts
 * chunks of bytes into JSON objects. Failing rows print their input or their name, so each one
 * identifies itself.
 */
#include "client/usb_control_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KestroUSB;
using nlohmann::json;

// The expected text fixes the command order, the sorted key order ("available-cmd" before
// "version") and the version string, so a change to any of them changes what clients receive.
TEST(UsbControlProtocolTest, GreetingIsByteExact) {
    EXPECT_EQ(Protocol::Serialize(Protocol::Greeting()),
              R"({"available-cmd":["list","forward","unforward","connect","disconnect","clear-saved-devices"],"version":"4.6.2"})");
}

// Fields left unset still appear, so the count stays 13. Worked values: spec 0x0200 is written as
// 512, speed 3 indexes "High", interface keys come out sorted (class, protocol, sub_class), the
// two-byte UTF-8 character survives the dump, and speed 6 is one past the six-name table.
TEST(UsbControlProtocolTest, DeviceDescriptionHasThirteenKeys) {
    UsbDevice device;
    device.bus = 1;
    device.address = 4;
    device.spec = 0x0200;
    device.speed = 3;
    device.vendorId = 0x1234;
    device.classList = {{8, 6, 80}};
    device.deviceName = "Stick \xC3\xA9";
    const json description = Protocol::UsbDeviceToJson(device);
    EXPECT_EQ(description.size(), 13u);
    EXPECT_EQ(description["spec"], 512);
    EXPECT_EQ(description["speed"], "High");
    EXPECT_EQ(Protocol::Serialize(description["class_list"]), R"([{"class":8,"protocol":80,"sub_class":6}])");
    EXPECT_NE(Protocol::Serialize(description).find("Stick \xC3\xA9"), std::string::npos);
    EXPECT_STREQ(Protocol::UsbSpeedToString(6), "Unknown");
}

// Values 0..9 have names; 10 is one past the table and must give the empty string.
TEST(UsbControlProtocolTest, ReasonNames) {
    const char* names[] = {"Unknown",        "UserInitiated",         "VmProxyGetOut", "VmProxySslError",
                           "VmProxySSEConnectionFailed", "VmProxyTokenExpiration", "VmProxyServerDown",
                           "NetworkError",   "BSOD",                  "SpiceMainChannelError", ""};
    for (int value = 0; value <= 10; ++value) {
        EXPECT_EQ(Protocol::DisconnectReasonName(static_cast<DisconnectReason>(value)), names[value]) << value;
    }
}

// With max 254: 44 and 254 pass because the bound is inclusive, 300 is over, -1 is negative, and
// 1.5 and true are not integers; a string must throw rather than yield none.
TEST(UsbControlProtocolTest, ConversionsRefuseWhatDoesNotFit) {
    struct Case {
        json value;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {{json(44), 44}, {json(300), std::nullopt}, {json(-1), std::nullopt},
                          {json(1.5), std::nullopt}, {json(true), std::nullopt}, {json(254), 254}};
    for (const Case& c : cases) {
        EXPECT_EQ(Protocol::ToUnsigned(c.value, 254), c.expected) << c.value;
    }
    EXPECT_THROW(Protocol::ToUnsigned(json("1"), 254), json::type_error);
}

// Port 27000 gives path /27 and 999 gives /0, since only whole thousands are kept. Ports outside
// 1..65535, or ports that are not integers, become 0 and are refused. An empty ip, or one carrying
// '@' or '/', is refused. miraboleUrl wins over ip and must be https, and so must a given
// messagingUrl.
TEST(UsbControlProtocolTest, ConnectAddressTable) {
    struct Case {
        json request;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {{{"ip", "10.0.0.1"}, {"port", 27000}}, "https://10.0.0.1/27"},
        {{{"ip", "10.0.0.1"}, {"port", 999}}, "https://10.0.0.1/0"},
        {{{"ip", "10.0.0.1"}, {"port", 65536}}, std::nullopt},
        {{{"ip", "10.0.0.1"}, {"port", -1}}, std::nullopt},
        {{{"ip", "10.0.0.1"}, {"port", 1.5}}, std::nullopt},
        {{{"ip", "10.0.0.1"}, {"port", true}}, std::nullopt},
        {{{"ip", ""}, {"port", 27000}}, std::nullopt},
        {{{"ip", "evil.example@10.0.0.1"}, {"port", 27000}}, std::nullopt},
        {{{"ip", "10.0.0.1/x"}, {"port", 27000}}, std::nullopt},
        {{{"miraboleUrl", "https://proxy.example/27"}, {"ip", ""}}, "https://proxy.example/27"},
        {{{"miraboleUrl", "http://proxy.example/27"}}, std::nullopt},
        {{{"miraboleUrl", ""}}, std::nullopt},
        {{{"miraboleUrl", "https://proxy.example/27"}, {"messagingUrl", "http://proxy.example/s"}}, std::nullopt},
        {{{"miraboleUrl", "https://proxy.example/27"}, {"messagingUrl", "https://proxy.example/s"}},
         "https://proxy.example/27"},
    };
    for (const Case& c : cases) {
        std::string ip;
        std::uint16_t port = 0;
        const auto connect = Protocol::ReadConnectRequest(c.request, ip, port);
        EXPECT_EQ(connect ? std::optional<std::string>(connect->address) : std::nullopt, c.address) << c.request;
    }
    std::string ip;
    std::uint16_t port = 0;
    EXPECT_THROW(Protocol::ReadConnectRequest({{"ip", "10.0.0.1"}, {"port", "1"}}, ip, port), json::type_error);
}

TEST(UsbControlProtocolTest, SplitterTable) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> objects;
        Protocol::JsonObjectSplitter::Result last;
    };
    using R = Protocol::JsonObjectSplitter::Result;
    // Rows cover an object split over two reads, two objects in one read with white space between
    // and braces inside a string, an escaped quote that must not end the string, two non-object
    // starts, and one unfinished object longer than kMaxPending.
    const Case cases[] = {
        {"one in two", {R"({"cmd":)", R"("list"})"}, {R"({"cmd":"list"})"}, R::Ok},
        {"two in one", {"{\"a\":1} \n{\"b\":\"}{\"}"}, {R"({"a":1})", R"({"b":"}{"})"}, R::Ok},
        {"escaped quote", {R"({"a":"\"}"})"}, {R"({"a":"\"}"})"}, R::Ok},
        {"http request", {"POST / HTTP/1.1\r\n"}, {}, R::Invalid},
        {"array at top", {"[1]"}, {}, R::Invalid},
        {"too long", {"{\"a\":\"" + std::string(70000, 'x')}, {}, R::TooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh splitter, since Invalid and TooLong leave a splitter refusing all
        // later input.
        Protocol::JsonObjectSplitter splitter;
        std::vector<std::string> objects;
        R result = R::Ok;
        for (const std::string& chunk : c.chunks) {
            // Only the last chunk's result is checked, while completed objects collect across all
            // chunks.
            result = splitter.Feed(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(), objects);
        }
        EXPECT_EQ(objects, c.objects);
        EXPECT_EQ(result, c.last);
    }
}

}  // namespace
