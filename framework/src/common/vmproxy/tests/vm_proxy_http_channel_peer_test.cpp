// VmProxyHttpChannel against the stand-in VM proxy: requests on the wire,
// replies, the event stream, forwarded commands, metrics, trust and secrets.
#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "testing/log_capture.h"
#include "vm_proxy_peer_fixture.h"
#include "vmproxy/vm_proxy_http_channel.h"

namespace {

using namespace std::chrono_literals;
using Kestro::ClientKind;
using Kestro::NetworkError;
using Kestro::NetworkErrorType;
using Kestro::VmProxyHttpChannel;
using Kestro::VmProxyNotification;
using VmProxyTest::Recorder;
using VmProxyTest::VmProxyPeer;

// Bearer handed to every channel that ChannelRun builds. Tests compare each request's
// Authorization header with "Bearer " plus this value, and the secrets test checks that its
// "bearer-SECRET" prefix never reaches the log.
constexpr const char* kBearer = "bearer-SECRET-0123456789abcdef";

// Turns a notification into one fixed text line. The channel callback records this line and the
// tests wait for or count the same string, so both sides always agree on the text.
std::string Note(VmProxyNotification n) {
    return "note " + Kestro::VmProxyNotificationName(n);
}

// Runs one channel on its own engine for the length of a test. The constructor wires the channel's
// notification, bsod and network-error callbacks into events, starts the engine, adds the channel
// and waits for the started note. The destructor undoes these steps in reverse order.
class ChannelRun {
  public:
    ChannelRun(const std::string& baseUrl, const std::string& caFile, const std::string& metricsUrl = "",
               const std::string& streamUrl = "") {
        // The callbacks capture this and write into the members. The destructor body tears the
        // channel down before those members are destroyed, so no callback writes into a destroyed
        // Recorder.
        channel = std::make_shared<VmProxyHttpChannel>(
            "agent7", baseUrl, [this](VmProxyNotification n) { events.add(Note(n)); }, kBearer,
            [this](int code) { events.add("bsod " + std::to_string(code)); },
            [this](NetworkErrorType type, NetworkError error) {
                // Each transport failure becomes "neterr <type> <error>". For example, a reply
                // slower than the time-out is recorded as "neterr Connect Timeout".
                events.add("neterr " + Kestro::NetworkErrorTypeLogName(type) + " " + Kestro::NetworkErrorName(error));
            },
            metricsUrl, streamUrl);
        // An empty caFile skips setCaBundle altogether. Every test in this file passes the peer's
        // own CA file.
        if (!caFile.empty()) channel->setCaBundle(caFile);
        engine->start();
        engine->Add(channel);
        // started is false if the started note does not arrive within waitFor's default wait. Each
        // test asserts it before making any call.
        started = events.waitFor(Note(VmProxyNotification::kVmProxyStarted));
    }
    ~ChannelRun() {
        // Teardown and removal come before the wait for the stopped note, and the engine is
        // stopped only after that note. This way the note is delivered while the engine still
        // runs.
        channel->teardown(1'000'000);
        engine->Remove(channel);
        events.waitFor(Note(VmProxyNotification::kVmProxyStopped));
        engine->stop();
    }

    // Holds the notification, bsod and network-error lines written by the channel's own callbacks.
    // replies holds the lines written by the tests' per-call callbacks, so each test can look in
    // the right recorder.
    Recorder events;
    Recorder replies;
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("VmProxyTest");
    std::shared_ptr<VmProxyHttpChannel> channel;
    bool started = false;
};

// Gives each test a fresh peer. The peer is built before the ChannelRun in the test body and
// destroyed after it, so it outlives the channel's teardown.
class VmProxyChannelPeerTest : public ::testing::Test {
  protected:
    VmProxyPeer peer;
};

TEST_F(VmProxyChannelPeerTest, RestRequestsCarryTheirHeadersAndGiveTheirReplies) {
    ChannelRun run(peer.url("/"), peer.caFile());
    ASSERT_TRUE(run.started);
    auto& r = run.replies;
    auto& c = *run.channel;
    c.listClients([&](int code, const auto& clients, int total, int count) {
        std::string ids;
        for (auto& cl : clients) ids += cl.id() + ",";
        r.add(fmt::format("list {} {} {} {}", code, ids, total, count));
    }, ClientKind::All, false, 3, 2);
    // With the peer's default clients, an All, not-active-only call sends no query (see lists[0]
    // below). It gets all five ids m1,s1,u1,u2,l1, with total and count both 5.
    ASSERT_TRUE(r.waitFor("list 0 m1,s1,u1,u2,l1, 5 5"));
    c.listClients([&](int code, const auto& clients, int, int count) {
        r.add(fmt::format("usb {} {} {}", code, clients.size(), count));
    }, ClientKind::Usb, true, 3, 2);
    // Usb with the active flag true sends "type=usb&active=true" and gets back one client with
    // count 1.
    ASSERT_TRUE(r.waitFor("usb 0 1 1"));
    c.createClient(ClientKind::Main, R"({"os":"linux"})", Kestro::VmProvider::Legacy,
                   [&](int code, std::string_view id, std::string_view token, int32_t family, uint64_t expiry,
                       std::string_view, std::string_view end) {
                       r.add(fmt::format("create {} {} {} {} {} {}", code, id, token.empty() ? "no-token" : "token",
                                         family, expiry, end));
                   },
                   3, 2);
    // The created id is generated by the peer, so the test waits for any line that starts with
    // "create " instead of an exact string.
    ASSERT_TRUE(r.waitUntil([](auto& lines) {
        return std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.rfind("create ", 0) == 0; });
    }));
    const auto createLine = r.lines().back();
    // The expected line reads "create 0 c… token 2 1700000000 2030-01-01T00:00:00Z": code 0, an id
    // starting with c, a non-empty token, family 2, then the expiry and the end date.
    EXPECT_NE(createLine.find("create 0 c"), std::string::npos) << createLine;
    EXPECT_NE(createLine.find(" token 2 1700000000 2030-01-01T00:00:00Z"), std::string::npos) << createLine;
    // createClient keeps the new id in the channel, and getClientId returns it. Removing that same
    // id below clears it.
    const std::string ownId = c.getClientId();
    EXPECT_EQ(ownId.rfind("c", 0), 0u);
    // The four calls are issued back to back. Their replies are awaited only after all four have
    // been sent.
    c.getVersion([&](int code, std::string_view v) { r.add(fmt::format("version {} {}", code, v)); }, 0, 2);
    c.getStatus([&](int code, bool reach, bool up, VmProxyNotification s) {
        r.add(fmt::format("status {} {} {} {}", code, reach, up, s));
    }, 3, 2);
    c.removeClient("u1", [&](int code, std::string_view id) { r.add(fmt::format("remove {} {}", code, id)); }, 3, 2);
    // An unknown id gives code 404, and the id is still passed back to the callback.
    c.removeClient("nobody", [&](int code, std::string_view id) { r.add(fmt::format("remove {} {}", code, id)); }, 3,
                   2);
    EXPECT_TRUE(r.waitFor("version 0 1.2.3"));
    EXPECT_TRUE(r.waitFor("status 0 true true kVmProxyVmStarted"));
    EXPECT_TRUE(r.waitFor("remove 0 u1"));
    EXPECT_TRUE(r.waitFor("remove 404 nobody"));
    c.removeClient(ownId, [&](int code, std::string_view) { r.add(fmt::format("own {}", code)); }, 3, 2);
    // The own id is cleared as soon as removeClient is called, before its reply "own 0" has
    // arrived.
    EXPECT_EQ(c.getClientId(), "");
    EXPECT_TRUE(r.waitFor("own 0"));

    // Exactly one POST /clients was made. Its body carries the caller's opaque JSON as a string
    // field next to the kind name in lower case.
    const auto posts = peer.requestsTo("POST", "/clients");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"], R"({"opaque":"{\"os\":\"linux\"}","type":"main"})");
    // Every request of every kind carried the same four headers. User-Agent is the agent name
    // alone, while X-Kestro-Agent puts "Renderer-" in front of it.
    for (const auto& request : peer.requests()) {
        EXPECT_EQ(VmProxyPeer::header(request, "Authorization"), std::string("Bearer ") + kBearer);
        EXPECT_EQ(VmProxyPeer::header(request, "X-Kestro-Agent"), "Renderer-agent7");
        EXPECT_EQ(VmProxyPeer::header(request, "Accept"), "application/json");
        EXPECT_EQ(VmProxyPeer::header(request, "User-Agent"), "agent7");
    }
    const auto lists = peer.requestsTo("GET", "/clients");
    ASSERT_EQ(lists.size(), 2u);
    // The All, not-active-only call adds no query parameters at all, so its query string is empty.
    EXPECT_EQ(lists[0]["query"], "");
    EXPECT_EQ(lists[1]["query"], "type=usb&active=true");
}

TEST_F(VmProxyChannelPeerTest, IdsAreEscapedInPathsAndEmptyIdsAreRefused) {
    ChannelRun run(peer.url(), peer.caFile());
    ASSERT_TRUE(run.started);
    auto& r = run.replies;
    // The '/' and '?' in this id are percent-encoded, so the id stays a single path segment under
    // /clients. The peer answers 404 to it.
    run.channel->removeClient("../x?y", [&](int code, std::string_view) { r.add(fmt::format("a {}", code)); }, 0, 2);
    run.channel->removeClient("", [&](int code, std::string_view) { r.add(fmt::format("b {}", code)); }, 0, 2);
    // The empty id is refused with -1 and never sent. That is why the peer saw exactly one
    // request.
    EXPECT_TRUE(r.waitFor("b -1"));
    EXPECT_TRUE(r.waitFor("a 404"));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0]["path"], "/clients/..%2Fx%3Fy");
}

TEST_F(VmProxyChannelPeerTest, UsbDeviceCallsOfTheUsbDaemon) {
    ChannelRun run(peer.url(), peer.caFile());
    ASSERT_TRUE(run.started);
    auto& r = run.replies;
    auto& c = *run.channel;
    c.createClient(ClientKind::Usb, "", Kestro::VmProvider::Legacy,
                   [&](int code, std::string_view id, std::string_view key, int32_t, uint64_t, std::string_view url,
                       std::string_view) {
                       // A USB client's reply holds a non-empty id, a key starting with
                       // "TLSKEYSECRET" and an empty URL. All three are checked as booleans, so
                       // the key itself is never written into a line.
                       r.add(fmt::format("usb {} {} {} {}", code, !id.empty(), key.rfind("TLSKEYSECRET", 0) == 0,
                                         url.empty()));
                   },
                   0, 2);
    EXPECT_TRUE(r.waitFor("usb 0 true true true"));
    c.addUsbDevice(Kestro::UsbredirProtocol::Xhci,
                   [&](int code, int port, std::string_view id) { r.add(fmt::format("add {} {} {}", code, port, id)); },
                   0, 2);
    // Two lines means the create line plus the add line. The device id is the last space-separated
    // word of "add <code> <port> <id>", so for example "add 0 5 d1" gives "d1".
    ASSERT_TRUE(r.waitUntil([](auto& l) { return l.size() == 2; }));
    const std::string added = r.lines()[1];
    ASSERT_EQ(added.rfind("add 0 ", 0), 0u) << added;
    const std::string deviceId = added.substr(added.rfind(' ') + 1);
    c.removeUsbDevice(deviceId, [&](int code, std::string_view id) { r.add(fmt::format("rm {} {}", code, id)); }, 0,
                      2);
    c.removeUsbDevice("nope", [&](int code, std::string_view id) { r.add(fmt::format("rm {} {}", code, id)); }, 0, 2);
    c.removeAllUsbDevices([&](int code) { r.add(fmt::format("all {}", code)); }, 0, 2);
    EXPECT_TRUE(r.waitFor("rm 0 " + deviceId));
    EXPECT_TRUE(r.waitFor("rm 404 nope"));
    EXPECT_TRUE(r.waitFor("all 0"));
    // The protocol enum goes on the wire as an upper-case string in a JSON body.
    EXPECT_EQ(peer.requestsTo("POST", "/devices").at(0)["body"], R"({"protocol":"XHCI"})");
    // While the stream is disconnecting every call is refused at once.
    c.disconnectStream();
    c.addUsbDevice(Kestro::UsbredirProtocol::Uhci,
                   [&](int code, int port, std::string_view id) { r.add(fmt::format("refused {} {} {}", code, port, id)); },
                   0, 2);
    // The refusal is synchronous. The callback has already run, with code -1, port 0 and an empty
    // id, before addUsbDevice returns, so the last line is checked without waiting.
    EXPECT_EQ(r.lines().back(), "refused -1 0 ");
}

TEST_F(VmProxyChannelPeerTest, StreamMessagesBecomeNotificationsAndADropReconnectsOnce) {
    ChannelRun run(peer.url(), peer.caFile());
    ASSERT_TRUE(run.started);
    auto& e = run.events;
    run.channel->subscribeKestroManagerInstallStatuses(
        true, [&](int code, bool ok) { run.replies.add(fmt::format("sub {} {}", code, ok)); },
        [&](kestrostatus::InstallationStatus s, std::string_view n, std::string_view v, int a, int b, int c2, int d) {
            e.add(fmt::format("install {} {} {} {} {} {} {}", static_cast<int>(s), n, v, a, b, c2, d));
        },
        0, 2);
    run.channel->connectStream();
    // "STREAM 1 open" is the peer's mark for the first stream connection. Pushes start only after
    // it and the handshake note, so no message is sent before the stream is open.
    ASSERT_TRUE(peer.found("STREAM 1 open"));
    ASSERT_TRUE(e.waitFor(Note(VmProxyNotification::kVmProxySslHandshakeSuccess)));
    // Expected effects, in order: "stopping" gives VmStopping, and the capitalised "Stopped" gives
    // nothing (checked below). A numeric bsod is passed on as is, while a non-numeric one becomes
    // -1. vm_reachable false gives VmUnreachable, and display_is_ready gives its note. An
    // install_status holding only a status gives status 16 with empty strings and -1 for the four
    // numbers.
    const nlohmann::json messages[] = {
        {{"type", "event"}, {"event", "status_changed"}, {"data", "stopping"}},
        {{"type", "event"}, {"event", "status_changed"}, {"data", "Stopped"}},
        {{"type", "event"}, {"event", "bsod"}, {"data", 42}},
        {{"type", "event"}, {"event", "bsod"}, {"data", "x"}},
        {{"type", "event"}, {"event", "vm_reachable"}, {"data", false}},
        {{"type", "event"}, {"event", "kestro-manager"}, {"data", {{"type", "display_is_ready"}}}},
        {{"type", "event"},
         {"event", "kestro-manager"},
         {"data", {{"type", "install_status"}, {"value", {{"status", "installssucceeded"}}}}}},
    };
    for (const auto& m : messages) ASSERT_TRUE(peer.command({{"cmd", "push"}, {"data", m}}));
    EXPECT_TRUE(e.waitFor(Note(VmProxyNotification::kVmProxyVmStopping)));
    EXPECT_TRUE(e.waitFor("bsod 42"));
    EXPECT_TRUE(e.waitFor("bsod -1"));
    EXPECT_TRUE(e.waitFor(Note(VmProxyNotification::kVmProxyVmUnreachable)));
    EXPECT_TRUE(e.waitFor(Note(VmProxyNotification::kVmProxyVmDisplayIsReady)));
    EXPECT_TRUE(e.waitFor("install 16   -1 -1 -1 -1"));
    EXPECT_EQ(e.count(Note(VmProxyNotification::kVmProxyVmStopped)), 0u);

    // A dropped stream is reopened once. The second GET /stream again carries Accept
    // text/event-stream and the bearer.
    ASSERT_TRUE(peer.command({{"cmd", "drop"}}));
    ASSERT_TRUE(peer.found("STREAM 2 open"));
    const auto streams = peer.requestsTo("GET", "/stream");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(VmProxyPeer::header(streams[1], "Accept"), "text/event-stream");
    EXPECT_EQ(VmProxyPeer::header(streams[1], "Authorization"), std::string("Bearer ") + kBearer);

    // After a get-out the stream is not reopened.
    ASSERT_TRUE(peer.command({{"cmd", "push"}, {"data", {{"type", "event"}, {"event", "getout"}}}}));
    EXPECT_TRUE(e.waitFor(Note(VmProxyNotification::kVmProxyGetOut)));
    ASSERT_TRUE(peer.command({{"cmd", "drop"}}));
    ASSERT_TRUE(peer.found("STREAM 2 closed"));
    std::this_thread::sleep_for(1200ms);  // longer than the first reopening delay
    // The count is still two, so no third stream request was made after the getout event.
    EXPECT_EQ(peer.requestsTo("GET", "/stream").size(), 2u);
}

TEST(VmProxyChannelStreamTest, AStreamClosedAtOnceIsGivenUpWithANetworkError) {
    // The peer answers every GET /stream by closing the connection at once, so no traffic ever
    // arrives on any stream.
    VmProxyPeer peer(nlohmann::json{{"answers", {{"GET /stream", {{"mode", "close"}}}}}});
    ChannelRun run(peer.url(), peer.caFile());
    ASSERT_TRUE(run.started);
    run.channel->connectStream();
    // The long wait leaves room for every reopening delay before the channel gives up and reports
    // the network error.
    ASSERT_TRUE(run.events.waitFor("neterr Read ConnectionAborted", 60s));
    // The first connection and kMaxSseReopensWithoutTraffic reopenings.
    EXPECT_EQ(peer.requestsTo("GET", "/stream").size(), 1u + Kestro::kMaxSseReopensWithoutTraffic);
}

TEST_F(VmProxyChannelPeerTest, ForwardedCommandsGetTheirResultsWhateverTheOrder) {
    ChannelRun run(peer.url(), peer.caFile());
    ASSERT_TRUE(run.started);
    auto& r = run.replies;
    auto& c = *run.channel;
    c.connectStream();
    ASSERT_TRUE(peer.found("STREAM 1 open"));
    // Under the peer's default forwarding, the result of get_version comes back as
    // "v-get_version".
    c.getKestroManagerVersion([&](int code, std::string_view v) { r.add(fmt::format("late {} {}", code, v)); }, 0, 2);
    EXPECT_TRUE(r.waitFor("late 0 v-get_version"));
    ASSERT_TRUE(peer.command({{"cmd", "forward_mode"}, {"mode", "early"}}));
    c.getKestroManagerLastInstallStatus(
        [&](int code, kestrostatus::InstallationStatus s, std::string_view n, std::string_view v, int a, int b, int d,
            int e) { r.add(fmt::format("early {} {} {} {} {} {} {} {}", code, static_cast<int>(s), n, v, a, b, d, e)); },
        0, 2);
    // The expected line "early 0 16 c 1 1 2 3 4" reads as code 0, status 16, name "c", version
    // "1", and the four numbers 1, 2, 3 and 4.
    EXPECT_TRUE(r.waitFor("early 0 16 c 1 1 2 3 4"));
    ASSERT_TRUE(peer.command({{"cmd", "forward_mode"}, {"mode", "twice"}}));
    c.setDriveAccount("user", "drive-PASSWORD-SECRET", [&](int code, bool ok) { r.add(fmt::format("drive {} {}", code, ok)); },
                      0, 2);
    // In "twice" mode the callback still runs only once; the count check further down confirms
    // this.
    EXPECT_TRUE(r.waitFor("drive 0 true"));
    ASSERT_TRUE(peer.command({{"cmd", "forward_mode"}, {"mode", "never"}}));
    c.getKestroManagerCurrentEnvName([&](int code, std::string_view) { r.add(fmt::format("never {}", code)); }, 0, 2);
    // The command is filed when its POST answer arrives; nothing else reports it.
    for (int i = 0; i < 500 && c.pendingForwardCount() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(c.pendingForwardCount(), 1u);
    c.setKestroManagerDegradedMode(true, [&](int code) { r.add(fmt::format("degraded {}", code)); }, 0, 2);
    // A later forwarded command still completes while the earlier one stays pending.
    EXPECT_TRUE(r.waitFor("degraded 0"));
    EXPECT_EQ(r.count("drive 0 true"), 1u);
    EXPECT_EQ(r.count("never 0"), 0u);
    const auto forwards = peer.requestsTo("POST", "/forward");
    // Five POST /forward requests were made: version, last install status, drive account, env name
    // and degraded mode. The third carries the password in data.value.appPassword, so it must
    // reach the wire even though it is kept out of the log.
    ASSERT_EQ(forwards.size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(forwards[2]["body"].get<std::string>())["data"]["value"]["appPassword"],
              "drive-PASSWORD-SECRET");
}

TEST_F(VmProxyChannelPeerTest, MetricBatchesGoToBothTargetsWithoutBadPrivacy) {
    const nlohmann::json good = {{"metadata", nlohmann::json::object()}, {"name", "n"}, {"privacy", "PUBLIC"},
                                 {"timestamp", 1}, {"values", {{"v", 1}}}, {"version", 1}};
    nlohmann::json bad = good;
    bad["privacy"] = "SECRET-ish";
    for (const bool withMetricsUrl : {false, true}) {
        ChannelRun run(peer.url(), peer.caFile(), withMetricsUrl ? peer.url("/metrics") : "");
        ASSERT_TRUE(run.started);
        // Of the three items, only good matches the metric shape and has an accepted privacy
        // value. bad and the empty array never reach either target.
        run.channel->sendMetrics({good, bad, nlohmann::json::array()},
                                 [&](int code) { run.replies.add(fmt::format("sent {}", code)); }, 0, 2);
        ASSERT_TRUE(run.replies.waitFor("sent 0"));
    }
    const auto stats = peer.requestsTo("POST", "/stats");
    const auto batch = peer.requestsTo("POST", "/metrics/renderer/batch");
    // Over the two runs together, each target received exactly one batch, and each batch held only
    // good.
    ASSERT_EQ(stats.size(), 1u);
    ASSERT_EQ(batch.size(), 1u);
    // The two targets use different envelopes: /stats gets {"data":[good]}, while the batch URL
    // gets a bare [good] and also carries the bearer.
    EXPECT_EQ(nlohmann::json::parse(stats[0]["body"].get<std::string>()), (nlohmann::json{{"data", {good}}}));
    EXPECT_EQ(nlohmann::json::parse(batch[0]["body"].get<std::string>()), nlohmann::json::array({good}));
    EXPECT_EQ(VmProxyPeer::header(batch[0], "Authorization"), std::string("Bearer ") + kBearer);
}

TEST_F(VmProxyChannelPeerTest, ErrorStatusesCutAndSlowRepliesGiveTheirCodes) {
    ChannelRun run(peer.url(), peer.caFile());
    ASSERT_TRUE(run.started);
    auto& r = run.replies;
    auto& c = *run.channel;
    struct Case {
        const char* name;
        nlohmann::json answer;
        std::string expected;
    };
    // A body that does not parse or does not match the expected shape gives 1001. An HTTP error
    // status is passed on as the code. A cut, dropped or slow reply produces a network error
    // instead of a reply line.
    const Case cases[] = {
        {"500", {{"status", 500}, {"text", "boom"}}, "version 500"},
        {"not json", {{"status", 200}, {"text", "{not json"}}, "version 1001"},
        {"wrong type", {{"status", 200}, {"body", {{"data", {{"version", 3}}}}}}, "version 1001"},
        {"retry-after on 503 is not retried", {{"status", 503}, {"retry_after", 1}}, "version 503"},
        {"cut body", {{"mode", "cut"}}, "neterr Connect Other"},
        {"dropped", {{"mode", "drop"}}, "neterr Connect Other"},
        {"slower than the time-out", {{"delay", 2.5}}, "neterr Connect Timeout"},
    };
    for (const auto& test : cases) {
        ASSERT_TRUE(peer.command({{"cmd", "answer"}, {"key", "GET /version"}, {"answer", test.answer}}));
        const auto before = peer.requestsTo("GET", "/version").size();
        // The recorder is chosen by the expected line's prefix. seen counts earlier matches, so a
        // line left over from a previous case with the same text (for example the second "version
        // 1001" or "neterr Connect Other") cannot satisfy this case's wait.
        auto& where = test.expected.rfind("neterr", 0) == 0 ? run.events : r;
        const auto seen = where.count(test.expected);
        c.getVersion([&](int code, std::string_view) { r.add(fmt::format("version {}", code)); }, 0, 2);
        EXPECT_TRUE(where.waitUntil([&](const auto& lines) {
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), test.expected)) == seen + 1;
        })) << test.name;
        // Each call made exactly one request. No case is retried, not even the 503 that carries
        // retry_after.
        EXPECT_EQ(peer.requestsTo("GET", "/version").size(), before + 1) << test.name;
    }
    // A removal's transport failure is its own answer: 1000, no network error.
    ASSERT_TRUE(peer.command({{"cmd", "answer"}, {"key", "DELETE /clients/m1"}, {"answer", {{"mode", "drop"}}}}));
    c.removeClient("m1", [&](int code, std::string_view id) { r.add(fmt::format("remove {} {}", code, id)); }, 0, 2);
    // Instead of a network error, the dropped removal is reported to its own callback with code
    // 1000 and the id.
    EXPECT_TRUE(r.waitFor("remove 1000 m1"));
}

TEST(VmProxyChannelTrustTest, UntrustedCertificatesReachNothingAndAreReported) {
    // Each stem makes the peer present a different untrusted certificate. All three must fail in
    // the same way.
    for (const std::string stem : {"self_signed", "wrong_name", "expired"}) {
        VmProxyPeer peer(nullptr, stem);
        ChannelRun run(peer.url(), peer.caFile());
        ASSERT_TRUE(run.started);
        run.channel->getVersion([&](int code, std::string_view) { run.replies.add(fmt::format("v {}", code)); }, 0,
                                2);
        EXPECT_TRUE(run.events.waitFor("neterr Connect TlsVerification")) << stem;
        EXPECT_TRUE(run.events.waitFor(Note(VmProxyNotification::kVmProxySslError))) << stem;
        // No request reached the peer, and the getVersion callback had not run by the time both
        // reports had arrived.
        EXPECT_TRUE(peer.requests().empty()) << stem;
        EXPECT_TRUE(run.replies.lines().empty()) << stem;
    }
}

TEST_F(VmProxyChannelPeerTest, RedirectsNeverCarryTheBearerAwayNorDowngrade) {
    ChannelRun run(peer.url(), peer.caFile());
    ASSERT_TRUE(run.started);
    auto& c = *run.channel;
    ASSERT_TRUE(peer.command({{"cmd", "redirect"}, {"to", "plain"}}));
    c.getVersion([&](int code, std::string_view) { run.replies.add(fmt::format("plain {}", code)); }, 0, 2);
    // A redirect to the plain target is refused and reported as "neterr Connect Other".
    EXPECT_TRUE(run.events.waitFor("neterr Connect Other"));
    ASSERT_TRUE(peer.command({{"cmd", "redirect"}, {"to", "other"}}));
    c.getVersion([&](int code, std::string_view v) { run.replies.add(fmt::format("other {} {}", code, v)); }, 0, 2);
    // A redirect to the other server is followed and yields the version "1.2.3".
    EXPECT_TRUE(run.replies.waitFor("other 0 1.2.3"));
    // Every request that did not hit the main server must have hit the other one, and none of
    // those carries an Authorization header.
    for (const auto& request : peer.requests()) {
        if (request["server"] == "main") continue;
        EXPECT_EQ(request["server"], "other");
        EXPECT_EQ(VmProxyPeer::header(request, "Authorization"), "");
    }
}

TEST(VmProxyChannelSecretsTest, NoSecretReachesTheLogs) {
    VmProxyPeer peer;
    // The capture spans the whole run, including the ChannelRun teardown inside the braces, so
    // messages logged during teardown are checked too.
    KestroTest::ConsoleLog log;
    {
        ChannelRun run(peer.url(), peer.caFile());
        ASSERT_TRUE(run.started);
        auto& c = *run.channel;
        auto created = [&](int code, std::string_view, std::string_view, int32_t, uint64_t, std::string_view,
                           std::string_view) { run.replies.add(fmt::format("c {}", code)); };
        c.createClient(ClientKind::Main, "", Kestro::VmProvider::Legacy, created, 0, 2);
        c.createClient(ClientKind::Launcher, "", Kestro::VmProvider::Legacy, created, 0, 2);
        c.createClient(ClientKind::Usb, "", Kestro::VmProvider::Legacy, created, 0, 2);
        ASSERT_TRUE(run.replies.waitCount(3));
        const std::string token = R"("streamingtoken":"SECRETSTREAMINGTOKEN-IN-ERROR-BODY-0123")";
        // The answers cover three cases: a 500 whose error body holds a token, a 201 holding a
        // token, and a 201 cut off mid-body. Each still produces a callback, hence the wait for
        // six lines.
        const nlohmann::json answers[] = {
            {{"status", 500}, {"text", std::string("{\"data\":{") + token + "}}"}},
            {{"status", 201}, {"text", std::string("{\"data\":{\"id\":\"x\",") + token + "}}"}},
            {{"status", 201}, {"text", std::string("{\"data\":{\"id\":\"x\",") + token}},
        };
        for (const auto& answer : answers) {
            ASSERT_TRUE(peer.command({{"cmd", "answer"}, {"key", "POST /clients"}, {"answer", answer}}));
            c.createClient(ClientKind::Main, "", Kestro::VmProvider::Legacy, created, 0, 2);
        }
        ASSERT_TRUE(run.replies.waitCount(6));
        c.connectStream();
        ASSERT_TRUE(peer.found("STREAM 1 open"));
        c.setDriveAccount("u", "drive-PASSWORD-SECRET", [&](int, bool) { run.replies.add("drive"); }, 0, 2);
        ASSERT_TRUE(run.replies.waitFor("drive"));
    }
    const std::string text = log.take();
    // This check makes sure the log really captured the channel's output, so an empty log cannot
    // pass the secret checks.
    EXPECT_NE(text.find("Creating client"), std::string::npos);
    for (const char* secret : {"SECRETSTREAMINGTOKEN", "SPICESECRET", "TLSKEYSECRET", "drive-PASSWORD-SECRET",
                               "bearer-SECRET"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
