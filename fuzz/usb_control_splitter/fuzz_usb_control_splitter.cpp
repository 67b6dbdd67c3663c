// Input: byte 0 is the read size; the rest is the stream of one client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/usb_control_protocol.h"

namespace {

// Parses one split-off object and runs the protocol's readers on the commands it knows. Parse
// failures and malformed requests return quietly, since the splitter is what this input drives.
void Dispatch(const std::string& text) {
    nlohmann::json request;
    try {
        request = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        return;
    }
    try {
        const std::string name = request["cmd"].get<std::string>();
        if (name == "connect") {
            std::string ip;
            std::uint16_t port = 0;
            (void)KestroUSB::Protocol::ReadConnectRequest(request, ip, port);
        } else if (name == "forward" || name == "unforward") {
            // at throws when "usb" is missing, and the catch below treats that as a refused
            // request.
            const nlohmann::json& usb = request.at("usb");
            if (usb.is_object() && usb.contains("bus") && usb.contains("address")) {
                (void)KestroUSB::Protocol::ToUnsigned(usb.at("bus"), 254);
                (void)KestroUSB::Protocol::ToUnsigned(usb.at("address"), 254);
            }
        }
        (void)KestroUSB::Protocol::Serialize(request);
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // Read size runs from 1 to 256: a first byte of 0 feeds one byte at a time, 255 feeds 256.
    const std::size_t chunk = 1 + data[0];
    KestroUSB::Protocol::JsonObjectSplitter splitter;
    for (std::size_t offset = 1; offset < size; offset += chunk) {
        const std::size_t length = offset + chunk <= size ? chunk : size - offset;
        std::vector<std::string> objects;
        const auto result = splitter.Feed(data + offset, length, objects);
        for (const std::string& object : objects) {
            Dispatch(object);
        }
        // Any result but Ok ends the stream, as for a refused client, but only after the objects
        // completed before it were dispatched.
        if (result != KestroUSB::Protocol::JsonObjectSplitter::Result::Ok) {
            return 0;
        }
    }
    return 0;
}
