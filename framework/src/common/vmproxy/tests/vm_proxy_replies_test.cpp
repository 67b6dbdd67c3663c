// The reply handlers, the stream reader and the forwarded-command table of
// VmProxyHttpChannel, fed directly (no socket, manual clock).
#include <gtest/gtest.h>

#include "utils/defines.h"
#include "vmproxy/vm_proxy_http_channel.h"

namespace {

using Kestro::ClientKind;
using Kestro::NetworkError;
using Kestro::VmProxyHttpChannel;
using Kestro::VmProxyNotification;
using nlohmann::json;

// Each channel this fixture builds logs every notification, BSOD code and network error as text in
// `log`, and reads time from `now`, which starts at 1000 s and moves only when a test changes it.
class RepliesTest : public ::testing::Test {
  protected:
    std::shared_ptr<VmProxyHttpChannel> make(bool withNetworkErrorCallback = true) {
        auto onError = withNetworkErrorCallback
                           ? VmProxyHttpChannel::NetworkErrorCallback([this](auto type, auto error) {
                                 log.push_back(fmt::format("neterr {} {}", Kestro::NetworkErrorTypeLogName(type),
                                                           Kestro::NetworkErrorName(error)));
                             })
                           : VmProxyHttpChannel::NetworkErrorCallback();
        // The metrics and stream URLs are empty, so metrics go to "/stats" on the base URL and the
        // stream URL is formed from the base URL.
        auto channel = std::make_shared<VmProxyHttpChannel>(
            "a", "https://proxy.example/", [this](VmProxyNotification n) { log.push_back(fmt::format("note {}", n)); },
            "tok", [this](int code) { log.push_back(fmt::format("bsod {}", code)); }, onError, "", "");
        // A manual clock lets the forward-result timeouts below be triggered by advancing `now`
        // instead of waiting.
        channel->setClock([this] { return now; });
        return channel;
    }
    std::vector<std::string> log;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

TEST_F(RepliesTest, VersionAndStatusReplies) {
    auto channel = make();
    auto version = channel->makeGetVersionReply(
        [&](int code, std::string_view v) { log.push_back(fmt::format("version {} {}", code, v)); });
    struct Case {
        int32_t status;
        NetworkError error;
        std::string body;
        std::string expected;
    };
    // The cases trace CheckHttpErrorCode and the parser. 200 with a valid body gives 0 and the
    // version. 500 gives 500. Status 0 with no transport error gives 1000. A body that is not
    // JSON, or a version that is not a string, gives 1001. Transport errors go to the
    // network-error callback and not to the caller.
    const Case cases[] = {
        {200, NetworkError::None, R"({"data":{"version":"1.0"},"extra":1})", "version 0 1.0"},
        {500, NetworkError::None, R"({"data":{"version":"1.0"}})", "version 500 "},
        {0, NetworkError::None, "", "version 1000 "},
        {200, NetworkError::None, "nope", "version 1001 "},
        {200, NetworkError::None, R"({"data":{"version":1}})", "version 1001 "},
        {0, NetworkError::Timeout, "", "neterr Connect Timeout"},
        {0, NetworkError::TlsVerification, "", "neterr Connect TlsVerification"},
    };
    for (const auto& c : cases) {
        log.clear();
        version(c.status, c.error, c.body);
        ASSERT_FALSE(log.empty()) << c.expected;
        EXPECT_EQ(log.back(), c.expected);
    }
    // `log` is cleared on every pass, so this looks at the last case: TlsVerification first raises
    // kVmProxySslError, then the network-error callback runs.
    EXPECT_EQ(log.front(), "note kVmProxySslError");

    auto status = channel->makeGetStatusReply([&](int code, bool r, bool u, VmProxyNotification s) {
        log.push_back(fmt::format("status {} {} {} {}", code, r, u, s));
    });
    status(200, NetworkError::None, R"({"data":{"reachable":true,"streamer_up":false,"vm_status":"reboot"},"meta":{"version":"1"}})");
    EXPECT_EQ(log.back(), "status 0 true false kVmProxyVmReboot");
    status(200, NetworkError::None, R"({"data":{"reachable":true,"streamer_up":true,"vm_status":"up"}})");
    // The second body has no "meta" member; it is answered with 1001, and reachable, streamer and
    // status all take their defaults.
    EXPECT_EQ(log.back(), "status 1001 false false kVmProxyUndefined");
}

TEST_F(RepliesTest, ATransportFailureWithoutNetworkErrorCallbackAnswersTheCaller) {
    auto channel = make(false);
    // reportNetworkError returns false when there is no callback, so the timeout reaches the
    // caller as 1000.
    channel->makeGetVersionReply([&](int code, std::string_view) { log.push_back(fmt::format("v {}", code)); })(
        0, NetworkError::Timeout, "");
    EXPECT_EQ(log, std::vector<std::string>{"v 1000"});
}

TEST_F(RepliesTest, ListClientsKeepsTheRequestedKind) {
    auto channel = make();
    const std::string body =
        R"({"data":[{"type":"usb","id":"u1"},{"type":"main","id":"m1"},{"type":"usb","id":"u2"}],"meta":{"total":3,"count":3}})";
    // For Usb, the ids are "u1u2", the total is 3 (taken from meta) and the count is 2 (the
    // records kept). For All, all three records are kept and the count is 3.
    for (const auto kind : {ClientKind::Usb, ClientKind::All}) {
        channel->makeListClientsReply([&](int code, const auto& clients, int total, int count) {
            std::string ids;
            for (auto& c : clients) ids += c.id();
            log.push_back(fmt::format("{} {} {} {}", code, ids, total, count));
        }, kind)(200, NetworkError::None, body);
    }
    // A list request that times out is answered to the caller as 1000, even though a network-error
    // callback is set.
    channel->makeListClientsReply([&](int code, const auto&, int, int) { log.push_back(fmt::format("{}", code)); },
                                  ClientKind::All)(0, NetworkError::Timeout, "");
    EXPECT_EQ(log, (std::vector<std::string>{"0 u1u2 3 2", "0 u1m1u2 3 3", "1000"}));
}

TEST_F(RepliesTest, CreateClientReadsByKindAndKeepsTheFirstId) {
    auto channel = make();
    auto record = [&](int code, std::string_view id, std::string_view token, int32_t family, uint64_t expiry,
                      std::string_view spice, std::string_view end) {
        log.push_back(fmt::format("{} {} {} {} {} {} {}", code, id, token, family, expiry, spice, end));
    };
    struct Case {
        ClientKind kind;
        Kestro::VmProvider provider;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {ClientKind::Main, Kestro::VmProvider::Legacy,
         R"({"data":{"id":"c1","streamingtoken":"t","streamingtoken_expiry":5.0,"remote":"::1"}})", "0 c1 t 10 5  "},
        {ClientKind::Main, Kestro::VmProvider::Legacy,
         R"({"data":{"id":"c2","streamingtoken":"t","streamingtoken_expiry":5,"remote":"host.example","end_of_session":"e"}})",
         "0 c2 t 0 5  e"},
        {ClientKind::Main, Kestro::VmProvider::Legacy,
         R"({"data":{"id":"c3","streamingtoken":"t","streamingtoken_expiry":5,"remote":"1.2.3.4","end_of_session":7}})",
         "0 c3 t 2 5  "},
        {ClientKind::Launcher, Kestro::VmProvider::Legacy, R"({"data":{"id":"l","streamingtoken":"t"}})",
         "1001   0 0  "},
        {ClientKind::Launcher, Kestro::VmProvider::Legacy, R"({"data":{"id":"l","spice_secret":"s"}})",
         "0 l s 0 0  "},
        {ClientKind::Usb, Kestro::VmProvider::OpenStack, R"({"data":{"id":"u","spice_url":"wss://x"}})",
         "0 u  0 0 wss://x "},
        {ClientKind::Usb, Kestro::VmProvider::Legacy, R"({"data":{"id":"u","tlskey":"k"}})", "0 u k 0 0  "},
        {ClientKind::Main, Kestro::VmProvider::Legacy, R"({"data":{"id":"c9"}})", "1001   0 0  "},
    };
    for (const auto& c : cases) {
        channel->makeCreateClientReply(record, c.kind, c.provider)(201, NetworkError::None, c.body);
        EXPECT_EQ(log.back(), c.expected) << c.body;
    }
    // Three main clients were created, yet only the first id, "c1", is kept.
    EXPECT_EQ(channel->getClientId(), "c1");
}

TEST_F(RepliesTest, RemovalsAndUsbReplies) {
    auto channel = make();
    auto removed = [&](int code, std::string_view id) { log.push_back(fmt::format("{} {}", code, id)); };
    // For removeClient, 204 gives 0, a timeout gives 1000 to the caller and 404 passes through.
    // For removeUsbDevice, 404 with an error body gives 404 and 404 with an empty body gives 1001.
    // A transport error goes to the network-error callback as a Read error.
    channel->makeRemoveClientReply(removed, "m1")(204, NetworkError::None, "ignored");
    channel->makeRemoveClientReply(removed, "m1")(0, NetworkError::Timeout, "");
    channel->makeRemoveClientReply(removed, "m1")(404, NetworkError::None, "");
    channel->makeRemoveUsbDeviceReply(removed, "d1")(404, NetworkError::None, R"({"error":{"message":"gone"}})");
    channel->makeRemoveUsbDeviceReply(removed, "d1")(404, NetworkError::None, "");
    channel->makeRemoveUsbDeviceReply(removed, "d1")(0, NetworkError::Other, "");
    channel->makeAddUsbDeviceReply([&](int code, int port, std::string_view id) {
        log.push_back(fmt::format("add {} {} {}", code, port, id));
    })(201, NetworkError::None, R"({"data":{"id":"d","port":4001.0}})");
    channel->makeRemoveAllUsbDevicesReply([&](int code) { log.push_back(fmt::format("all {}", code)); })(
        0, NetworkError::Timeout, "");
    EXPECT_EQ(log, (std::vector<std::string>{"0 m1", "1000 m1", "404 m1", "404 d1", "1001 d1", "neterr Read Other",
                                             "add 0 4001 d", "all 1000"}));
}

TEST_F(RepliesTest, MetricTransportFailuresCountDroppedBatches) {
    auto channel = make();
    auto metrics = channel->makeSendMetricsCallback([&](int code) { log.push_back(std::to_string(code)); });
    // Each transport failure counts one dropped batch. The success that follows does not reset the
    // count, so it stays at 3.
    for (int i = 0; i < 3; ++i) metrics(0, NetworkError::Timeout, "");
    metrics(200, NetworkError::None, "");
    EXPECT_EQ(log, (std::vector<std::string>{"1000", "1000", "1000", "0"}));
    EXPECT_EQ(channel->droppedMetricBatches(), 3u);
}

TEST_F(RepliesTest, RepliesDroppedByTeardownAreNotDelivered) {
    auto channel = make();
    auto reply = channel->makeGetVersionReply([&](int code, std::string_view) { log.push_back(std::to_string(code)); });
    // Before teardown, an aborted request still reaches the network-error callback. After
    // teardown, m_Dropping makes guarded() discard it silently.
    reply(0, NetworkError::ConnectionAborted, "");
    EXPECT_EQ(log, std::vector<std::string>{"neterr Connect ConnectionAborted"});
    channel->teardown(0);
    log.clear();
    reply(0, NetworkError::ConnectionAborted, "");
    EXPECT_TRUE(log.empty());
}

TEST_F(RepliesTest, RequestsAreRefusedWhileTheStreamDisconnects) {
    auto channel = make();
    channel->disconnectStream();
    // A second disconnect leaves the channel refusing requests, as before.
    channel->disconnectStream();
    channel->getStatus([&](int code, bool, bool, VmProxyNotification) { log.push_back(fmt::format("s {}", code)); }, 0, 2);
    channel->removeClient("x", [&](int code, std::string_view id) { log.push_back(fmt::format("r {} {}", code, id)); }, 0, 2);
    channel->getKestroManagerVersion([&](int code, std::string_view) { log.push_back(fmt::format("f {}", code)); }, 0, 2);
    channel->setKestroManagerDegradedMode(true, [&](int code) { log.push_back(fmt::format("d {}", code)); }, 0, 2);
    // refreshSpiceToken with a Legacy provider is ignored before the disconnect check is reached,
    // so it adds nothing to the log.
    channel->refreshSpiceToken(Kestro::VmProvider::Legacy, "x", [&](int, std::string_view) { log.push_back("spice"); }, 0, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"s -1", "r -1 x", "f -1", "d -1"}));
}

TEST_F(RepliesTest, StreamMessagesOfEveryShape) {
    auto channel = make();
    // Of the status words, only "rebooting" gives a notification here. A BSOD code that is not a
    // number gives -1, and 1e300 is clamped to 2147483647. Errors, unknown types, arrays and
    // non-JSON text are ignored.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"({"type":"event","event":"status_changed","data":"rebooting"})", {"note kVmProxyVmReboot"}},
        {R"({"type":"event","event":"status_changed","data":"running"})", {}},
        {R"({"type":"event","event":"status_changed","data":5})", {}},
        {R"({"type":"event","event":"bsod","data":"x"})", {"bsod -1"}},
        {R"({"type":"event","event":"bsod","data":1e300})", {"bsod 2147483647"}},
        {R"({"type":"event","event":"vm_reachable","data":true})", {"note kVmProxyVmReachable"}},
        {R"({"type":"event","event":"getout"})", {"note kVmProxyGetOut"}},
        {R"({"type":"event","event":"l2tp","data":{"resp":"a","err":"b"}})", {}},
        {R"({"type":"error","x":1})", {}},
        {R"({"type":"other"})", {}},
        {R"({"type":3})", {}},
        {"[1,2]", {}},
        {"not json", {}},
    };
    for (const auto& [text, expected] : cases) {
        log.clear();
        channel->handleSSEData(text);
        EXPECT_EQ(log, expected) << text;
    }
    // After "getout" the stream is never reopened.
    EXPECT_FALSE(channel->isSSERetryAllowed());
}

TEST_F(RepliesTest, ForwardResultsEarlyLateExpiredAndCapped) {
    auto channel = make();
    auto text = [&](const char* tag) {
        return Kestro::ForwardCallback(Kestro::ForwardTextCallback(
            [this, tag](int code, std::string_view v) { log.push_back(fmt::format("{} {} {}", tag, code, v)); }));
    };
    auto result = [](const std::string& id, const json& data) {
        return json{{"type", "forward"}, {"id", id}, {"data", data}}.dump();
    };
    const json version = {{"err", 0}, {"data", {{"type", "get_version"}, {"value", "9"}}}};
    // Late: filed first, then the result.
    channel->onForwardResponse(text("late"), "get_version", 200, R"({"id":"f1"})");
    channel->handleSSEData(result("f1", version));
    // Early: the result first, kept until the answer.
    channel->handleSSEData(result("f2", version));
    channel->onForwardResponse(text("early"), "get_version", 200, R"({"id":"f2"})");
    // Errors of the POST and of the result.
    channel->onForwardResponse(text("post500"), "get_version", 500, "");
    channel->onForwardResponse(text("noid"), "get_version", 200, R"({"x":1})");
    channel->onForwardResponse(text("err"), "get_version", 200, R"({"id":"f3"})");
    channel->handleSSEData(result("f3", {{"err", 3}, {"error", "bad"}}));
    channel->onForwardResponse(text("unknown"), "get_version", 200, R"({"id":"f4"})");
    channel->handleSSEData(result("f4", {{"err", 0}, {"data", {{"type", "is_streamer_reachable"}, {"value", true}}}}));
    channel->onForwardResponse(text("kind"), "get_version", 200, R"({"id":"f5"})");
    channel->handleSSEData(result("f5", {{"err", 0}, {"data", {{"type", "configure_drive"}, {"value", true}}}}));
    EXPECT_EQ(log, (std::vector<std::string>{"late 0 9", "early 0 9", "post500 500 ", "noid 1001 ", "err 3 ",
                                             "unknown 1001 ", "kind 0 "}));
    // Every command was answered, so neither filed commands nor parked results remain.
    EXPECT_EQ(channel->pendingForwardCount(), 0u);

    // A result that never comes is answered with 1000 once it is overdue.
    log.clear();
    channel->onForwardResponse(text("never"), "get_version", 200, R"({"id":"f6"})");
    // Moving exactly by the timeout makes the command overdue. The keep-alive delivery then sweeps
    // the table and answers it with 1000.
    now += Kestro::kForwardResultTimeout;
    channel->onStreamDelivery(200, Kestro::HttpMessage::SSEType::KeepAlive, "");
    EXPECT_EQ(log, std::vector<std::string>{"never 1000 "});

    // The table is bounded: the oldest waiting command gives way.
    log.clear();
    // kMaxPendingForwards + 1 commands are filed, each 1 ms apart, so their ages differ. The last
    // one pushes out the oldest, "g0", with 1000, and the table stays at the cap.
    for (std::size_t i = 0; i <= Kestro::kMaxPendingForwards; ++i) {
        now += std::chrono::milliseconds(1);
        channel->onForwardResponse(text("cap"), "get_version", 200, json{{"id", "g" + std::to_string(i)}}.dump());
    }
    EXPECT_EQ(log, std::vector<std::string>{"cap 1000 "});
    EXPECT_EQ(channel->pendingForwardCount(), Kestro::kMaxPendingForwards);
}

TEST_F(RepliesTest, LastInstallStatusResults) {
    auto channel = make();
    auto install = Kestro::ForwardCallback(Kestro::ForwardInstallCallback(
        [this](int code, kestrostatus::InstallationStatus s, std::string_view n, std::string_view v, int a, int b,
               int c, int d) {
            log.push_back(fmt::format("{} {} {} {} {} {} {} {}", code, static_cast<int>(s), n, v, a, b, c, d));
        }));
    const json results[] = {
        {{"err", 0}, {"data", {{"type", "get_last_install_status"}, {"value", "success"}, {"data", {{"status", "StartingInstall"}}}}}},
        {{"err", 0}, {"data", {{"type", "get_last_install_status"}, {"value", "no"}, {"data", {{"status", "StartingInstall"}}}}}},
        {{"err", 0}, {"data", {{"type", "get_last_install_status"}, {"value", "success"}}}},
    };
    int n = 0;
    for (const auto& r : results) {
        const std::string id = "i" + std::to_string(n++);
        channel->onForwardResponse(install, "get_last_install_status", 200, json{{"id", id}}.dump());
        channel->handleSSEData(json{{"type", "forward"}, {"id", id}, {"data", r}}.dump());
    }
    // Only the first result, with value "success" and a status inside "data", reports a non-zero
    // status. Numbers that are absent read as -1.
    EXPECT_EQ(log, (std::vector<std::string>{"0 40   -1 -1 -1 -1", "0 0   -1 -1 -1 -1", "0 0   -1 -1 -1 -1"}));
}

TEST(VmProxyChannelStaticTest, HttpErrorCodesAndParseReports) {
    // The cases: a status equal to the expected one gives 0, another positive status passes
    // through, and 0 or a negative status gives 1000.
    EXPECT_EQ(VmProxyHttpChannel::CheckHttpErrorCode(200, 200, "x", ""), 0);
    EXPECT_EQ(VmProxyHttpChannel::CheckHttpErrorCode(204, 200, "x", ""), 204);
    EXPECT_EQ(VmProxyHttpChannel::CheckHttpErrorCode(0, 200, "x", ""), 1000);
    EXPECT_EQ(VmProxyHttpChannel::CheckHttpErrorCode(-5, 200, "x", "b"), 1000);
    json reported;
    auto previous = Defines::EventReportCallback;
    // The global report callback is swapped here and restored before the assertions, so later
    // tests see the previous one even if a check fails.
    SetEventReportCallback([&](const std::string& name, const json& payload) {
        if (name == "VMPJsonParseFailed") reported = payload;
    });
    // A cut-off JSON text: the report carries only its location and length, never the token-like
    // content.
    const std::string cut = R"({"token":"abcdefabcdefabcdefabcdef)";
    EXPECT_FALSE(VmProxyHttpChannel::ParseJson(cut, "here"));
    SetEventReportCallback(previous);
    EXPECT_EQ(reported, (json{{"location", "here"}, {"length", cut.size()}}));
    // Space, "/" and "%" are percent-encoded with uppercase hex; "~" is kept.
    EXPECT_EQ(VmProxyHttpChannel::EscapePathSegment("a b/c%~"), "a%20b%2Fc%25~");
}

}  // namespace
