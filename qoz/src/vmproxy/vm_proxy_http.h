// The VM proxy session of one streaming client: starts a VM proxy manager,
// deletes stale clients (a main client only), creates its own client (which
// yields the streaming token), reads the proxy's version, connects the event
// stream and reads the VM status; then follows the VM until it stops.
//
// Threads: every operation runs on the application thread that handles the
// engine's events (the answers reach it as posted events). The one exception
// is the completion of the stopping removal, which the manager runs on its
// worker thread: it touches only the manager and the guarded client id.
// isStopped, isStopping and getClientId may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base_engine.h"
#include "events/event_loop_abstract.h"
#include "logger/src/platform_description/platform_description.h"
#include "renderer_state/renderer_state.h"
#include "values/secret.h"
#include "values/vm_proxy_client.h"
#include "vmproxy/vm_proxy_http_manager.h"
#include "vmproxy/vm_proxy_http_state_machine.h"

namespace QOZ {

struct ClientMetricMetadata;  // the client's metric metadata; kept, not used here

class VmProxyHttp {
  public:
    struct Config {
        std::string_view agent;  // valid for the client's lifetime
        std::string baseUrl;
        SecretString token;
        std::string metricsUrl;
        std::string streamUrl;
        Kestro::VmProvider vmProvider = Kestro::VmProvider::Legacy;
        Kestro::ClientKind clientKind = Kestro::ClientKind::Main;
        Kestro::PlatformDescription platform;
        std::string caFile;  // empty: the system store
    };

    using ManagerFactory = std::function<std::shared_ptr<VmProxyHttpManager>(
        const VmProxyHttpManager::Config&, std::weak_ptr<EventLoopAbstract>, std::shared_ptr<BaseEngine>, int32_t)>;

    VmProxyHttp(Config config, std::shared_ptr<EventLoopAbstract> eventLoop, std::shared_ptr<BaseEngine> engine,
                std::shared_ptr<ClientMetricMetadata> metadata, int32_t clientId);
    // Stops nothing: the owner stops the session first.
    virtual ~VmProxyHttp();

    VmProxyHttp(const VmProxyHttp&) = delete;
    VmProxyHttp& operator=(const VmProxyHttp&) = delete;

    // Before start (tests): how the manager is made.
    void setManagerFactory(ManagerFactory factory) { m_ManagerFactory = std::move(factory); }

    void start();
    void stop();
    virtual bool isStopped() const { return m_Stopped.load(); }
    bool isStopping() const { return m_Stopping.load(); }
    int32_t shutdown();
    virtual int32_t getVersion();
    virtual int32_t getVmStatus();
    SecretString getVmToken() const;
    std::string getClientId() const;
    std::shared_ptr<VmProxyHttpManager> getManager() const { return m_Manager; }
    // The name of the machine's current state ("stopped" ...).
    std::string getStateName();

    // Answers, from the engine's events.
    int32_t onListClients(int32_t code, const std::vector<VmProxyClient>& clients);
    int32_t onClientDeleted(int32_t code, std::string_view id);
    int32_t onClientCreated(int32_t code, std::string_view id);
    int32_t onVersionReceived(int32_t code, std::string_view version);
    int32_t onStatusReceived(int32_t code, bool reachable, bool streamerUp, Kestro::VmProxyNotification vmStatus);

    // Notifications and network errors of the channel.
    int32_t onNotification(Kestro::VmProxyNotification notification, bool vmShuttingDown);
    int32_t onChannelStatusChanged(Kestro::VmProxyNotification notification, bool vmShuttingDown);
    int32_t handleVmStatus(Kestro::VmProxyNotification status);
    int32_t handleGetOut();
    virtual int32_t onNetworkError(Kestro::NetworkErrorType type, Kestro::NetworkError error, bool raiseError);

    // The engine error code of a network error (0 for an unknown type).
    static int32_t NetworkErrorCode(Kestro::NetworkErrorType type, Kestro::NetworkError error);
    // The rank in which stale clients are deleted: Usb, Secondary, Main, All.
    static int ClientKindDeletionRank(Kestro::ClientKind kind);

    // Pending deletions, front first (tests).
    std::vector<std::string> pendingDeletionIds() const;

  private:
    struct PendingDeletion {
        Kestro::ClientKind kind;
        std::string id;
    };
    // The VM proxy client id, shared with the stopping removal's completion.
    struct SharedId {
        mutable std::mutex mutex;
        std::string id;
    };

    void buildMachine();
    void signal(uint64_t signal, std::shared_ptr<KestroUtils::SignalData> data = nullptr);
    void postRendererState(RendererState state);
    void post(KestroEvent event);
    void enterStarting();
    void enterDeletion(const std::shared_ptr<KestroUtils::StateData>& data);
    void enterStopping(const std::shared_ptr<KestroUtils::StateData>& data);
    void enterStopped(const std::shared_ptr<KestroUtils::StateData>& data);
    void removeNextPending();

    const Config m_Config;
    const std::shared_ptr<EventLoopAbstract> m_EventLoop;
    const std::shared_ptr<BaseEngine> m_Engine;
    const std::shared_ptr<ClientMetricMetadata> m_Metadata;
    const int32_t m_ClientId;
    std::shared_ptr<VmProxyHttpManager> m_Manager;
    std::shared_ptr<SharedId> m_VmClientId = std::make_shared<SharedId>();
    ManagerFactory m_ManagerFactory;
    mutable std::mutex m_PendingMutex;
    std::list<PendingDeletion> m_PendingDeletions;
    std::atomic<bool> m_Stopping{false};
    std::atomic<bool> m_Stopped{false};
    VmProxyHttpStateMachine m_Machine;
};

}  // namespace QOZ
