// VmProxyHttp: building the state machine, its actions, and the answers of
// the start-up road.
#include "vmproxy/vm_proxy_http.h"

#include <algorithm>

#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

using SM = VmProxyHttpStateMachine;
using KestroUtils::SignalData;
using KestroUtils::StateData;

// Converter of a failure transition: the stop reason, whatever the signal carried.
KestroUtils::TransitionAction StopCode(int32_t code) {
    // The result is the data stopping is entered with. enterStopping reads it for the get-out
    // check, and the stopping-to-stopped converter passes it on to the stop event.
    return [code](uint64_t, const std::shared_ptr<SignalData>&) -> std::shared_ptr<StateData> {
        return std::make_shared<StopData>(code);
    };
}

}  // namespace

VmProxyHttp::VmProxyHttp(Config config, std::shared_ptr<EventLoopAbstract> eventLoop,
                         std::shared_ptr<BaseEngine> engine, std::shared_ptr<ClientMetricMetadata> metadata,
                         int32_t clientId)
    : m_Config(std::move(config)),
      m_EventLoop(std::move(eventLoop)),
      m_Engine(std::move(engine)),
      m_Metadata(std::move(metadata)),
      m_ClientId(clientId) {
    // Called on each entry to starting, so every start gets a new manager; setManagerFactory can
    // replace it.
    m_ManagerFactory = [](const VmProxyHttpManager::Config& managerConfig, std::weak_ptr<EventLoopAbstract> loop,
                          std::shared_ptr<BaseEngine> managerEngine, int32_t id) {
        return std::make_shared<VmProxyHttpManager>(managerConfig, std::move(loop), std::move(managerEngine), id);
    };
    // The machine starts only after all states and actions exist. Entering the initial stopped
    // state runs enterStopped without a manager, which only sets m_Stopped.
    buildMachine();
    m_Machine.start();
}

VmProxyHttp::~VmProxyHttp() = default;

// Entry actions call this again: error's entry sends Stop, and stopping's entry may send Stopped.
// So signals can arrive while a transition runs.
void VmProxyHttp::signal(uint64_t signal, std::shared_ptr<SignalData> data) {
    m_Machine.onSignalCalled(signal, data);
}

// Without a loop the event is dropped; with one it is only queued, and listeners see it when the
// loop runs it.
void VmProxyHttp::post(KestroEvent event) {
    if (m_EventLoop) m_EventLoop->PostEvent(event);
}

void VmProxyHttp::postRendererState(RendererState state) {
    post(MakeKestroEvent(KestroAppRendererStateChangedEvent{state}));
}

// Empty when the machine has no current state.
std::string VmProxyHttp::getStateName() {
    auto state = m_Machine.getCurrentState();
    return state ? state->getName() : std::string();
}

void VmProxyHttp::buildMachine() {
    auto& m = m_Machine;
    auto stopped = m.CreateState("stopped");
    auto starting = m.CreateState("starting");
    auto listing = m.CreateState("waitingListClients");
    auto deleting = m.CreateState("waitingClientsDeletion");
    auto creating = m.CreateState("waitingClientCreation");
    auto version = m.CreateState("waitingVersion");
    auto sse = m.CreateState("waitingSSE");
    auto status = m.CreateState("gettingVmStatus");
    auto started = m.CreateState("started");
    auto stopping = m.CreateState("stopping");
    auto error = m.CreateState("error");
    m.setInitialState(stopped);
    // Machine-wide: Error leads to error from any state, even stopped. error's entry then turns it
    // into a Stop.
    m.addTransition(SM::Error, error);

    stopped->addTransition(SM::Start, starting);
    starting->addTransition(SM::ListClients, listing);
    // starting is the only start-up step that reaches stopped on Stopped without passing through
    // stopping.
    starting->addTransition(SM::Stopped, stopped);
    starting->addTransition(SM::Stop, stopping);
    listing->addTransition(SM::DeletionRequired, deleting);
    listing->addTransition(SM::CreateClient, creating);
    listing->addTransition(SM::Stop, stopping);
    // A failure transition's converter sets the stop code. stop() sends Stop without data, so it
    // posts no stop event, while error's entry sends Stop with the error's code.
    listing->addTransition(SM::ListClientsFailed, stopping, StopCode(VMPROXY_HTTP_LIST_CLIENTS_FAILED));
    deleting->addTransition(SM::DoneDeletingClients, creating);
    deleting->addTransition(SM::ClientDeletionFailed, stopping, StopCode(VMPROXY_HTTP_CLIENT_DELETION_FAILED));
    deleting->addTransition(SM::Stop, stopping);
    creating->addTransition(SM::ClientCreated, version);
    creating->addTransition(SM::Stop, stopping);
    creating->addTransition(SM::ClientCreationFailed, stopping, StopCode(VMPROXY_HTTP_CLIENT_CREATION_FAILED));
    version->addTransition(SM::VersionReceived, sse);
    version->addTransition(SM::Stop, stopping);
    sse->addTransition(SM::SSEConnected, status);
    sse->addTransition(SM::Stop, stopping);
    status->addTransition(SM::VmStarted, started);
    status->addTransition(SM::VmStopping, stopping, StopCode(VMPROXY_VM_STOPPING_AT_STARTUP));
    status->addTransition(SM::VmStopped, stopping, StopCode(VMPROXY_VM_STOPPED_AT_STARTUP));
    status->addTransition(SM::VmNotReachable, stopping, StopCode(VMPROXY_VM_NOT_REACHABLE));
    status->addTransition(SM::StreamerNotUp, stopping, StopCode(VMPROXY_STREAMER_NOT_UP));
    status->addTransition(SM::Stop, stopping);
    status->addTransition(SM::VmReboot, stopping, StopCode(VMPROXY_VM_REBOOTING));
    // Once started, the VM going down stops with VMPROXY_VM_SHUTDOWN whether it is stopping or
    // stopped; a reboot keeps its own code both here and in the status step.
    started->addTransition(SM::VmReboot, stopping, StopCode(VMPROXY_VM_REBOOTING));
    started->addTransition(SM::VmStopping, stopping, StopCode(VMPROXY_VM_SHUTDOWN));
    started->addTransition(SM::VmStopped, stopping, StopCode(VMPROXY_VM_SHUTDOWN));
    started->addTransition(SM::Stop, stopping);
    // The converter is kept by stopping itself, so a strong capture would keep the state alive
    // through its own transition.
    std::weak_ptr<KestroUtils::State> stoppingRef = stopping;
    stopping->addTransition(SM::Stopped, stopped,
                            [stoppingRef](uint64_t, const std::shared_ptr<SignalData>& data) -> std::shared_ptr<StateData> {
                                // Keep the stop reason: it reaches the stop event.
                                if (auto s = stoppingRef.lock()) {
                                    // Example: an unreachable VM enters stopping with
                                    // StopData(VMPROXY_VM_NOT_REACHABLE). That data wins over the
                                    // Stopped signal's, so stopped posts that code. After stop(),
                                    // stopping holds none and the signal's data is passed on.
                                    if (std::dynamic_pointer_cast<StopData>(s->getData())) return s->getData();
                                }
                                return data;
                            });
    error->addTransition(SM::Stop, stopping);

    // A step left through Error failed as much as one left through its own
    // failure signals: it reports StartupFailed, never its success.
    auto exitReport = [this](RendererState success, std::initializer_list<uint64_t> failures) {
        std::vector<uint64_t> set(failures);
        set.push_back(SM::Error);
        return [this, success, set](uint64_t signal, const std::shared_ptr<StateData>&) {
            postRendererState(std::find(set.begin(), set.end(), signal) != set.end() ? RendererState::StartupFailed
                                                                                     : success);
        };
    };

    // stop() reads m_Stopped and only logs while it is set.
    stopped->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>& data) { enterStopped(data); });
    stopped->setOnExit([this](uint64_t, const std::shared_ptr<StateData>&) { m_Stopped = false; });
    starting->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>&) { enterStarting(); });
    // With an empty list, only Error counts as a failure when leaving starting.
    starting->setOnExit(exitReport(RendererState::StartedVMP, {}));
    listing->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>&) {
        postRendererState(RendererState::ListingVMPClients);
        // The answer comes back through onListClients.
        if (m_Manager) m_Manager->listClients(Kestro::ClientKind::All, false);
    });
    listing->setOnExit(exitReport(RendererState::ListedVMPClients, {SM::ListClientsFailed, SM::Stop, SM::ClientCreationFailed}));
    // Entered through DeletionRequired, whose data is the ClientsData of the stale clients.
    deleting->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>& data) { enterDeletion(data); });
    deleting->setOnExit(exitReport(RendererState::DeletedVMPClients, {SM::ClientDeletionFailed, SM::Stop}));
    creating->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>&) {
        postRendererState(RendererState::CreatingVMPClient);
        // The answer comes back through onClientCreated, which stores the id.
        if (m_Manager) m_Manager->createClient(m_Config.clientKind, m_Config.vmProvider);
    });
    creating->setOnExit(
        exitReport(RendererState::CreatedVMPClient, {SM::ListClientsFailed, SM::Stop, SM::ClientCreationFailed}));
    version->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>&) {
        postRendererState(RendererState::VMProxyGettingVersion);
        // getVersion posts VMProxyGettingVersion again, so listeners see it twice.
        getVersion();
    });
    // onVersionReceived sends VersionReceived even for a failed request, so that failure still
    // reports VMProxyGotVersion.
    version->setOnExit(exitReport(RendererState::VMProxyGotVersion, {}));
    sse->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>&) {
        postRendererState(RendererState::ConnectingVMPSSE);
        // SSEConnected follows when the stream is up (kVmProxySslHandshakeSuccess),
        // so that no status change can slip in between.
        if (m_Manager) m_Manager->connectStream();
    });
    sse->setOnExit(exitReport(RendererState::ConnectedVMPSSE, {}));
    status->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>&) {
        postRendererState(RendererState::VMProxyGettingVMStatus);
        getVmStatus();
    });
    // Leaving on any VM-down, unreachable, streamer, reboot or Stop signal reports StartupFailed.
    status->setOnExit(exitReport(RendererState::VMProxyGotVMStatus, {SM::StreamerNotUp, SM::VmStopped, SM::VmStopping,
                                                                     SM::VmNotReachable, SM::VmReboot, SM::Stop}));
    // m_ClientId is the numeric id given at construction, not the id the proxy assigned to the
    // client.
    started->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>&) {
        post(MakeKestroEvent(KestroVmProxyUpAndRunningEvent{m_ClientId, true}));
    });
    // m_Stopping is set from stopping's entry until its exit.
    stopping->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>& data) { enterStopping(data); });
    stopping->setOnExit([this](uint64_t, const std::shared_ptr<StateData>&) { m_Stopping = false; });
    error->setOnEnter([this](uint64_t, const std::shared_ptr<StateData>& data) {
        if (auto e = std::dynamic_pointer_cast<ErrorData>(data)) {
            // error leaves only on Stop, so the error's code becomes stopping's data, as a failure
            // transition's code does.
            signal(SM::Stop, std::make_shared<StopData>(e->code));
        } else {
            // Without ErrorData no Stop is sent, and the machine stays in error until a Stop
            // arrives.
            KLOG_FATAL("Invalid data type received for errorState");
        }
    });
}

// Each start copies the session settings into a fresh manager config; the previous manager was
// released on entering stopped.
void VmProxyHttp::enterStarting() {
    postRendererState(RendererState::StartingVMP);
    VmProxyHttpManager::Config config;
    config.baseUrl = m_Config.baseUrl;
    config.token = m_Config.token;
    config.agent = std::string(m_Config.agent);
    config.metricsUrl = m_Config.metricsUrl;
    config.streamUrl = m_Config.streamUrl;
    config.provider = m_Config.vmProvider;
    config.caFile = m_Config.caFile;
    m_Manager = m_ManagerFactory(config, m_EventLoop, m_Engine, m_ClientId);
    // Start's result is not checked; the machine moves on only when a later signal arrives.
    if (m_Manager) m_Manager->Start();
}

// Set even without a manager, as on the initial entry at construction, which posts nothing.
void VmProxyHttp::enterStopped(const std::shared_ptr<StateData>& data) {
    m_Stopped = true;
    if (!m_Manager) return;
    // The manager is released first. The stop event, when there is a code, comes before the false
    // up-and-running flag.
    m_Manager.reset();
    if (auto stop = std::dynamic_pointer_cast<StopData>(data)) {
        post(MakeKestroEvent(KestroVmproxyStopEvent{stop->code}));
    }
    post(MakeKestroEvent(KestroVmProxyUpAndRunningEvent{m_ClientId, false}));
}

void VmProxyHttp::enterStopping(const std::shared_ptr<StateData>& data) {
    m_Stopping = true;
    postRendererState(RendererState::StoppingVMP);
    // With no manager, as after an Error while stopped, nothing needs stopping and stopped follows
    // at once.
    if (!m_Manager) {
        signal(SM::Stopped);
        return;
    }
    // A manager already stopped needs no removal or Stop either.
    if (m_Manager->IsState(NetworkState::Stopped, true, "")) {
        signal(SM::Stopped);
        return;
    }
    auto stop = std::dynamic_pointer_cast<StopData>(data);
    // finish holds the manager weakly and the id holder by shared pointer. Run after the manager
    // is released, it only clears the id.
    std::weak_ptr<VmProxyHttpManager> manager = m_Manager;
    auto sharedId = m_VmClientId;
    auto finish = [manager, sharedId] {
        if (auto m = manager.lock()) {
            m->disconnectStream();
            KLOG_INFO("Stopping VmProxyHttpManager");
            m->Stop();
        }
        std::lock_guard lock(sharedId->mutex);
        sharedId->id.clear();
    };
    const std::string ownId = getClientId();
    // A get-out stop, or a session without its own client yet, skips the removal and finishes at
    // once.
    if ((stop && stop->code == VMPROXY_GET_OUT) || ownId.empty()) {
        finish();
        return;
    }
    // Otherwise finish is the removal's completion, so disconnecting and stopping wait for the
    // answer about the own client.
    if (m_Manager->removeClient(ownId, finish) != 0) {
        // Refused (the manager is not running): nothing will answer, so the
        // stop goes on at once.
        finish();
    }
}

void VmProxyHttp::enterDeletion(const std::shared_ptr<StateData>& data) {
    auto clients = std::dynamic_pointer_cast<ClientsData>(data);
    // Without clients data nothing is asked or posted, and the machine stays in this state.
    if (!clients) {
        KLOG_ERROR("Invalid signal data received for client deletion state");
        return;
    }
    postRendererState(RendererState::DeletingVMPClients);
    {
        std::lock_guard lock(m_PendingMutex);
        for (const auto& client : clients->clients) {
            // Leftovers of an earlier start are listed again: ask once per id.
            const bool known = std::any_of(m_PendingDeletions.begin(), m_PendingDeletions.end(),
                                           [&](const PendingDeletion& p) { return p.id == client.id; });
            if (!known) m_PendingDeletions.push_back({client.kind, client.id});
        }
        // Usb ranks first, then Secondary, then Main. Example: listed m1, s1, u1, u2 become u1,
        // u2, s1, m1.
        m_PendingDeletions.sort([](const PendingDeletion& a, const PendingDeletion& b) {
            return ClientKindDeletionRank(a.kind) < ClientKindDeletionRank(b.kind);
        });
    }
    // Only the first entry is asked now; onClientDeleted asks each next one after an answer.
    removeNextPending();
}

void VmProxyHttp::removeNextPending() {
    std::string next;
    {
        std::lock_guard lock(m_PendingMutex);
        if (m_PendingDeletions.empty()) return;
        next = m_PendingDeletions.front().id;
    }
    // The lock is released before this call so that an answer arriving during it can take the lock
    // in onClientDeleted. The entry stays pending until that answer removes it.
    if (m_Manager) m_Manager->removeClient(next, nullptr);
}

// Lower ranks are deleted first; any kind other than the three named gets 3, after Main.
int VmProxyHttp::ClientKindDeletionRank(Kestro::ClientKind kind) {
    switch (kind) {
        case Kestro::ClientKind::Usb:
            return 0;
        case Kestro::ClientKind::Secondary:
            return 1;
        case Kestro::ClientKind::Main:
            return 2;
        default:
            return 3;
    }
}

// A copy taken under the lock, in the order the deletions will be asked.
std::vector<std::string> VmProxyHttp::pendingDeletionIds() const {
    std::lock_guard lock(m_PendingMutex);
    std::vector<std::string> ids;
    for (const auto& p : m_PendingDeletions) ids.push_back(p.id);
    return ids;
}

void VmProxyHttp::start() {
    signal(SM::Start);
}

// stopping and stopped have no Stop transition of their own.
void VmProxyHttp::stop() {
    if (m_Stopped.load()) {
        KLOG_INFO("VmProxy is already stopped");
        return;
    }
    signal(SM::Stop);
}

// CHANNEL_INVALID when no start has built a manager or a stop released it, as in getVersion and
// getVmStatus.
int32_t VmProxyHttp::shutdown() {
    if (!m_Manager) {
        KLOG_ERROR("Cannot shutdown VMP, VmProxyManager is not initialized");
        return CHANNEL_INVALID;
    }
    return m_Manager->shutdown();
}

int32_t VmProxyHttp::getVersion() {
    if (!m_Manager) {
        KLOG_ERROR("Cannot get VMP version, VmProxyManager is not initialized");
        return CHANNEL_INVALID;
    }
    KLOG_INFO("Get version");
    postRendererState(RendererState::VMProxyGettingVersion);
    return m_Manager->getVersion();
}

int32_t VmProxyHttp::getVmStatus() {
    if (!m_Manager) {
        KLOG_ERROR("Cannot get VMP status, VmProxyManager is not initialized");
        return CHANNEL_INVALID;
    }
    return m_Manager->getStatus();
}

SecretString VmProxyHttp::getVmToken() const {
    if (!m_Manager) {
        KLOG_ERROR("Cannot get VMP token, VmProxyManager is not initialized");
        return {};
    }
    return m_Manager->getVmToken();
}

// Read under the holder's mutex, because the stop's completion clears the id wherever the removal
// answer runs.
std::string VmProxyHttp::getClientId() const {
    std::lock_guard lock(m_VmClientId->mutex);
    return m_VmClientId->id;
}

// A failed list sends ListClientsFailed, and a non-Main session creates its client without
// deleting anything. A Main session treats every non-Launcher client as stale, its own kind
// included. Example: l1 and u1 listed give DeletionRequired with u1 only, and l1 alone gives
// CreateClient.
int32_t VmProxyHttp::onListClients(int32_t code, const std::vector<VmProxyClient>& clients) {
    KLOG_INFO("Got clients list error = {}", code);
    if (code != 0) {
        signal(SM::ListClientsFailed);
        return 0;
    }
    if (m_Config.clientKind != Kestro::ClientKind::Main) {
        signal(SM::CreateClient);
        return 0;
    }
    std::vector<VmProxyClient> stale;
    for (const auto& client : clients) {
        if (client.kind != Kestro::ClientKind::Launcher) stale.push_back(client);
    }
    if (stale.empty()) {
        signal(SM::CreateClient);
    } else {
        signal(SM::DeletionRequired, std::make_shared<ClientsData>(std::move(stale)));
    }
    return 0;
}

int32_t VmProxyHttp::onClientDeleted(int32_t code, std::string_view id) {
    // 404 is taken as already deleted and goes on like success.
    if (code == 404) {
        KLOG_WARN("Unable to delete client {}: client not found", id, code);
    } else if (code == 0) {
        KLOG_INFO("Client {} deleted with code {}", id, code);
    } else {
        // Any other code sends ClientDeletionFailed and asks no more, so the pending entries
        // remain for the next start.
        KLOG_ERROR("Unable to delete client {}: error code {}", id, code);
        signal(SM::ClientDeletionFailed);
        return 0;
    }
    bool found = false;
    bool empty = false;
    {
        std::lock_guard lock(m_PendingMutex);
        auto it = std::find_if(m_PendingDeletions.begin(), m_PendingDeletions.end(),
                               [&](const PendingDeletion& p) { return p.id == id; });
        if (it != m_PendingDeletions.end()) {
            found = true;
            m_PendingDeletions.erase(it);
        }
        empty = m_PendingDeletions.empty();
    }
    // An id that was not pending also fails the step, yet the code below still asks the next id or
    // sends DoneDeletingClients.
    if (!found) {
        signal(SM::ClientDeletionFailed);
    } else {
        KLOG_INFO("Client {} deleted", id);
    }
    if (!empty) {
        // Without a manager (the session stopped meanwhile) the rest waits
        // for the next start, which lists them again.
        removeNextPending();
    } else {
        signal(SM::DoneDeletingClients);
    }
    return 0;
}

// A failure leaves the own id empty, so the stop that follows deletes nothing. On success the id
// is stored before ClientCreated, so later steps and any stop can read it.
int32_t VmProxyHttp::onClientCreated(int32_t code, std::string_view id) {
    KLOG_INFO("Client created error = {}", code);
    if (code != 0) {
        signal(SM::ClientCreationFailed);
        return 0;
    }
    {
        std::lock_guard lock(m_VmClientId->mutex);
        m_VmClientId->id = std::string(id);
    }
    signal(SM::ClientCreated);
    return 0;
}

// A failed version request is only logged, and the road goes on without the version.
int32_t VmProxyHttp::onVersionReceived(int32_t code, std::string_view version) {
    if (code != 0) KLOG_WARN("VM proxy version request failed with code {}: going on without it", code);
    KLOG_INFO("Got version: {}", version);
    signal(SM::VersionReceived);
    return 0;
}

}  // namespace QOZ
