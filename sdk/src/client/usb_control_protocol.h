#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/usb_device_manager_interface.h"

// The wire format of the daemon's JSON control protocol: the greeting, the
// device description, the reason names, the checked conversions of request
// values, the VM proxy address of a connect, and the splitter that cuts a
// plain-TCP byte stream into JSON objects.
namespace KestroUSB::Protocol {

// Compact, keys in byte order, UTF-8 kept (invalid bytes replaced).
std::string Serialize(const nlohmann::json& message);

nlohmann::json Greeting();
const char* UsbSpeedToString(std::uint8_t speed);
nlohmann::json UsbInterfaceToJson(const UsbInterfaceClass& entry);
nlohmann::json UsbDeviceToJson(const UsbDevice& device);
// The reason's name; empty for a value outside the table.
std::string DisconnectReasonName(DisconnectReason reason);

// An integer 0..max of a request. Strings, nulls, arrays and objects throw
// the JSON library's type error (the error reply carries it); fractions,
// booleans and values out of range give none.
std::optional<std::uint32_t> ToUnsigned(const nlohmann::json& value, std::uint32_t max);

// The values of a connect request that is usable.
struct ConnectRequest {
    std::string vmProvider = "legacy";
    std::string address;
    std::string ip;
    std::uint16_t port = 0;
    std::string messagingUrl;
    std::string token;
    std::string userUuid;
};
// Reads a connect request (may throw the library's errors). None when no
// usable VM proxy address results: "miraboleUrl" (when present) and
// "messagingUrl" (when not empty) must be https URLs with a host; otherwise
// "ip" must be a host and "port" 1..65535, giving "https://<ip>/<port/1000>".
// `ip` and `port` are filled as far as they were read.
std::optional<ConnectRequest> ReadConnectRequest(const nlohmann::json& request, std::string& ip,
                                                 std::uint16_t& port);

// Cuts a byte stream into consecutive JSON objects. Between objects only
// white space may come; an object may span reads and several may share one.
class JsonObjectSplitter {
  public:
    static constexpr std::size_t kMaxPending = 64 * 1024;
    enum class Result { Ok, Invalid, TooLong };

    // Appends `length` bytes and moves every completed object's text to
    // `objects`. Invalid: a byte that cannot begin an object; TooLong: an
    // object longer than kMaxPending. Nothing more is accepted after either.
    Result Feed(const std::uint8_t* data, std::size_t length, std::vector<std::string>& objects);

  private:
    std::string m_Pending;
    int m_Depth = 0;
    bool m_InString = false;
    bool m_Escape = false;
    bool m_Broken = false;
};

}  // namespace KestroUSB::Protocol
