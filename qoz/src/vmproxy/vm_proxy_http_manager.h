// The engine-side owner of one VM proxy channel: runs it on an engine,
// follows the manager life cycle, turns the channel's answers into engine
// events, keeps the streaming token and batches metrics.
//
// Threads: the life-cycle and request operations are called by the VM proxy
// session on the application thread; the answers and stream callbacks run on
// the channel's worker thread and only store the token, start or kill the
// metrics timer and post events; the metrics timer runs on the event loop.
// The token and client id share one mutex, the metric queue another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_manager/channel_manager.h"
#include "core/base_engine.h"
#include "events/event_loop_abstract.h"
#include "values/secret.h"
#include "vmproxy/vm_proxy_http_channel.h"

namespace QOZ {

// A batch is sent before its compact JSON would reach this many bytes.
inline constexpr uint64_t kMaxMetricBatchBytes = 10000;
// Period of the metrics timer, and the least time between two timed sends of
// the whole process.
inline constexpr int64_t kMetricsTimerPeriodMs = 10000;
inline constexpr uint64_t kMinMetricsSendIntervalMs = 1000;
// Metrics kept while none can be sent, at most; further ones are dropped.
inline constexpr std::size_t kMaxQueuedMetrics = 1000;
// How long Stop lets pending transfers finish, on the engine thread.
inline constexpr int64_t kVmProxyTeardownBudgetUs = 1'000'000;

class VmProxyHttpManager : public ChannelManager, public std::enable_shared_from_this<VmProxyHttpManager> {
  public:
    struct Config {
        std::string baseUrl;
        SecretString token;
        std::string agent;
        std::string metricsUrl;
        std::string streamUrl;
        Kestro::VmProvider provider = Kestro::VmProvider::Legacy;
        std::string caFile;  // PEM bundle to verify the VM proxy; empty: the system store
    };

    using Clock = std::function<uint64_t()>;  // wall-clock milliseconds
    // Builds the platform description sent as a new client's opaque field.
    using OpaqueSource = std::function<std::string()>;

    VmProxyHttpManager(Config config, std::weak_ptr<EventLoopAbstract> eventLoop, std::shared_ptr<BaseEngine> engine,
                       int32_t clientId);
    // Only releases the members: it neither stops the channel nor sends metrics.
    ~VmProxyHttpManager() override;

    int32_t Start() override;
    int32_t Resume() override;
    int32_t Pause() override;
    int32_t Stop() override;

    // Requests: -1934 unless Started; otherwise 0 and the answer is posted later.
    virtual int32_t getVersion();
    virtual int32_t getStatus();
    virtual int32_t listClients(Kestro::ClientKind kind, bool activeOnly);
    virtual int32_t getClient(std::string_view id);
    // `done` runs on the worker thread when the answer came, whatever it is.
    virtual int32_t removeClient(std::string_view id, std::function<void()> done);
    virtual int32_t createClient(Kestro::ClientKind kind, Kestro::VmProvider provider);
    virtual int32_t connectStream();
    virtual int32_t disconnectStream();
    virtual int32_t sendMetric(const nlohmann::json& metric);
    virtual SecretString getVmToken() const;
    virtual std::string getVmClientId() const;
    virtual int32_t getKestroManagerVersion();
    virtual int32_t getKestroManagerIsUpToDate(std::string_view environment);
    virtual int32_t getKestroManagerCurrentEnvName();
    virtual int32_t getKestroManagerLastInstallStatus();
    virtual int32_t setKestroManagerDegradedMode(bool on);
    virtual int32_t setKestroManagerEnvironment(std::string_view environment, bool skipGraphicsDrivers);
    virtual int32_t setDriveAccount(std::string_view user, const SecretString& password);
    virtual int32_t subscribeKestroManagerInstallStatus(bool on);
    virtual int32_t shutdown();

    // Metric batching (any thread).
    void SendQueuedMetrics(bool forced);
    int32_t metricsTimerStart();
    void onMetricsTimerCb();
    std::size_t queuedMetricCount() const;
    uint64_t queuedMetricBytes() const;
    uint64_t droppedMetricCount() const { return m_DroppedMetrics.load(); }

    // Before Start (tests): the wall clock of metric batching, the opaque
    // field's source.
    void setClock(Clock clock) { m_Clock = std::move(clock); }
    void setOpaqueSource(OpaqueSource source) { m_OpaqueSource = std::move(source); }
    std::shared_ptr<Kestro::VmProxyHttpChannel> getChannel() const;

    // The process-wide time of the last timed send (ms), shared by every
    // manager; tests reset it.
    static void ResetLastMetricsSend();

  protected:
    // Reply handlers (worker thread).
    void onClientCreated(int error, std::string_view id, std::string_view token, int32_t family, uint64_t expiry,
                         std::string_view endOfSession);
    void onClientRemoved(int error, std::string_view id);
    void onGetClient(int error, const Kestro::VmProxyConnectedClient& client);
    void onListClients(int error, const std::vector<Kestro::VmProxyConnectedClient>& clients, int total, int count);
    void onShutdown(int error);
    void onNotification(Kestro::VmProxyNotification notification);

  private:
    std::weak_ptr<VmProxyHttpManager> weakSelf();
    bool started() const;
    void post(KestroEvent event) const;
    void killMetricsTimer();
    uint64_t nowMs() const;

    const Config m_Config;
    const std::weak_ptr<EventLoopAbstract> m_EventLoop;
    const std::shared_ptr<BaseEngine> m_Engine;

    mutable std::mutex m_Mutex;  // channel, token, client id
    std::shared_ptr<Kestro::VmProxyHttpChannel> m_Channel;
    SecretString m_Token;
    std::string m_VmClientId;

    mutable std::mutex m_MetricsMutex;  // queue, bytes, timer id
    std::vector<nlohmann::json> m_Metrics;
    uint64_t m_QueuedBytes = 0;
    int64_t m_MetricsTimerId = -1;
    std::atomic<uint64_t> m_DroppedMetrics{0};

    Clock m_Clock;
    OpaqueSource m_OpaqueSource;
};

}  // namespace QOZ
