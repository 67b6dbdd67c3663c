// The VM proxy session's state machine on a manual event loop with a
// recording manager: the start-up road, every failure's stop code, the
// deletion order and the tables of the notifications and network errors.
#include <gtest/gtest.h>

#include "errors/kestro_error_codes.h"
#include "events/manual_event_loop.h"
#include "vmproxy/vm_proxy_http.h"

namespace {

using Kestro::ClientKind;
using Kestro::NetworkError;
using Kestro::NetworkErrorType;
using Kestro::VmProxyNotification;
using QOZ::VmProxyHttp;

// Records every call in the test's shared list. Start notifies Starting. Stop notifies Stopping
// unless the base already reports stopping or stopped. Every request goes through record.
class FakeManager : public QOZ::VmProxyHttpManager {
  public:
    // The list is held by reference, so it must outlive the manager; the fixture's member does.
    FakeManager(std::vector<std::string>& calls)
        : VmProxyHttpManager({}, {}, nullptr, 7), calls(calls) {}
    int32_t Start() override {
        calls.push_back("Start");
        Notify(NetworkState::Starting);
        return 0;
    }
    int32_t Stop() override {
        calls.push_back("Stop");
        // A Stop once stopping or stopped is still recorded, but it is refused and sends no new
        // notification.
        if (IsStoppingOrStopped()) return NETWORK_STATE_INVALID;
        Notify(NetworkState::Stopping);
        return 0;
    }
    int32_t getVersion() override { return record("getVersion"); }
    int32_t getStatus() override { return record("getStatus"); }
    int32_t listClients(ClientKind kind, bool activeOnly) override {
        return record(fmt::format("listClients {} {}", static_cast<int>(kind), activeOnly));
    }
    // Keeps the completion the session hands over so finishStop can answer the removal later. A
    // later removeClient replaces it, and the start-up deletions pass an empty one.
    int32_t removeClient(std::string_view id, std::function<void()> done) override {
        removalDone = std::move(done);
        return record("removeClient " + std::string(id));
    }
    int32_t createClient(ClientKind kind, Kestro::VmProvider) override {
        return record(fmt::format("createClient {}", static_cast<int>(kind)));
    }
    int32_t connectStream() override { return record("connectStream"); }
    int32_t disconnectStream() override { return record("disconnectStream"); }

    // The answer depends on the base's state: 0 only while it reports Started, otherwise
    // NETWORK_STATE_INVALID.
    int32_t record(std::string call) {
        calls.push_back(std::move(call));
        return IsState(NetworkState::Started, false, "") ? 0 : NETWORK_STATE_INVALID;
    }
    std::vector<std::string>& calls;
    std::function<void()> removalDone;
};

// Drives one session on a manual loop. Posted events reach the handler only when a test calls
// RunPending, which sorts them into renderer states, stop codes and up-and-running flags.
class SessionTest : public ::testing::Test {
  public:
    SessionTest() {
        // Only these three event kinds are kept; the visitor does nothing for any other event.
        loop->RegisterEventHandler([this](const KestroEvent& event) {
            VisitKestroEvent(
                [this](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, KestroAppRendererStateChangedEvent>) {
                        states.push_back(static_cast<int>(e.state));
                    } else if constexpr (std::is_same_v<E, KestroVmproxyStopEvent>) {
                        stops.push_back(e.reason);
                    } else if constexpr (std::is_same_v<E, KestroVmProxyUpAndRunningEvent>) {
                        up.push_back(e.flag);
                    }
                },
                event);
        });
    }

    // Each start of the returned session builds a new FakeManager through this factory. The
    // fixture keeps only a weak pointer to the newest one, so it can expire once the session drops
    // its manager.
    std::unique_ptr<VmProxyHttp> make(ClientKind kind = ClientKind::Main) {
        VmProxyHttp::Config config;
        config.agent = "agent";
        config.clientKind = kind;
        auto session = std::make_unique<VmProxyHttp>(config, loop, nullptr, nullptr, 7);
        session->setManagerFactory([this](auto&&...) {
            auto m = std::make_shared<FakeManager>(calls);
            manager = m;
            return m;
        });
        return session;
    }

    // Builds a listed client with only kind and id set.
    static QOZ::VmProxyClient Client(ClientKind kind, std::string id) {
        QOZ::VmProxyClient c;
        c.kind = kind;
        c.id = std::move(id);
        return c;
    }

    // Up to "started", deleting the given clients.
    void runToStarted(VmProxyHttp& s, const std::vector<QOZ::VmProxyClient>& listed = {}) {
        // Feeds the answers in road order: the manager started, the list, each pending deletion
        // answered as done, the creation, the version, the stream handshake, and a status of a
        // started VM.
        s.start();
        s.onNotification(VmProxyNotification::kVmProxyStarted, false);
        s.onListClients(0, listed);
        // The ids are a copy taken before the loop. Each success answer asks the next id, and the
        // last one sends DoneDeletingClients.
        for (const auto& id : s.pendingDeletionIds()) s.onClientDeleted(0, id);
        s.onClientCreated(0, "own");
        s.onVersionReceived(0, "1.2.3");
        s.onNotification(VmProxyNotification::kVmProxySslHandshakeSuccess, false);
        s.onStatusReceived(0, true, true, VmProxyNotification::kVmProxyVmStarted);
        // Delivers the queued events to the recording vectors.
        loop->RunPending();
    }

    // Completes a stop: the removal's answer, then the channel's end.
    void finishStop(VmProxyHttp& s) {
        // exchange empties the stored completion before it runs, so a second finishStop cannot run
        // it again.
        auto m = manager.lock();
        if (m && m->removalDone) std::exchange(m->removalDone, nullptr)();
        // The stopped notification is sent only while the session waits in stopping; a session
        // already back in stopped gets nothing more.
        if (s.getStateName() == "stopping") s.onNotification(VmProxyNotification::kVmProxyStopped, false);
        loop->RunPending();
    }

    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::vector<std::string> calls;
    std::weak_ptr<FakeManager> manager;
    std::vector<int> states;
    std::vector<int32_t> stops;
    std::vector<bool> up;
};

// Of five listed clients the launcher is never deleted. The other four go Usb first, then
// Secondary, then Main, and each is asked only after the previous answer.
TEST_F(SessionTest, TheStartUpRoadDeletesStaleClientsInKindOrder) {
    auto s = make();
    EXPECT_TRUE(s->isStopped());
    runToStarted(*s, {Client(ClientKind::Main, "m1"), Client(ClientKind::Secondary, "s1"),
                      Client(ClientKind::Usb, "u1"), Client(ClientKind::Usb, "u2"),
                      Client(ClientKind::Launcher, "l1")});
    EXPECT_EQ(s->getStateName(), "started");
    EXPECT_EQ(s->getClientId(), "own");
    // listClients and createClient print the kind as its integer value.
    const std::vector<std::string> expectedCalls = {
        "Start", "listClients 4 false", "removeClient u1", "removeClient u2", "removeClient s1", "removeClient m1",
        "createClient 0", "getVersion", "connectStream", "getStatus"};
    EXPECT_EQ(calls, expectedCalls);
    // The value posted twice in a row comes from the version step: its entry posts it, and
    // getVersion posts it again.
    EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 11, 11, 12, 9, 10, 13, 14}));
    EXPECT_EQ(up, std::vector<bool>{true});

    // A plain stop deletes its own client and posts no stop event.
    calls.clear();
    // The removal of the own client is asked first. disconnectStream and Stop run in its
    // completion, or at once if the removal is refused.
    s->stop();
    finishStop(*s);
    EXPECT_EQ(calls, (std::vector<std::string>{"removeClient own", "disconnectStream", "Stop"}));
    EXPECT_TRUE(s->isStopped());
    EXPECT_TRUE(stops.empty());
    // enterStopped posts the false flag after dropping the manager. stop() sends Stop without stop
    // data, so no code reaches stopped.
    EXPECT_EQ(up, (std::vector<bool>{true, false}));
    // The stop's completion clears the shared id.
    EXPECT_EQ(s->getClientId(), "");
}

// A Secondary session goes straight to creation whatever is listed. A Main session here lists only
// launchers, which are never stale, so it also creates at once.
TEST_F(SessionTest, OnlyAMainClientDeletesAndNeverTheLauncher) {
    for (const auto kind : {ClientKind::Secondary, ClientKind::Main}) {
        calls.clear();
        auto s = make(kind);
        s->start();
        s->onNotification(VmProxyNotification::kVmProxyStarted, false);
        s->onListClients(0, {Client(ClientKind::Launcher, "l1"),
                             kind == ClientKind::Secondary ? Client(ClientKind::Usb, "u1") : Client(ClientKind::Launcher, "l2")});
        EXPECT_EQ(s->getStateName(), "waitingClientCreation");
        EXPECT_EQ(calls.back(), fmt::format("createClient {}", static_cast<int>(kind)));
    }
}

// Each case drives a fresh session to one failure. It checks that the session waits in stopping,
// whether the own client's removal was asked, and that finishing posts exactly that code once.
TEST_F(SessionTest, EveryFailureStopsWithItsCode) {
    struct Case {
        const char* name;
        std::function<void(SessionTest&, VmProxyHttp&)> act;
        int32_t code;
        bool ownRemoval;  // the own client is deleted while stopping
    };
    // Reaches gettingVmStatus through a failed version answer, which the session passes over.
    auto toStatus = [](SessionTest&, VmProxyHttp& s) {
        s.start();
        s.onNotification(VmProxyNotification::kVmProxyStarted, false);
        s.onListClients(0, {});
        s.onClientCreated(0, "own");
        s.onVersionReceived(500, "");
        s.onNotification(VmProxyNotification::kVmProxySslHandshakeSuccess, false);
    };
    auto started = [](SessionTest& t, VmProxyHttp& s) { t.runToStarted(s); };
    const Case cases[] = {
        {"list fails", [](SessionTest&, VmProxyHttp& s) {
             s.start();
             s.onNotification(VmProxyNotification::kVmProxyStarted, false);
             // A nonzero list code sends ListClientsFailed before any client exists.
             s.onListClients(500, {});
         }, VMPROXY_HTTP_LIST_CLIENTS_FAILED, false},
        {"deletion fails", [](SessionTest&, VmProxyHttp& s) {
             s.start();
             s.onNotification(VmProxyNotification::kVmProxyStarted, false);
             s.onListClients(0, {Client(ClientKind::Usb, "u1"), Client(ClientKind::Main, "m1")});
             // Usb ranks first, so the failing answer is for u1 while m1 is still pending.
             s.onClientDeleted(500, "u1");
         }, VMPROXY_HTTP_CLIENT_DELETION_FAILED, false},
        {"creation fails", [](SessionTest&, VmProxyHttp& s) {
             s.start();
             s.onNotification(VmProxyNotification::kVmProxyStarted, false);
             s.onListClients(0, {});
             s.onClientCreated(500, "");
         }, VMPROXY_HTTP_CLIENT_CREATION_FAILED, false},
        {"status fails", [&](SessionTest& t, VmProxyHttp& s) { toStatus(t, s); s.onStatusReceived(500, false, false, {}); },
         VMPROXY_VM_STATUS_UNAVAILABLE, true},
        {"unreachable", [&](SessionTest& t, VmProxyHttp& s) { toStatus(t, s); s.onStatusReceived(0, false, true, {}); },
         VMPROXY_VM_NOT_REACHABLE, true},
        {"streamer down", [&](SessionTest& t, VmProxyHttp& s) { toStatus(t, s); s.onStatusReceived(0, true, false, {}); },
         VMPROXY_STREAMER_NOT_UP, true},
        {"stopping at start-up", [&](SessionTest& t, VmProxyHttp& s) {
             toStatus(t, s);
             s.onStatusReceived(0, true, true, VmProxyNotification::kVmProxyVmStopping);
         }, VMPROXY_VM_STOPPING_AT_STARTUP, true},
        {"stopped at start-up", [&](SessionTest& t, VmProxyHttp& s) {
             toStatus(t, s);
             s.onStatusReceived(0, true, true, VmProxyNotification::kVmProxyVmStopped);
         }, VMPROXY_VM_STOPPED_AT_STARTUP, true},
        {"stopping after started", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             s.onNotification(VmProxyNotification::kVmProxyVmStopping, false);
         }, VMPROXY_VM_SHUTDOWN, true},
        {"reboot after started", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             s.onNotification(VmProxyNotification::kVmProxyVmReboot, false);
         }, VMPROXY_VM_REBOOTING, true},
        {"disconnected", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             s.onNotification(VmProxyNotification::kVmProxyVmDisconnected, false);
         }, VMPROXY_VM_SHUTDOWN, true},
        {"get-out", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             // The get-out code makes enterStopping skip the own removal.
             s.onNotification(VmProxyNotification::kVmProxyGetOut, false);
         }, VMPROXY_GET_OUT, false},
        {"stream failed", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             s.onNotification(VmProxyNotification::kVmProxySSEConnectionFailed, false);
         }, VMPROXY_TCP_CONNECTION_FAILED, true},
        {"stream failed while the VM shuts down", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             // With the flag set, a stream failure is expected to stop with VMPROXY_VM_SHUTDOWN
             // rather than the TCP failure code.
             s.onNotification(VmProxyNotification::kVmProxySSEConnectionFailed, true);
         }, VMPROXY_VM_SHUTDOWN, true},
        {"network error without cause", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             // NetworkError::None on a read maps to VMPROXY_SOCKET_READ_ERROR, as the table test
             // also pins.
             s.onNetworkError(NetworkErrorType::Read, NetworkError::None, true);
         }, VMPROXY_SOCKET_READ_ERROR, true},
        {"read time-out", [&](SessionTest& t, VmProxyHttp& s) {
             started(t, s);
             s.onNetworkError(NetworkErrorType::Connect, NetworkError::Timeout, false);
             // Only the read time-out's code is expected, so the earlier connect call, passed
             // false, does not decide the stop.
             s.onNetworkError(NetworkErrorType::Read, NetworkError::Timeout, true);
         }, VMPROXY_SOCKET_READ_TIMEOUT, true},
    };
    // The loop and handler are shared across cases, so the recording vectors are cleared per case
    // and each case builds its own session.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        states.clear();
        stops.clear();
        up.clear();
        auto s = make();
        c.act(*this, *s);
        loop->RunPending();
        // Checked before finishStop, so any removal must already be asked on entry to stopping,
        // before any answer.
        EXPECT_EQ(s->getStateName(), "stopping");
        // The three failures before creation have no own id, and get-out skips removal by its
        // code; every other case removes.
        const bool removed = std::find(calls.begin(), calls.end(), "removeClient own") != calls.end();
        EXPECT_EQ(removed, c.ownRemoval);
        finishStop(*s);
        EXPECT_TRUE(s->isStopped());
        EXPECT_EQ(stops, std::vector<int32_t>{c.code});
        EXPECT_EQ(up.back(), false);
        // A failure before started leaves its step on a signal that exitReport counts as failed,
        // which posts the failed-startup value. A failure after started leaves started, which has
        // no exit report.
        const bool failedStep = std::find(states.begin(), states.end(), 45) != states.end();
        const bool wasStarted = std::find(up.begin(), up.end(), true) != up.end();
        EXPECT_EQ(failedStep, !wasStarted);
    }
}

// Stops while creation is awaited. No own id exists yet, so enterStopping finishes without any
// removal.
TEST_F(SessionTest, AStopBeforeTheClientExistsStopsWithoutRemoval) {
    auto s = make();
    s->start();
    s->onNotification(VmProxyNotification::kVmProxyStarted, false);
    s->onListClients(0, {});
    loop->RunPending();
    states.clear();
    s->stop();
    // A get-out while stopping is dropped.
    s->onNotification(VmProxyNotification::kVmProxyGetOut, false);
    finishStop(*s);
    // The creation step's exit counts Stop as a failure, then stopping's entry posts its state;
    // entering stopped posts no renderer state.
    EXPECT_EQ(states, (std::vector<int>{45, 50}));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("removeClient", 0) == 0; }), 0);
    EXPECT_TRUE(stops.empty());
    // Started was never entered, so the only flag is the false one from enterStopped.
    EXPECT_EQ(up, std::vector<bool>{false});
    EXPECT_TRUE(s->isStopped());
}

// Pending deletions survive a failed start. A 500 on u1 stops the session with u1 and m1 still
// pending, and the next listing adds only s1.
TEST_F(SessionTest, LeftoverDeletionsAreAskedOnceOnTheNextStart) {
    auto s = make();
    s->start();
    s->onNotification(VmProxyNotification::kVmProxyStarted, false);
    s->onListClients(0, {Client(ClientKind::Main, "m1"), Client(ClientKind::Usb, "u1")});
    // A code other than 0 or 404 sends ClientDeletionFailed and asks for no further removal.
    s->onClientDeleted(500, "u1");
    finishStop(*s);
    EXPECT_EQ(s->pendingDeletionIds(), (std::vector<std::string>{"u1", "m1"}));
    calls.clear();
    s->start();
    s->onNotification(VmProxyNotification::kVmProxyStarted, false);
    s->onListClients(0, {Client(ClientKind::Main, "m1"), Client(ClientKind::Usb, "u1"),
                         Client(ClientKind::Secondary, "s1")});
    // u1 and m1 were already pending and s1 is appended. The rank sort then puts Secondary between
    // Usb and Main.
    EXPECT_EQ(s->pendingDeletionIds(), (std::vector<std::string>{"u1", "s1", "m1"}));
    // 404 counts as deleted: the entry is dropped and the next one is asked.
    s->onClientDeleted(404, "u1");
    s->onClientDeleted(0, "s1");
    s->onClientDeleted(0, "m1");
    // Emptying the list with m1 sends DoneDeletingClients.
    EXPECT_EQ(s->getStateName(), "waitingClientCreation");
}

TEST_F(SessionTest, SignalsThatDoNotApplyChangeNothing) {
    auto s = make();
    // The machine entered stopped at construction, so m_Stopped is already set.
    s->stop();  // only logs
    s->onNotification(VmProxyNotification::kVmProxyVmStarted, false);
    EXPECT_EQ(s->getStateName(), "stopped");
    // An Error in "stopped" passes through "stopping" back, posting nothing.
    s->onNetworkError(NetworkErrorType::Connect, NetworkError::Timeout, true);
    loop->RunPending();
    EXPECT_EQ(s->getStateName(), "stopped");
    // Either outcome is accepted: the stopping state's posting, or nothing at all.
    EXPECT_TRUE(states.empty() || states == std::vector<int>{50});
    EXPECT_TRUE(stops.empty());
    s->start();
    // starting has no Start transition, so the factory and Start run only once.
    s->start();
    EXPECT_EQ(calls, std::vector<std::string>{"Start"});
    // A started VM while the version is awaited is ignored; after the
    // stream reconnects, the status is read again.
    s->onNotification(VmProxyNotification::kVmProxyStarted, false);
    s->onListClients(0, {});
    s->onClientCreated(0, "own");
    s->onNotification(VmProxyNotification::kVmProxyVmStarted, false);
    // waitingVersion has no VmStarted transition.
    EXPECT_EQ(s->getStateName(), "waitingVersion");
    s->onVersionReceived(0, "1");
    s->onNotification(VmProxyNotification::kVmProxySslHandshakeSuccess, false);
    s->onStatusReceived(0, true, true, VmProxyNotification::kVmProxyVmStarted);
    calls.clear();
    s->onNotification(VmProxyNotification::kVmProxySslHandshakeSuccess, false);
    EXPECT_EQ(calls, std::vector<std::string>{"getStatus"});
    // A failed status read after start-up is only logged.
    s->onStatusReceived(1000, false, false, VmProxyNotification::kVmProxyUndefined);
    EXPECT_EQ(s->getStateName(), "started");
}

// Connect and read errors map to separate codes. Causes without a code of their own, and an
// out-of-range cause value, fall back to each type's generic failure.
TEST(VmProxyHttpTables, NetworkErrorCodes) {
    struct Case {
        NetworkError error;
        int32_t connect;
        int32_t read;
    };
    const Case cases[] = {
        {NetworkError::None, VMPROXY_TCP_CONNECTION_FAILED, VMPROXY_SOCKET_READ_ERROR},
        {NetworkError::HostUnreachable, VMPROXY_TCP_HOST_UNREACHABLE, VMPROXY_SOCKET_READ_HOST_UNREACHABLE},
        {NetworkError::Timeout, VMPROXY_TCP_TIMEOUT, VMPROXY_SOCKET_READ_TIMEOUT},
        {NetworkError::ConnectionReset, VMPROXY_TCP_CONNECTION_RESET, VMPROXY_SOCKET_READ_CONNECTION_RESET},
        {NetworkError::EndOfStream, VMPROXY_TCP_CONNECTION_FAILED, VMPROXY_SOCKET_READ_ERROR},
        {NetworkError::ConnectionAborted, VMPROXY_TCP_CONNECTION_RESET, VMPROXY_SOCKET_READ_CONNECTION_RESET},
        {NetworkError::RequestFailed, VMPROXY_TCP_CONNECTION_FAILED, VMPROXY_SOCKET_READ_ERROR},
        {NetworkError::Other, VMPROXY_TCP_CONNECTION_FAILED, VMPROXY_SOCKET_READ_ERROR},
        {NetworkError::TlsVerification, VMPROXY_TCP_CONNECTION_FAILED, VMPROXY_SOCKET_READ_ERROR},
        {static_cast<NetworkError>(-3), VMPROXY_TCP_CONNECTION_FAILED, VMPROXY_SOCKET_READ_ERROR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VmProxyHttp::NetworkErrorCode(NetworkErrorType::Connect, c.error), c.connect);
        EXPECT_EQ(VmProxyHttp::NetworkErrorCode(NetworkErrorType::Read, c.error), c.read);
    }
    // A type other than Connect and Read maps to 0.
    EXPECT_EQ(VmProxyHttp::NetworkErrorCode(static_cast<NetworkErrorType>(2), NetworkError::Timeout), 0);
}

// Signal ids are string hashes: the seed is 5381, and each step multiplies by 33 and adds a
// character, taken from the last to the first.
TEST(VmProxyHttpTables, SignalIdsAreTheHashesOfTheirNames) {
    EXPECT_EQ(KestroUtils::HashString(""), 5381u);
    // For "ab", 'b' (98) is added first, then 'a' (97).
    EXPECT_EQ(KestroUtils::HashString("ab"), (5381ull * 33 + 98) * 33 + 97);
    EXPECT_EQ(QOZ::VmProxyHttpStateMachine::SSEConnected, KestroUtils::HashString("SSEConnected"));
    QOZ::VmProxyHttpStateMachine machine;
    // signalToString gives the signal's name wrapped in double quotes.
    EXPECT_EQ(KestroUtils::StateMachine::signalToString(QOZ::VmProxyHttpStateMachine::VmNotReachable),
              "\"VmNotReachable\"");
}

}  // namespace
