// Bytes from the browser's debugging pipe reach a client with two commands
// waiting.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/browser/devtools/devtools_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The clock starts at zero and is captured by reference, so the time function handed to the
    // client sees the later advance.
    int64_t now = 0;
    KestroPlatform::DevToolsClient client([](const std::string&) { return true; }, [&now] { return now; },
                                          [](const KestroPlatform::DevToolsEvent&) {});
    client.Send("Target.getTargets", nullptr, [](const KestroPlatform::DevToolsResponse&) {});
    // The second command adds an "S1" argument, so both call forms are waiting when the piped
    // bytes arrive.
    client.Send("Page.enable", nullptr, [](const KestroPlatform::DevToolsResponse&) {}, "S1");
    client.OnBytes(std::span<const uint8_t>(data, size));
    // Moving the clock a full timeout past the sends lets ExpireRequests act on whatever the bytes
    // left unanswered.
    now += KestroPlatform::DevToolsClient::kRequestTimeoutMs;
    client.ExpireRequests();
    client.Close();
    return 0;
}
