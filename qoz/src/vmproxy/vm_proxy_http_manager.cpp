/*
 * Keeps one HTTP channel to the VM proxy and turns each of its answers into a KestroEvent posted
 * to the application's event loop. Start builds the channel with callbacks: notifications go
 * through the manager, while BSOD codes and network errors are posted directly with the manager's
 * id. The manager registers the channel with the engine. Every request returns
 * NETWORK_STATE_INVALID unless the manager is in the Started state, then calls the channel with a
 * retry count and a time-out. Answers tied to the session go back through a weak self pointer, so
 * an answer that arrives after the manager is gone is reported and dropped. Metrics are queued
 * under m_MetricsMutex and flushed by a periodic timer, which starts once a client is created.
 * Flushes are held back by a process-wide last-send time unless forced.
 */
#include "vmproxy/vm_proxy_http_manager.h"

#include <chrono>

#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"
#include "logger/src/platform_description/platform_description.h"
#include "utils/defines.h"
#include "vmproxy/vm_proxy_client_parse.h"
#include "vmproxy/vm_proxy_json.h"

namespace QOZ {

namespace {

using Kestro::VmProxyNotification;

// Retries and time-out (s) of the requests, as the VM proxy expects them.
constexpr uint8_t kNoRetry = 0;
// Three retries are used for the session requests (status, list, get, remove and create client);
// the version, status-manager, shutdown and metric requests use kNoRetry.
constexpr uint8_t kThreeRetries = 3;
constexpr int32_t kTimeoutSeconds = 2;

// This is a function-local static, so it is shared by every manager: one manager's send delays the
// next unforced send of any other. 0 means nothing has been sent yet, so the first unforced send
// goes out at once.
std::atomic<uint64_t>& LastMetricsSendMs() {
    static std::atomic<uint64_t> last{0};
    return last;
}

}  // namespace

// The event loop is held weakly: every post silently does nothing once the loop is destroyed.
VmProxyHttpManager::VmProxyHttpManager(Config config, std::weak_ptr<EventLoopAbstract> eventLoop,
                                       std::shared_ptr<BaseEngine> engine, int32_t clientId)
    : ChannelManager(ChannelManagerKind::VmProxy, "VmProxyHttp", clientId),
      m_Config(std::move(config)),
      m_EventLoop(std::move(eventLoop)),
      m_Engine(std::move(engine)) {}

VmProxyHttpManager::~VmProxyHttpManager() = default;

// Clears the shared last-send time, so the next unforced SendQueuedMetrics is not held back by the
// interval.
void VmProxyHttpManager::ResetLastMetricsSend() {
    LastMetricsSendMs() = 0;
}

// shared_from_this throws when the manager is not owned by a shared_ptr. In that case an empty
// weak pointer is returned after the log, and every callback that locks it reports an invalid
// pointer and returns.
std::weak_ptr<VmProxyHttpManager> VmProxyHttpManager::weakSelf() {
    try {
        return shared_from_this();
    } catch (const std::exception& e) {
        KLOG_FATAL("Failed to convert to weak_ptr {}", e.what());
        return {};
    }
}

bool VmProxyHttpManager::started() const {
    return IsState(NetworkState::Started, true, "");
}

void VmProxyHttpManager::post(KestroEvent event) const {
    if (auto loop = m_EventLoop.lock()) loop->PostEvent(event);
}

// An injected m_Clock takes precedence over the wall clock. If the wall clock goes back, now -
// last in SendQueuedMetrics wraps to a large unsigned value, so the send is not held back.
uint64_t VmProxyHttpManager::nowMs() const {
    if (m_Clock) return m_Clock();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Returns a copy taken under the lock, so the caller keeps the channel alive even if Stop resets
// m_Channel meanwhile.
std::shared_ptr<Kestro::VmProxyHttpChannel> VmProxyHttpManager::getChannel() const {
    std::lock_guard lock(m_Mutex);
    return m_Channel;
}

// Only allowed from Stopped. The callbacks capture only weak pointers and the id, so the channel
// does not keep the manager or the loop alive.
int32_t VmProxyHttpManager::Start() {
    if (!IsState(NetworkState::Stopped, true, "")) return NETWORK_STATE_INVALID;
    Notify(NetworkState::Starting);
    const auto self = weakSelf();
    KLOG_INFO("Starting VmProxyHttpManager for a VM from : {}", Kestro::VmProviderLogName(m_Config.provider));
    const int32_t id = GetId();
    const auto loop = m_EventLoop;
    auto channel = std::make_shared<Kestro::VmProxyHttpChannel>(
        m_Config.agent, m_Config.baseUrl,
        [self](VmProxyNotification notification) {
            auto manager = self.lock();
            if (!manager) {
                KESTRO_REPORT_INVALID_POINTER();
                return;
            }
            // Routed through the manager rather than posted directly, so that stop notices can
            // kill the metrics timer first.
            manager->onNotification(notification);
        },
        m_Config.token.Reveal(),
        [loop, id](int code) {
            if (auto l = loop.lock()) l->PostEvent(MakeKestroEvent(KestroVmProxyBsodEvent{id, code}));
        },
        [loop, id](Kestro::NetworkErrorType type, Kestro::NetworkError error) {
            if (auto l = loop.lock()) l->PostEvent(MakeKestroEvent(KestroVmProxyNetworkErrorEvent{id, type, error}));
        },
        m_Config.metricsUrl, m_Config.streamUrl);
    // An empty caFile leaves the channel's default trust store in place.
    if (!m_Config.caFile.empty()) channel->setCaBundle(m_Config.caFile);
    {
        // m_Channel is written under m_Mutex because getChannel reads it under the same lock.
        std::lock_guard lock(m_Mutex);
        m_Channel = channel;
    }
    if (m_Engine) m_Engine->Add(channel);
    return 0;
}

int32_t VmProxyHttpManager::Resume() {
    return NOT_IMPLEMENTED;
}

int32_t VmProxyHttpManager::Pause() {
    return NOT_IMPLEMENTED;
}

// The channel is checked before the state, so a manager that never started returns
// CHANNEL_INVALID. Stopping is notified before the channel is cleared so that started() rejects
// new requests; those requests dereference getChannel() without a null check.
int32_t VmProxyHttpManager::Stop() {
    std::shared_ptr<Kestro::VmProxyHttpChannel> channel = getChannel();
    if (!channel) return CHANNEL_INVALID;
    if (IsStoppingOrStopped()) return NETWORK_STATE_INVALID;
    Notify(NetworkState::Stopping);
    // The timer is killed before the reset; otherwise a tick could still arrive and find no
    // channel.
    killMetricsTimer();
    {
        std::lock_guard lock(m_Mutex);
        m_Channel.reset();
    }
    // Without an engine the channel was never added, so there is nothing to remove.
    if (!m_Engine) return 0;
    // The pending transfers may take up to the budget to finish: let the
    // engine thread wait for them, never the application thread.
    std::weak_ptr<BaseEngine> engine = m_Engine;
    // The lambda holds a strong copy of the channel, so it lives until teardown and removal finish
    // on the engine thread. The engine is captured weakly, so the pending callback does not keep
    // it alive. Stop returns 0 before teardown completes.
    m_Engine->CallCb(std::weak_ptr<Channel>(channel), [channel, engine] {
        channel->teardown(kVmProxyTeardownBudgetUs);
        if (auto e = engine.lock()) e->Remove(channel);
    });
    return 0;
}

// --- requests -----------------------------------------------------------

int32_t VmProxyHttpManager::getVersion() {
    if (!started()) return NETWORK_STATE_INVALID;
    const int32_t id = GetId();
    const auto loop = m_EventLoop;
    // The answer is posted straight to the loop as a version event carrying the manager id;
    // nothing is stored in the manager.
    getChannel()->getVersion(
        [loop, id](int error, std::string_view version) {
            if (auto l = loop.lock()) {
                l->PostEvent(MakeKestroEvent(KestroVmProxyVersionEvent{id, error, std::string(version), 0}));
            }
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::getStatus() {
    if (!started()) return NETWORK_STATE_INVALID;
    const int32_t id = GetId();
    const auto loop = m_EventLoop;
    getChannel()->getStatus(
        [loop, id](int error, bool reachable, bool streamerUp, VmProxyNotification status) {
            if (auto l = loop.lock()) {
                // The status enum is carried as an int32_t in the event.
                l->PostEvent(MakeKestroEvent(
                    KestroVmProxyVmStatusEvent{id, reachable, streamerUp, static_cast<int32_t>(status), error, 0}));
            }
        },
        kThreeRetries, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::listClients(Kestro::ClientKind kind, bool activeOnly) {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto self = weakSelf();
    getChannel()->listClients(
        [self](int error, const std::vector<Kestro::VmProxyConnectedClient>& clients, int total, int count) {
            auto manager = self.lock();
            if (!manager) {
                KESTRO_REPORT_INVALID_POINTER();
                return;
            }
            // Goes through the manager, which parses each client's opaque field before posting.
            manager->onListClients(error, clients, total, count);
        },
        kind, activeOnly, kThreeRetries, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::getClient(std::string_view clientId) {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto self = weakSelf();
    getChannel()->getClient(
        clientId,
        [self](const Kestro::VmProxyConnectedClient& client, int error) {
            auto manager = self.lock();
            if (!manager) {
                KESTRO_REPORT_INVALID_POINTER();
                return;
            }
            manager->onGetClient(error, client);
        },
        kThreeRetries, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::removeClient(std::string_view clientId, std::function<void()> done) {
    if (!started()) return NETWORK_STATE_INVALID;
    // The metrics of this client go out before the client is gone.
    SendQueuedMetrics(true);
    const auto self = weakSelf();
    getChannel()->removeClient(
        clientId,
        [self, done](int error, std::string_view removed) {
            auto manager = self.lock();
            if (!manager) {
                KESTRO_REPORT_INVALID_POINTER();
                return;
            }
            manager->onClientRemoved(error, removed);
            // done runs on whatever thread the channel answers on, after the removed event is
            // posted. It is skipped entirely if the manager no longer exists.
            if (done) done();
        },
        kThreeRetries, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::createClient(Kestro::ClientKind kind, Kestro::VmProvider provider) {
    if (!started()) return NETWORK_STATE_INVALID;
    // m_OpaqueSource, when set, replaces the compact JSON description of the current machine.
    const std::string opaque = m_OpaqueSource ? m_OpaqueSource()
                                              : Kestro::VmProxyJson::Compact(
                                                    Kestro::PlatformDescription::FromCurrentMachine("").ToJson());
    const auto self = weakSelf();
    getChannel()->createClient(
        kind, opaque, provider,
        [self](int error, std::string_view id, std::string_view token, int32_t family, uint64_t expiry,
               std::string_view, std::string_view endOfSession) {
            auto manager = self.lock();
            if (!manager) {
                KESTRO_REPORT_INVALID_POINTER();
                return;
            }
            manager->onClientCreated(error, id, token, family, expiry, endOfSession);
        },
        kThreeRetries, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::connectStream() {
    if (!started()) return NETWORK_STATE_INVALID;
    getChannel()->connectStream();
    return 0;
}

int32_t VmProxyHttpManager::disconnectStream() {
    if (!started()) return NETWORK_STATE_INVALID;
    getChannel()->disconnectStream();
    return 0;
}

// Both the token and the id are empty until onClientCreated stores them.
SecretString VmProxyHttpManager::getVmToken() const {
    std::lock_guard lock(m_Mutex);
    return m_Token;
}

std::string VmProxyHttpManager::getVmClientId() const {
    std::lock_guard lock(m_Mutex);
    return m_VmClientId;
}

// The status-manager requests from here on never retry. Their answers are posted straight to the
// loop without the manager id, except the degraded-mode one, which is only logged.
int32_t VmProxyHttpManager::getKestroManagerVersion() {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto loop = m_EventLoop;
    getChannel()->getKestroManagerVersion(
        [loop](int error, std::string_view version) {
            if (auto l = loop.lock()) l->PostEvent(MakeKestroEvent(KestroStatusGetVersionEvent{error, std::string(version)}));
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::getKestroManagerIsUpToDate(std::string_view environment) {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto loop = m_EventLoop;
    getChannel()->getKestroManagerIsUpToDate(
        environment, true,
        [loop](int, std::unique_ptr<kestrostatus::ResponseStatus> status) {
            if (auto l = loop.lock()) {
                l->PostEvent(MakeKestroEvent(KestroStatusIsUpToDateEvent{std::move(status)}));
            }
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::getKestroManagerCurrentEnvName() {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto loop = m_EventLoop;
    getChannel()->getKestroManagerCurrentEnvName(
        [loop](int error, std::string_view name) {
            if (auto l = loop.lock()) {
                l->PostEvent(MakeKestroEvent(KestroStatusGetCurrentEnvironmentNameEvent{error, std::string(name)}));
            }
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

namespace {
// Shared by the last-status request and the subscription stream, so both produce the same event
// type. The four ints are kept in the order given.
KestroEvent InstallStatusEvent(kestrostatus::InstallationStatus status, std::string_view name,
                               std::string_view version, int a, int b, int c, int d) {
    return MakeKestroEvent(KestroStatusInstallStatusEvent{static_cast<int32_t>(status), std::string(name),
                                                          std::string(version), {a, b, c, d}});
}
}  // namespace

int32_t VmProxyHttpManager::getKestroManagerLastInstallStatus() {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto loop = m_EventLoop;
    getChannel()->getKestroManagerLastInstallStatus(
        [loop](int, kestrostatus::InstallationStatus status, std::string_view name, std::string_view version, int a,
               int b, int c, int d) {
            if (auto l = loop.lock()) l->PostEvent(InstallStatusEvent(status, name, version, a, b, c, d));
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::setKestroManagerDegradedMode(bool on) {
    if (!started()) return NETWORK_STATE_INVALID;
    getChannel()->setKestroManagerDegradedMode(
        on,
        [on](int error) {
            // Only a non-zero error is logged; nothing is posted either way.
            if (error != 0) KLOG_ERROR("Failed to set degraded mode to {}, error {}", on ? "true" : "false", error);
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::setKestroManagerEnvironment(std::string_view environment, bool skipGraphicsDrivers) {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto loop = m_EventLoop;
    getChannel()->setKestroManagerEnvironment(
        environment, skipGraphicsDrivers,
        [loop](int error, std::unique_ptr<kestrostatus::ResponseStatus> status) {
            if (auto l = loop.lock()) l->PostEvent(MakeKestroEvent(KestroStatusEnvironmentEvent{error, std::move(status)}));
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::setDriveAccount(std::string_view user, const SecretString& password) {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto loop = m_EventLoop;
    getChannel()->setDriveAccount(
        user, password.Reveal(),
        [loop](int error, bool configured) {
            if (auto l = loop.lock()) {
                l->PostEvent(MakeKestroEvent(KestroVmproxyDriveAccountConfiguredEvent{error, configured}));
            }
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::subscribeKestroManagerInstallStatus(bool on) {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto loop = m_EventLoop;
    getChannel()->subscribeKestroManagerInstallStatuses(
        on,
        [on](int error, bool success) {
            // This callback only logs whether the (un)subscription succeeded.
            KLOG_INFO("{} to {} to install status (success: {})", error != 0 ? "Failed" : "Successfully",
                      on ? "subscribe" : "unsubscribe", success);
        },
        [loop](kestrostatus::InstallationStatus status, std::string_view name, std::string_view version, int a, int b,
               int c, int d) {
            // Called for each pushed install status; it posts the same event as
            // getKestroManagerLastInstallStatus.
            if (auto l = loop.lock()) l->PostEvent(InstallStatusEvent(status, name, version, a, b, c, d));
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

int32_t VmProxyHttpManager::shutdown() {
    if (!started()) return NETWORK_STATE_INVALID;
    const auto self = weakSelf();
    getChannel()->shutdown(
        [self](int error) {
            auto manager = self.lock();
            if (!manager) {
                KESTRO_REPORT_INVALID_POINTER();
                return;
            }
            // onShutdown posts a shutdown event that is true only when error is 0.
            manager->onShutdown(error);
        },
        kNoRetry, kTimeoutSeconds);
    return 0;
}

// --- answers ------------------------------------------------------------

void VmProxyHttpManager::onNotification(VmProxyNotification notification) {
    // Both stop notices end the periodic flush; metrics already queued stay queued. Every
    // notification is still posted.
    if (notification == VmProxyNotification::kVmProxyStopped ||
        notification == VmProxyNotification::kVmProxyVmStopping) {
        killMetricsTimer();
    }
    post(MakeKestroEvent(KestroVmProxyNotifyEvent{GetId(), static_cast<int32_t>(notification), 0}));
}

// The token is not logged. The id and token are stored, and the timer started, whatever the error.
void VmProxyHttpManager::onClientCreated(int error, std::string_view id, std::string_view token, int32_t family,
                                         uint64_t expiry, std::string_view endOfSession) {
    KLOG_INFO("Client created with error {} id {} expiry {} end of session {}", error, id, expiry, endOfSession);
    SecretString secret{std::string(token)};
    {
        // Stored before the event is posted: its handler reads it back.
        std::lock_guard lock(m_Mutex);
        m_Token = secret;
        m_VmClientId = std::string(id);
    }
    // Starting the timer again is a no-op while one is already running, so repeated creations add
    // no extra timers.
    metricsTimerStart();
    post(MakeKestroEvent(KestroVmProxyClientCreatedEvent{GetId(), std::string(id), std::move(secret), family, error,
                                                         expiry, std::string(endOfSession)}));
}

void VmProxyHttpManager::onClientRemoved(int error, std::string_view id) {
    KLOG_INFO("Remove client done with error {} id {}", error, id);
    post(MakeKestroEvent(KestroVmProxyClientRemovedEvent{GetId(), std::string(id), error}));
}

void VmProxyHttpManager::onGetClient(int error, const Kestro::VmProxyConnectedClient& client) {
    KLOG_INFO("Get client done with error {} id {}", error, client.id());
    // The event carries only the client id; the error reaches only the log.
    post(MakeKestroEvent(KestroVmProxyClientReceivedEvent{GetId(), client.id(), 0}));
}

void VmProxyHttpManager::onListClients(int error, const std::vector<Kestro::VmProxyConnectedClient>& clients,
                                       int total, int count) {
    KestroVmproxyListClientsFullEvent event;
    event.clients.reserve(clients.size());
    // Each client's opaque field is parsed into the event; total and count are passed on as
    // received.
    for (const auto& client : clients) event.clients.push_back(ParseOpaqueField(client));
    event.total = total;
    event.count = count;
    event.clientId = GetId();
    event.error = error;
    post(MakeKestroEvent(std::move(event)));
}

void VmProxyHttpManager::onShutdown(int error) {
    KLOG_INFO("Shutdown done with error {}", error);
    post(MakeKestroEvent(KestroStatusShutdownEvent{error == 0}));
}

// --- metrics ------------------------------------------------------------

int32_t VmProxyHttpManager::sendMetric(const nlohmann::json& metric) {
    if (!started()) return NETWORK_STATE_INVALID;
    // Size is measured on the compact JSON, the same form used to build the opaque field.
    const uint64_t size = Kestro::VmProxyJson::Compact(metric).size();
    bool full = false;
    {
        std::lock_guard lock(m_MetricsMutex);
        // The test is >=, so a metric that makes the total exactly kMaxMetricBatchBytes also
        // triggers a flush first. The lock is released before SendQueuedMetrics because it takes
        // the same non-recursive mutex.
        full = m_QueuedBytes + size >= kMaxMetricBatchBytes;
    }
    if (full) SendQueuedMetrics(true);
    std::lock_guard lock(m_MetricsMutex);
    // Checked after any flush. At the cap the metric is counted in m_DroppedMetrics and dropped,
    // and the caller still gets 0.
    if (m_Metrics.size() >= kMaxQueuedMetrics) {
        const uint64_t dropped = m_DroppedMetrics.fetch_add(1) + 1;
        KLOG_WARN("Metric queue full ({} metrics): metric dropped ({} so far)", kMaxQueuedMetrics, dropped);
        return 0;
    }
    m_QueuedBytes += size;
    m_Metrics.push_back(metric);
    return 0;
}

void VmProxyHttpManager::SendQueuedMetrics(bool forced) {
    std::vector<nlohmann::json> batch;
    {
        std::lock_guard lock(m_MetricsMutex);
        // An empty queue returns without touching the shared last-send time.
        if (m_Metrics.empty()) return;
        const uint64_t now = nowMs();
        const uint64_t last = LastMetricsSendMs().load();
        // Unforced sends are skipped if any manager sent less than kMinMetricsSendIntervalMs ago.
        // The queue then keeps growing until the next tick or a forced send.
        if (!forced && last != 0 && now - last < kMinMetricsSendIntervalMs) return;
        LastMetricsSendMs() = now;
        // The batch is swapped out under the lock so the network call runs without it. The batch
        // leaves the queue before the channel is checked, so with no channel it is discarded after
        // the log.
        batch.swap(m_Metrics);
        m_QueuedBytes = 0;
    }
    auto channel = getChannel();
    if (!channel) {
        KLOG_ERROR("Can't send metric, channel not ready...");
        return;
    }
    channel->sendMetrics(
        batch,
        [](int error) {
            // Only positive error codes are logged.
            if (error > 0) KLOG_ERROR("Failed to send metrics with error {}", error);
        },
        kNoRetry, kTimeoutSeconds);
}

int32_t VmProxyHttpManager::metricsTimerStart() {
    std::lock_guard lock(m_MetricsMutex);
    // Idempotent: a timer id other than -1 means one is already running.
    if (m_MetricsTimerId != -1) return 0;
    auto loop = m_EventLoop.lock();
    if (!loop) {
        KLOG_ERROR("failed to start metrics timer");
        return -1;
    }
    const auto self = weakSelf();
    m_MetricsTimerId = loop->SetTimer(
        [self]() {
            auto manager = self.lock();
            if (!manager) {
                KESTRO_REPORT_INVALID_POINTER();
                // Returning Stop ends the repeating timer once the manager is gone.
                return TimerRet::Stop;
            }
            manager->onMetricsTimerCb();
            return TimerRet::Continue;
        },
        kMetricsTimerPeriodMs, true);
    return m_MetricsTimerId >= 0 ? 0 : -1;
}

void VmProxyHttpManager::killMetricsTimer() {
    int64_t id = -1;
    {
        std::lock_guard lock(m_MetricsMutex);
        // Swapping the id out under the lock means two concurrent kills cannot both kill the same
        // timer. KillTimer runs outside the lock.
        std::swap(id, m_MetricsTimerId);
    }
    if (id == -1) return;
    if (auto loop = m_EventLoop.lock()) loop->KillTimer(id);
}

void VmProxyHttpManager::onMetricsTimerCb() {
    if (!getChannel()) {
        KLOG_ERROR("Can't send metric, channel not ready...");
        return;
    }
    // An unforced send, so the shared minimum interval applies to timer ticks.
    SendQueuedMetrics(false);
}

// Snapshots taken under the metrics lock; they may change right after return.
std::size_t VmProxyHttpManager::queuedMetricCount() const {
    std::lock_guard lock(m_MetricsMutex);
    return m_Metrics.size();
}

uint64_t VmProxyHttpManager::queuedMetricBytes() const {
    std::lock_guard lock(m_MetricsMutex);
    return m_QueuedBytes;
}

}  // namespace QOZ
