/*
 * Builds the daemon's outgoing JSON messages and checks incoming ones. Replies are nlohmann::json
 * values that Serialize turns into text; a device description combines UsbDeviceToJson,
 * UsbInterfaceToJson and UsbSpeedToString. ReadConnectRequest uses ToUnsigned for the port and a
 * URL split to turn a connect request into a VM proxy address. JsonObjectSplitter keeps its parse
 * state between Feed calls, so one splitter must serve a single stream from its first byte on.
 */
#include "client/usb_control_protocol.h"

#include <algorithm>

#include "platform/daemon_version.h"
#include "utils/network_utils.h"

namespace KestroUSB::Protocol {

// Indent -1 gives a single line. The replace handler substitutes invalid UTF-8 instead of
// throwing, so strings from devices cannot make a reply fail.
std::string Serialize(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json Greeting() {
    return {{"available-cmd", {"list", "forward", "unforward", "connect", "disconnect", "clear-saved-devices"}},
            {"version", kVersion}};
}

// Six names cover values 0..5; 6 and above fall back to "Unknown", the same text as 0.
const char* UsbSpeedToString(std::uint8_t speed) {
    static constexpr const char* kNames[] = {"Unknown", "Low", "Full", "High", "Super", "SuperPlus"};
    return speed < std::size(kNames) ? kNames[speed] : "Unknown";
}

nlohmann::json UsbInterfaceToJson(const UsbInterfaceClass& entry) {
    return {{"class", entry.classCode}, {"sub_class", entry.subClass}, {"protocol", entry.protocol}};
}

// Every field is emitted, empty or not, so the description always has 13 keys. The class list
// starts as an explicit array, so a device without interfaces gives [] rather than null.
nlohmann::json UsbDeviceToJson(const UsbDevice& device) {
    nlohmann::json classes = nlohmann::json::array();
    for (const UsbInterfaceClass& entry : device.classList) {
        classes.push_back(UsbInterfaceToJson(entry));
    }
    return {{"bus", device.bus},
            {"address", device.address},
            {"port_chain", device.portChain},
            {"spec", device.spec},
            {"class_list", std::move(classes)},
            {"speed", UsbSpeedToString(device.speed)},
            {"vid", device.vendorId},
            {"vendor_name", device.vendorName},
            {"pid", device.productId},
            {"product_name", device.productName},
            {"device_name", device.deviceName},
            {"manufacturer", device.manufacturer},
            {"serial", device.serial}};
}

std::string DisconnectReasonName(DisconnectReason reason) {
    static constexpr const char* kNames[] = {"Unknown",
                                             "UserInitiated",
                                             "VmProxyGetOut",
                                             "VmProxySslError",
                                             "VmProxySSEConnectionFailed",
                                             "VmProxyTokenExpiration",
                                             "VmProxyServerDown",
                                             "NetworkError",
                                             "BSOD",
                                             "SpiceMainChannelError"};
    // The cast to a signed value makes a negative enumerator fail the first test instead of
    // indexing before the table.
    const auto value = static_cast<std::int32_t>(reason);
    return value >= 0 && static_cast<std::size_t>(value) < std::size(kNames) ? kNames[value] : "";
}

// Signed and unsigned integers are checked separately. json(44) built from an int is a signed
// integer, so it takes the second branch and must be >= 0 and <= max. Unsigned values are compared
// as 64 bits before narrowing, so 4294967296 with max 65535 gives none instead of wrapping to 0.
std::optional<std::uint32_t> ToUnsigned(const nlohmann::json& value, std::uint32_t max) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= max ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(number)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= 0 && static_cast<std::uint64_t>(number) <= max
                   ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(number))
                   : std::nullopt;
    }
    if (value.is_number_float() || value.is_boolean()) {
        return std::nullopt;
    }
    // Not a number: the library's own type error.
    (void)value.get<std::uint32_t>();
    return std::nullopt;
}

namespace {

// The literal prefix test rejects other schemes and other letter cases before any parsing; the
// split must then agree on https, find a host and find no user part.
bool IsHttpsWithHost(const std::string& url) {
    if (url.rfind("https://", 0) != 0) {
        return false;
    }
    const KestroUtils::UrlParts parts = KestroUtils::SplitUrl(url);
    return parts.scheme == "https" && !parts.host.empty() && parts.user.empty();
}

}  // namespace

// Optional string fields throw the library's type error when they are not strings, and vmProvider
// keeps "legacy" when absent. A miraboleUrl takes precedence and leaves ip and port as the caller
// passed them. Otherwise each ip or port present is written to the caller's variables before any
// check.
std::optional<ConnectRequest> ReadConnectRequest(const nlohmann::json& request, std::string& ip,
                                                 std::uint16_t& port) {
    ConnectRequest connect;
    if (request.contains("vmProvider")) {
        connect.vmProvider = request.at("vmProvider").get<std::string>();
    }
    if (request.contains("messagingUrl")) {
        connect.messagingUrl = request.at("messagingUrl").get<std::string>();
    }
    if (request.contains("token")) {
        connect.token = request.at("token").get<std::string>();
    }
    if (request.contains("userUuid")) {
        connect.userUuid = request.at("userUuid").get<std::string>();
    }
    if (request.contains("miraboleUrl")) {
        connect.address = request.at("miraboleUrl").get<std::string>();
        if (!IsHttpsWithHost(connect.address)) {
            return std::nullopt;
        }
    } else {
        if (request.contains("ip")) {
            ip = request.at("ip").get<std::string>();
        }
        if (request.contains("port")) {
            // A port that is out of range, fractional or boolean becomes 0, which the next test
            // refuses.
            port = static_cast<std::uint16_t>(ToUnsigned(request.at("port"), 65535).value_or(0));
        }
        if (ip.empty() || port == 0) {
            return std::nullopt;
        }
        connect.address = "https://" + ip + "/" + std::to_string(port / 1000);
        // The ip must be a host on its own, not a way to reach another one.
        const KestroUtils::UrlParts parts = KestroUtils::SplitUrl(connect.address);
        // Splitting the rebuilt URL again catches an ip that carries URL syntax, as in the test's
        // '@' and '/' rows: the host must come back identical, with no user and no explicit port.
        if (parts.host != ip || !parts.user.empty() || parts.port != 0) {
            return std::nullopt;
        }
    }
    // Checked on both paths; an absent or empty messagingUrl is allowed.
    if (!connect.messagingUrl.empty() && !IsHttpsWithHost(connect.messagingUrl)) {
        return std::nullopt;
    }
    connect.ip = ip;
    connect.port = port;
    return connect;
}

// Works byte by byte, keeping depth, string and escape state in members so an object may span
// calls. White space between objects is dropped, while white space inside an object is kept.
// Objects completed before a failing byte stay in `objects`.
JsonObjectSplitter::Result JsonObjectSplitter::Feed(const std::uint8_t* data, std::size_t length,
                                                    std::vector<std::string>& objects) {
    if (m_Broken) {
        return Result::Invalid;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(data[i]);
        if (m_Depth == 0) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                continue;
            }
            if (c != '{') {
                m_Broken = true;
                return Result::Invalid;
            }
        }
        // The check runs before the byte is stored, so an object holds at most kMaxPending bytes;
        // the test's 70006-byte object fails when byte 65537 arrives.
        if (m_Pending.size() >= kMaxPending) {
            m_Broken = true;
            return Result::TooLong;
        }
        m_Pending.push_back(c);
        if (m_InString) {
            // Inside a string only the backslash and the closing quote matter, so braces there
            // leave the depth unchanged.
            if (m_Escape) {
                m_Escape = false;
            } else if (c == '\\') {
                m_Escape = true;
            } else if (c == '"') {
                m_InString = false;
            }
            continue;
        }
        if (c == '"') {
            m_InString = true;
        } else if (c == '{' || c == '[') {
            ++m_Depth;
        } else if (c == '}' || c == ']') {
            // Returning to depth 0 completes one top-level object. Clearing after the move gives
            // the moved-from string a known empty state for the next object.
            if (--m_Depth == 0) {
                objects.push_back(std::move(m_Pending));
                m_Pending.clear();
            }
        }
    }
    return Result::Ok;
}

}  // namespace KestroUSB::Protocol
