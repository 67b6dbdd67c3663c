// The HTTP client of one VM proxy: its REST requests (clients, version,
// status, USB devices, metrics), its event stream and the commands it
// forwards to the VM's manager. Used by the viewer's engine and by the USB
// daemon.
//
// Threads: request operations, connectStream and disconnectStream may be
// called from any thread. start and stop run on the engine thread, teardown on
// the owner's. Every reply handler, stream delivery and forwarded result runs
// on the transport's worker thread ("CurlHttpChannel"), and so do the caller's
// callbacks, the notification, BSOD and network-error callbacks: callers post
// to their own loop. A request refused before it is queued (stream
// disconnecting, empty id, transport not started) answers on the caller's
// thread before the operation returns.
//
// Every request's callback is called exactly once, except: a transport
// failure of a request whose reply names a NetworkErrorType goes to the
// network-error callback instead (when one is set), and a reply dropped by
// stop or teardown is not delivered at all.
//
// Credentials: the bearer token goes only to https URLs (the base URL, the
// metrics URL and the stream URL). Bodies and texts reach logs only through
// VmProxyTextForLog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/curl_http_channel.h"
#include "vmproxy/forward_callback.h"
#include "vmproxy/src/model/kestro_status.h"
#include "vmproxy/vm_proxy_connected_client.h"
#include "vmproxy/vm_proxy_notification.h"
#include "vmproxy/vm_proxy_types.h"

namespace Kestro {

// Forwarded commands waiting for their result on the stream, at most; filing
// one more answers the oldest with 1000.
inline constexpr std::size_t kMaxPendingForwards = 64;
// A forwarded command whose result has not come after this long is answered
// with 1000.
inline constexpr std::chrono::seconds kForwardResultTimeout{60};
// Results that arrive before their command's POST answer was read are kept
// this long, at most kMaxParkedForwardResults of them.
inline constexpr std::chrono::seconds kParkedForwardResultLifetime{10};
inline constexpr std::size_t kMaxParkedForwardResults = 16;
// Event-stream reopenings allowed in a row while the stream delivers nothing;
// a stream that stayed open at least kSseHealthyUptime, or delivered an event
// or keep-alive, starts counting again.
inline constexpr int kMaxSseReopensWithoutTraffic = 5;
inline constexpr std::chrono::seconds kSseHealthyUptime{30};
// Retries and time-out (seconds) of the event stream.
inline constexpr int32_t kSseMaxRetries = 5;

class VmProxyHttpChannel : public CurlHttpChannel {
  public:
    using NotificationCallback = std::function<void(VmProxyNotification)>;
    using BsodCallback = std::function<void(int code)>;
    using NetworkErrorCallback = std::function<void(NetworkErrorType, NetworkError)>;
    using InstallStatusCallback = std::function<void(kestrostatus::InstallationStatus, std::string_view name,
                                                     std::string_view version, int componentNumber,
                                                     int totalComponents, int operationNumber, int totalOperations)>;

    using VersionCallback = std::function<void(int code, std::string_view version)>;
    using StatusCallback =
        std::function<void(int code, bool reachable, bool streamerUp, VmProxyNotification vmStatus)>;
    using ListClientsCallback =
        std::function<void(int code, const std::vector<VmProxyConnectedClient>& clients, int total, int count)>;
    using GetClientCallback = std::function<void(const VmProxyConnectedClient& client, int code)>;
    // The token is a streaming token, a SPICE secret or a TLS key by kind.
    using CreateClientCallback =
        std::function<void(int code, std::string_view id, std::string_view token, int32_t ipFamily,
                           uint64_t expiry, std::string_view spiceUrl, std::string_view endOfSession)>;
    using RemoveClientCallback = std::function<void(int code, std::string_view clientId)>;
    using AddUsbDeviceCallback = std::function<void(int code, int port, std::string_view id)>;
    using RemoveUsbDeviceCallback = std::function<void(int code, std::string_view deviceId)>;
    using CodeCallback = std::function<void(int code)>;
    using RefreshSpiceTokenCallback = std::function<void(int code, std::string_view url)>;
    // (command type, HTTP status, body) of a forwarded command's POST.
    using CommandReplyCallback = std::function<void(std::string_view type, int status, std::string_view body)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    VmProxyHttpChannel(std::string_view agent, std::string_view baseUrl, NotificationCallback onNotification,
                       std::string_view token, BsodCallback onBsod, NetworkErrorCallback onNetworkError,
                       std::string_view metricsUrl, std::string_view streamUrl);
    // Pending forwarded commands are dropped without being called.
    ~VmProxyHttpChannel() override;

    // Engine thread.
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    // Owner's thread. Replies dropped from here on are not delivered.
    std::int64_t teardown(const std::int64_t& budgetUs) override;
    State getChannelState() override;
    bool isSSERetryAllowed() override;
    void onChannelStateChanged(State oldState, State newState) override;

    // REST requests (any thread).
    void getVersion(const VersionCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void getStatus(const StatusCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void listClients(const ListClientsCallback& callback, ClientKind kind, bool activeOnly, uint8_t retries,
                     int32_t timeoutSeconds);
    void getClient(std::string_view id, const GetClientCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void createClient(ClientKind kind, std::string_view opaque, VmProvider provider,
                      const CreateClientCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void removeClient(std::string_view id, const RemoveClientCallback& callback, uint8_t retries,
                      int32_t timeoutSeconds);
    void addUsbDevice(UsbredirProtocol protocol, const AddUsbDeviceCallback& callback, uint8_t retries,
                      int32_t timeoutSeconds);
    void removeUsbDevice(std::string_view id, const RemoveUsbDeviceCallback& callback, uint8_t retries,
                         int32_t timeoutSeconds);
    void removeAllUsbDevices(const CodeCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void refreshSpiceToken(VmProvider provider, std::string_view clientId, const RefreshSpiceTokenCallback& callback,
                           uint8_t retries, int32_t timeoutSeconds);
    void sendMetrics(const std::vector<nlohmann::json>& metrics, const CodeCallback& callback, uint8_t retries,
                     int32_t timeoutSeconds);

    // Event stream (any thread).
    void connectStream();
    void disconnectStream();
    virtual void connectSSEStream(SSECallback callback);
    virtual void disconnectSSEStream(const std::string& url);

    // Commands forwarded to the VM's manager (any thread).
    virtual void sendForward(const nlohmann::json& body, HttpCallback callback, uint8_t retries,
                             int32_t timeoutSeconds);
    void sendKestroManagerCommand(std::string_view type, const nlohmann::json& extra,
                                  const CommandReplyCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void getKestroManagerVersion(const ForwardTextCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void getKestroManagerIsStreamerReachable(const ForwardBoolCallback& callback, uint8_t retries,
                                             int32_t timeoutSeconds);
    void getKestroManagerIsUpToDate(std::string_view value, bool skipGraphicsDrivers,
                                    const ForwardStatusCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    void setKestroManagerEnvironment(std::string_view value, bool skipGraphicsDrivers,
                                     const ForwardStatusCallback& callback, uint8_t retries, int32_t timeoutSeconds);
    // The password goes into the body only; no log line shows it.
    void setDriveAccount(std::string_view user, std::string_view password, const ForwardBoolCallback& callback,
                         uint8_t retries, int32_t timeoutSeconds);
    void getKestroManagerCurrentEnvName(const ForwardTextCallback& callback, uint8_t retries,
                                        int32_t timeoutSeconds);
    void getKestroManagerLastInstallStatus(const ForwardInstallCallback& callback, uint8_t retries,
                                           int32_t timeoutSeconds);
    void subscribeKestroManagerInstallStatuses(bool subscribe, const ForwardBoolCallback& callback,
                                               const InstallStatusCallback& statusCallback, uint8_t retries,
                                               int32_t timeoutSeconds);
    void setKestroManagerDegradedMode(bool enabled, const CodeCallback& callback, uint8_t retries,
                                      int32_t timeoutSeconds);
    void shutdown(const CodeCallback& callback, uint8_t retries, int32_t timeoutSeconds);

    // Reply handlers of the requests above, one per request (worker thread;
    // public so that tests and fuzzers can feed them any status and body).
    HttpCallback makeGetVersionReply(const VersionCallback& callback);
    HttpCallback makeGetStatusReply(const StatusCallback& callback);
    HttpCallback makeListClientsReply(const ListClientsCallback& callback, ClientKind kind);
    HttpCallback makeGetClientReply(const GetClientCallback& callback);
    HttpCallback makeCreateClientReply(const CreateClientCallback& callback, ClientKind kind, VmProvider provider);
    HttpCallback makeRemoveClientReply(const RemoveClientCallback& callback, std::string_view id);
    HttpCallback makeAddUsbDeviceReply(const AddUsbDeviceCallback& callback);
    HttpCallback makeRemoveUsbDeviceReply(const RemoveUsbDeviceCallback& callback, std::string_view id);
    HttpCallback makeRemoveAllUsbDevicesReply(const CodeCallback& callback);
    HttpCallback makeRefreshSpiceTokenReply(const RefreshSpiceTokenCallback& callback);
    HttpCallback makeSendMetricsCallback(const CodeCallback& callback);
    HttpCallback makeCommandPostReply(const CommandReplyCallback& callback, std::string_view type);

    // Stream entry points (worker thread; public for tests and fuzzers).
    void onStreamDelivery(int32_t status, HttpMessage::SSEType type, const std::string& data);
    void handleSSEData(const std::string& text);
    void handleSSEConnectionError(int32_t status, const std::string& text);
    // The POST answer of a forwarded command: files the callback under the
    // answer's id, or answers it at once with the failure.
    void onForwardResponse(ForwardCallback callback, std::string_view type, int status, std::string_view body);

    // The parsed text, or nothing after an error line and a
    // "VMPJsonParseFailed" report {"location", "length"} (never the text).
    static std::optional<nlohmann::json> ParseJson(std::string_view text, std::string_view location);
    // 0 when `status` is `expected`; otherwise logs "{} failed with error
    // {}{}" (body shown through VmProxyTextForLog) and returns the status, or
    // 1000 when it is not positive.
    static int CheckHttpErrorCode(int status, int expected, std::string_view name, std::string_view body);
    // Percent-encodes one path segment (RFC 3986 unreserved characters kept).
    static std::string EscapePathSegment(std::string_view segment);

    // Any thread.
    std::string getClientId() const;
    uint64_t droppedMetricBatches() const { return m_DroppedBatches.load(); }
    std::size_t pendingForwardCount() const;
    const std::string& getStreamUrl() const { return m_StreamUrl; }
    const std::string& getMetricsBatchUrl() const { return m_MetricsBatchUrl; }
    // Before use: the clock of forward expiry and stream uptime (tests).
    void setClock(Clock clock) { m_Clock = std::move(clock); }

  private:
    struct PendingForward {
        ForwardCallback callback;
        std::chrono::steady_clock::time_point filed;
    };
    struct ParkedResult {
        nlohmann::json document;
        std::chrono::steady_clock::time_point arrived;
    };
    using Deliveries = std::vector<std::function<void()>>;

    std::weak_ptr<VmProxyHttpChannel> weakSelf();
    // Refusal of a request while the stream is disconnecting; true when refused.
    bool refusedWhileDisconnecting(std::string_view operation);
    void sendRequest(HttpMethod method, const std::string& path, const HttpQueryParameters& query,
                     std::string body, HttpCallback handler, uint8_t retries, int32_t timeoutSeconds);
    // Wraps a reply handler: drops replies aborted by stop or teardown, and
    // replies that arrive after the channel is gone.
    HttpCallback guarded(std::function<void(VmProxyHttpChannel&, int32_t, NetworkError, const std::string&)> handler);
    // The network-error callback, when set, for a transport failure; true
    // when it took the failure. A certificate failure is also notified as
    // kVmProxySslError.
    bool reportNetworkError(NetworkErrorType type, NetworkError error);
    void notify(VmProxyNotification notification);

    void handleSSEDataTypeEvent(const nlohmann::json& document);
    void handleSSEDataTypeError(const nlohmann::json& document);
    void handleSSEDataTypeForward(const nlohmann::json& document);
    void handleSSEDataEventBsod(const nlohmann::json& document);
    void handleSSEDataEventStatusChanged(const nlohmann::json& document);
    void handleSSEDataEventL2TP(const nlohmann::json& document);
    void handleSSEDataEventKestroManager(const nlohmann::json& document);
    void handleSSEDataEventKestroManagerInstallStatus(const nlohmann::json& document);
    void handleSSEDataEventGetOut();
    void handleSSEDataEventVmReachable(const nlohmann::json& document);

    // Builds the delivery of one forward result document (mutex not held).
    std::function<void()> forwardDelivery(ForwardCallback callback, const nlohmann::json& document);
    // Under m_ForwardMutex: answers expired entries with 1000 (collected).
    void expireForwards(Deliveries& out);
    std::chrono::steady_clock::time_point now() const;

    std::atomic<State> m_OwnState{State::Stopped};
    mutable std::mutex m_ClientIdMutex;
    std::string m_ClientId;
    HttpHeaders m_Headers;        // REST requests to the base URL
    HttpHeaders m_StreamHeaders;  // the event stream
    HttpHeaders m_MetricsHeaders;  // metric batches to the metrics URL
    const NotificationCallback m_OnNotification;
    const BsodCallback m_OnBsod;
    const NetworkErrorCallback m_OnNetworkError;
    std::mutex m_SubscriberMutex;
    InstallStatusCallback m_InstallSubscriber;
    std::atomic<bool> m_Disconnecting{false};
    std::atomic<bool> m_GotOut{false};
    std::atomic<bool> m_Dropping{false};
    std::atomic<uint64_t> m_DroppedBatches{0};
    mutable std::mutex m_ForwardMutex;
    std::map<std::string, PendingForward> m_PendingForwards;
    std::deque<std::pair<std::string, ParkedResult>> m_ParkedResults;
    const std::string m_MetricsUrl;
    std::string m_MetricsBatchUrl;  // absolute when a metrics URL is given
    std::string m_StreamUrl;
    // Stream health, worker thread only.
    int m_SseReopensWithoutTraffic = 0;
    std::chrono::steady_clock::time_point m_SseOpenedAt{};
    Clock m_Clock;
};

}  // namespace Kestro
