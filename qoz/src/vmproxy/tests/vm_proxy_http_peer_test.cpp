// The VM proxy session and its manager against the stand-in VM proxy: the
// whole start-up road on the wire, the stop codes of real answers, and the
// manager's metric batches. The test plays the application: it runs the
// manual event loop and hands each event to the session.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/ranges.h>

#include "core/base_engine.h"
#include "errors/kestro_error_codes.h"
#include "events/manual_event_loop.h"
#include "vmproxy/tests/vm_proxy_peer_fixture.h"
#include "vmproxy/vm_proxy_http.h"

namespace {

using namespace std::chrono_literals;
using Kestro::VmProxyNotification;
using QOZ::VmProxyHttp;
using VmProxyTest::VmProxyPeer;

class SessionRun {
  public:
    SessionRun(VmProxyPeer& peer, Kestro::ClientKind kind = Kestro::ClientKind::Main) : peer(peer) {
        engine->start();
        VmProxyHttp::Config config;
        config.agent = "viewer";
        config.baseUrl = peer.url();
        config.token = QOZ::SecretString("bearer-for-the-session-0123456789");
        config.clientKind = kind;
        config.caFile = peer.caFile();
        session = std::make_unique<VmProxyHttp>(config, loop, engine, nullptr, 3);
        loop->RegisterEventHandler([this](const KestroEvent& event) { VisitKestroEvent([this](const auto& e) { handle(e); }, event); });
    }
    ~SessionRun() {
        if (!session->isStopped()) {
            session->stop();
            pumpUntil([&] { return session->isStopped(); });
        }
        session.reset();
        engine->stop();
    }

    template <typename E>
    void handle(const E& e) {
        auto& s = *session;
        if constexpr (std::is_same_v<E, KestroAppRendererStateChangedEvent>) {
            states.push_back(static_cast<int>(e.state));
        } else if constexpr (std::is_same_v<E, KestroVmproxyStopEvent>) {
            stops.push_back(e.reason);
        } else if constexpr (std::is_same_v<E, KestroVmProxyUpAndRunningEvent>) {
            up.push_back(e.flag);
        } else if constexpr (std::is_same_v<E, KestroVmproxyListClientsFullEvent>) {
            s.onListClients(e.error, e.clients);
        } else if constexpr (std::is_same_v<E, KestroVmProxyClientRemovedEvent>) {
            s.onClientDeleted(e.error, e.id);
        } else if constexpr (std::is_same_v<E, KestroVmProxyClientCreatedEvent>) {
            token = e.token;
            s.onClientCreated(e.error, e.id);
        } else if constexpr (std::is_same_v<E, KestroVmProxyVersionEvent>) {
            s.onVersionReceived(e.result, e.version);
        } else if constexpr (std::is_same_v<E, KestroVmProxyVmStatusEvent>) {
            s.onStatusReceived(e.result, e.reachable, e.streamerUp, static_cast<VmProxyNotification>(e.vmStatus));
        } else if constexpr (std::is_same_v<E, KestroVmProxyNotifyEvent>) {
            s.onNotification(static_cast<VmProxyNotification>(e.notification), false);
        } else if constexpr (std::is_same_v<E, KestroVmProxyNetworkErrorEvent>) {
            s.onNetworkError(e.type, e.error, true);
        }
    }

    // Plays the loop until `done` holds (bounded).
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            loop->RunPending();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool started() {
        return pumpUntil([&] { return std::find(up.begin(), up.end(), true) != up.end(); });
    }
    bool stoppedWith(int32_t code) {
        return pumpUntil([&] { return session->isStopped() && !stops.empty(); }) && stops == std::vector<int32_t>{code};
    }

    VmProxyPeer& peer;
    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("VmProxySession");
    std::unique_ptr<VmProxyHttp> session;
    std::vector<int> states;
    std::vector<int32_t> stops;
    std::vector<bool> up;
    QOZ::SecretString token;
};

std::vector<std::string> Road(const VmProxyPeer& peer) {
    std::vector<std::string> road;
    for (const auto& r : peer.requests()) road.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return road;
}

TEST(VmProxySessionPeerTest, TheStartUpRoadThenAPlainStop) {
    VmProxyPeer peer;
    SessionRun run(peer);
    run.session->start();
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.states, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 11, 11, 12, 9, 10, 13, 14}));
    EXPECT_EQ(run.token.Reveal().find("SECRETSTREAMINGTOKEN") != std::string::npos, true);
    EXPECT_EQ(run.session->getVmToken(), run.token);
    const std::string own = run.session->getClientId();
    const std::vector<std::string> expected = {"GET /clients",    "DELETE /clients/u1", "DELETE /clients/u2",
                                               "DELETE /clients/s1", "DELETE /clients/m1", "POST /clients",
                                               "GET /version",    "GET /stream",        "GET /status"};
    EXPECT_EQ(Road(peer), expected);
    const auto stream = peer.requestsTo("GET", "/stream").at(0);
    EXPECT_EQ(VmProxyPeer::header(stream, "Accept"), "text/event-stream");
    EXPECT_EQ(VmProxyPeer::header(stream, "Authorization"), "Bearer bearer-for-the-session-0123456789");
    EXPECT_EQ(VmProxyPeer::header(stream, "X-Kestro-Agent"), "Renderer-viewer");

    // A dropped stream is opened once more, and the status is read again.
    ASSERT_TRUE(peer.command({{"cmd", "drop"}}));
    ASSERT_TRUE(peer.found("STREAM 2 open"));
    ASSERT_TRUE(run.pumpUntil([&] { return peer.requestsTo("GET", "/status").size() == 2; }));

    run.session->stop();
    ASSERT_TRUE(run.pumpUntil([&] { return run.session->isStopped(); }));
    EXPECT_TRUE(run.stops.empty());
    EXPECT_EQ(run.up, (std::vector<bool>{true, false}));
    EXPECT_EQ(peer.requestsTo("DELETE", "/clients/" + own).size(), 1u);
    EXPECT_EQ(peer.requestsTo("GET", "/stream").size(), 2u);
}

TEST(VmProxySessionPeerTest, AnswersOfTheProxyGiveTheirStopCodes) {
    struct Case {
        const char* name;
        nlohmann::json scenario;
        int32_t code;
    };
    const Case cases[] = {
        {"deletion fails", {{"answers", {{"DELETE /clients/u1", {{"status", 500}}}}}}, VMPROXY_HTTP_CLIENT_DELETION_FAILED},
        {"creation fails", {{"answers", {{"POST /clients", {{"status", 500}, {"text", R"({"data":{"streamingtoken":"SECRETSTREAMINGTOKEN-500"}})"}}}}}},
         VMPROXY_HTTP_CLIENT_CREATION_FAILED},
        {"unreachable", {{"status", {{"reachable", false}, {"streamer_up", true}, {"vm_status", "running"}}}}, VMPROXY_VM_NOT_REACHABLE},
        {"status fails", {{"answers", {{"GET /status", {{"status", 500}}}}}}, VMPROXY_VM_STATUS_UNAVAILABLE},
        {"list fails", {{"answers", {{"GET /clients", {{"status", 503}}}}}}, VMPROXY_HTTP_LIST_CLIENTS_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VmProxyPeer peer(c.scenario);
        SessionRun run(peer);
        run.session->start();
        EXPECT_TRUE(run.stoppedWith(c.code));
        EXPECT_EQ(run.up.back(), false);
    }
}

TEST(VmProxySessionPeerTest, AnUnreachableProxyStopsTheSession) {
    VmProxyPeer peer;
    SessionRun run(peer);
    // Nothing listens on the plain port with TLS... use a closed port instead.
    VmProxyHttp::Config config;
    config.agent = "viewer";
    config.baseUrl = "https://127.0.0.1:1";
    config.caFile = peer.caFile();
    run.session = std::make_unique<VmProxyHttp>(config, run.loop, run.engine, nullptr, 3);
    run.session->start();
    EXPECT_TRUE(run.stoppedWith(VMPROXY_HTTP_LIST_CLIENTS_FAILED));
}

TEST(VmProxySessionPeerTest, TheVmStoppingOrAGetOutAfterStartStopTheSession) {
    {
        VmProxyPeer peer;
        SessionRun run(peer);
        run.session->start();
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(peer.command({{"cmd", "push"}, {"data", {{"type", "event"}, {"event", "status_changed"}, {"data", "stopping"}}}}));
        EXPECT_TRUE(run.stoppedWith(VMPROXY_VM_SHUTDOWN));
    }
    {
        VmProxyPeer peer;
        SessionRun run(peer);
        run.session->start();
        ASSERT_TRUE(run.started());
        const std::string own = run.session->getClientId();
        ASSERT_TRUE(peer.command({{"cmd", "push"}, {"data", {{"type", "event"}, {"event", "getout"}}}}));
        EXPECT_TRUE(run.stoppedWith(VMPROXY_GET_OUT));
        EXPECT_TRUE(peer.requestsTo("DELETE", "/clients/" + own).empty());
        EXPECT_EQ(peer.requestsTo("GET", "/stream").size(), 1u);
    }
}

TEST(VmProxyManagerPeerTest, MetricsAreBatchedBySizeTimerAndBeforeRemoval) {
    VmProxyPeer peer;
    auto loop = std::make_shared<ManualEventLoop>();
    auto engine = std::make_shared<BaseEngine>("VmProxyManager");
    engine->start();
    QOZ::VmProxyHttpManager::Config config;
    config.baseUrl = peer.url();
    config.token = QOZ::SecretString("t");
    config.caFile = peer.caFile();
    auto manager = std::make_shared<QOZ::VmProxyHttpManager>(config, loop, engine, 5);
    uint64_t now = 1'000'000;
    manager->setClock([&] { return now; });
    QOZ::VmProxyHttpManager::ResetLastMetricsSend();
    std::vector<int32_t> notes;
    loop->RegisterEventHandler([&](const KestroEvent& event) {
        VisitKestroEvent(
            [&](const auto& e) {
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, KestroVmProxyNotifyEvent>) {
                    notes.push_back(e.notification);
                    if (e.notification == 100) manager->Notify(NetworkState::Started);
                    if (e.notification == 109) manager->OnChannelStopped();
                }
            },
            event);
    });
    auto pump = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 4000 && !done(); ++i) {
            loop->RunPending();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    };
    EXPECT_EQ(manager->sendMetric({}), NETWORK_STATE_INVALID);
    ASSERT_EQ(manager->Start(), 0);
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);
    ASSERT_TRUE(pump([&] { return manager->IsState(NetworkState::Started, false, ""); }));

    auto metric = [](std::size_t bytes) {
        nlohmann::json m = {{"metadata", nlohmann::json::object()}, {"name", "n"}, {"privacy", "PUBLIC"},
                            {"timestamp", 1}, {"values", {{"pad", ""}}}, {"version", 1}};
        const std::size_t base = m.dump().size();
        m["values"]["pad"] = std::string(bytes - base, 'x');
        return m;
    };
    auto batches = [&] { return peer.requestsTo("POST", "/stats").size(); };
    ASSERT_EQ(manager->sendMetric(metric(9000)), 0);
    ASSERT_EQ(manager->sendMetric(metric(1000)), 0);
    ASSERT_TRUE(pump([&] { return batches() == 1; }));
    EXPECT_EQ(manager->queuedMetricBytes(), 1000u);
    // The first timed send needs the timer, which the first created client starts.
    ASSERT_EQ(manager->createClient(Kestro::ClientKind::Main, Kestro::VmProvider::Legacy), 0);
    ASSERT_TRUE(pump([&] { return !manager->getVmToken().empty(); }));
    now += QOZ::kMinMetricsSendIntervalMs;
    loop->AdvanceBy(QOZ::kMetricsTimerPeriodMs);
    ASSERT_TRUE(pump([&] { return batches() == 2; }));
    // Within a second of the last send a tick waits; a removal does not.
    ASSERT_EQ(manager->sendMetric(metric(500)), 0);
    now += 500;
    loop->AdvanceBy(QOZ::kMetricsTimerPeriodMs);
    EXPECT_EQ(manager->queuedMetricCount(), 1u);
    std::atomic<bool> removed{false};  // set on the worker thread
    ASSERT_EQ(manager->removeClient(manager->getVmClientId(), [&] { removed = true; }), 0);
    EXPECT_EQ(manager->queuedMetricCount(), 0u);
    ASSERT_TRUE(pump([&] { return removed && batches() == 3; }));
    const auto bodies = peer.requestsTo("POST", "/stats");
    EXPECT_EQ(nlohmann::json::parse(bodies[0]["body"].get<std::string>())["data"].size(), 1u);

    manager->disconnectStream();
    ASSERT_EQ(manager->Stop(), 0);
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID);
    ASSERT_TRUE(pump([&] { return manager->IsState(NetworkState::Stopped, false, ""); }))
        << fmt::format("{}", fmt::join(notes, ","));
    EXPECT_EQ(manager->getVersion(), NETWORK_STATE_INVALID);
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    engine->stop();
}

}  // namespace
