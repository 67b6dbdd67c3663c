/*
 * Parses any bytes as a client's upgrade request under a fixed port and origin policy, and as a
 * server's answer to a fixed key. It traps if an accepted parse claims more bytes than it was
 * given.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/websocket_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Websocket::UpgradePolicy policy;
    policy.port = 60000;
    policy.allowedOrigins = {"file://"};
    const Websocket::UpgradeRequest request = Websocket::ParseUpgradeRequest(text, policy);
    if (request.verdict == Websocket::UpgradeVerdict::Accepted && request.consumed > size) {
        __builtin_trap();
    }
    const Websocket::UpgradeAnswer answer = Websocket::ParseUpgradeAnswer(text, "dGhlIHNhbXBsZSBub25jZQ==");
    if (answer.verdict == Websocket::AnswerVerdict::Accepted && answer.consumed > size) {
        __builtin_trap();
    }
    return 0;
}
