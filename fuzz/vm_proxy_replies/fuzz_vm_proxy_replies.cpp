// Feeds one reply handler of the VM proxy channel (chosen by the first byte)
// with a status (next two bytes), a transport outcome (next byte) and the
// rest as body; selector values past the handlers feed the event stream and
// the forwarded-command table. Every reply must answer exactly once, through
// its callback or the network-error callback, and nothing may throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vmproxy/vm_proxy_http_channel.h"

namespace {

int g_Answers = 0;

std::shared_ptr<Kestro::VmProxyHttpChannel> FuzzChannel() {
    static auto channel = std::make_shared<Kestro::VmProxyHttpChannel>(
        "fuzz", "https://proxy.invalid", [](Kestro::VmProxyNotification) {}, "token", [](int) {},
        [](Kestro::NetworkErrorType, Kestro::NetworkError) { ++g_Answers; }, "", "");
    return channel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    auto channel = FuzzChannel();
    const int selector = data[0] % 16;
    const int32_t status = static_cast<int32_t>(data[1] | (data[2] << 8)) - 100;
    const auto error = static_cast<Kestro::NetworkError>(data[3] % 9);
    const std::string body(reinterpret_cast<const char*>(data) + 4, size - 4);
    g_Answers = 0;
    auto count = [](auto&&...) { ++g_Answers; };
    using CK = Kestro::ClientKind;
    Kestro::HttpCallback reply;
    switch (selector) {
        case 0: reply = channel->makeGetVersionReply(count); break;
        case 1: reply = channel->makeGetStatusReply(count); break;
        case 2: reply = channel->makeListClientsReply(count, static_cast<CK>(data[1] % 5)); break;
        case 3: reply = channel->makeGetClientReply(count); break;
        case 4:
            reply = channel->makeCreateClientReply(count, static_cast<CK>(data[1] % 5),
                                                   static_cast<Kestro::VmProvider>(data[2] % 3));
            break;
        case 5: reply = channel->makeRemoveClientReply(count, "id"); break;
        case 6: reply = channel->makeAddUsbDeviceReply(count); break;
        case 7: reply = channel->makeRemoveUsbDeviceReply(count, "d"); break;
        case 8: reply = channel->makeRemoveAllUsbDevicesReply(count); break;
        case 9: reply = channel->makeRefreshSpiceTokenReply(count); break;
        case 10: reply = channel->makeSendMetricsCallback(count); break;
        case 11: reply = channel->makeCommandPostReply(count, "get_version"); break;
        case 12:
            // A forwarded command's POST answer, then the body as its result.
            channel->onForwardResponse(Kestro::ForwardCallback(Kestro::ForwardTextCallback(count)), "get_version",
                                       status, R"({"id":"f"})");
            channel->handleSSEData(body);
            return 0;
        case 13:
            channel->onForwardResponse(Kestro::ForwardCallback(Kestro::ForwardInstallCallback(count)),
                                       "get_last_install_status", status, body);
            return 0;
        default:
            channel->handleSSEData(body);
            return 0;
    }
    reply(status, error, body);
    if (g_Answers != 1) std::abort();
    return 0;
}
