// VmProxyHttpChannel: construction, life cycle and the request side of the
// REST API.
#include "vmproxy/vm_proxy_http_channel.h"

#include <cctype>

#include "logger/logger.h"
#include "network/http_log_redaction.h"
#include "utils/defines.h"
#include "utils/json_validator.h"
#include "vmproxy/vm_proxy_json.h"
#include "vmproxy/vm_proxy_log.h"
#include "vmproxy/vm_proxy_templates.h"

namespace Kestro {

namespace {

bool IsHttps(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    }
    return true;
}

std::string WithoutTrailingSlash(std::string_view url) {
    // Removes one trailing slash only, so "a//" becomes "a/".
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// The request headers for `url`: the bearer goes only over https.
HttpHeaders HeadersFor(std::string_view url, std::string_view agent, std::string_view token) {
    HttpHeaders headers = {
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"X-Kestro-Agent", fmt::format("Renderer-{}", agent)},
    };
    // An empty URL gets neither the bearer token nor a warning.
    if (IsHttps(url)) {
        headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    } else if (!url.empty()) {
        KLOG_WARN("VM proxy URL {} is not https: no credentials are sent to it", UrlForLog(url));
    }
    return headers;
}

}  // namespace

VmProxyHttpChannel::VmProxyHttpChannel(std::string_view agent, std::string_view baseUrl,
                                       NotificationCallback onNotification, std::string_view token,
                                       BsodCallback onBsod, NetworkErrorCallback onNetworkError,
                                       std::string_view metricsUrl, std::string_view streamUrl)
    : CurlHttpChannel(baseUrl, agent),
      m_OnNotification(std::move(onNotification)),
      m_OnBsod(std::move(onBsod)),
      m_OnNetworkError(std::move(onNetworkError)),
      m_MetricsUrl(metricsUrl) {
    // Headers are built separately for each URL, so a stream URL on plain http gets no bearer
    // token even when the base URL is https.
    m_StreamUrl = streamUrl.empty() ? getBaseUrl() + "/stream" : std::string(streamUrl);
    m_Headers = HeadersFor(getBaseUrl(), agent, token);
    m_StreamHeaders = HeadersFor(m_StreamUrl, agent, token);
    if (!m_MetricsUrl.empty()) {
        // Formed once per channel: each channel may be given its own URL.
        m_MetricsBatchUrl = WithoutTrailingSlash(m_MetricsUrl) + "/renderer/batch";
        m_MetricsHeaders = HeadersFor(m_MetricsBatchUrl, agent, token);
        // The logged URL keeps any trailing slash that the batch URL drops.
        KLOG_INFO("Use metrics url: {}", UrlForLog(m_MetricsUrl + "/renderer/batch"));
    } else {
        // Without a metrics URL, m_MetricsBatchUrl stays empty, and sendMetrics posts to "/stats"
        // on the base URL.
        KLOG_INFO("Use default metrics url : {}", UrlForLog(std::string(baseUrl) + "/stats"));
    }
}

VmProxyHttpChannel::~VmProxyHttpChannel() {
    // Both forward tables are cleared under their lock, which destroys any callbacks they still
    // hold.
    std::lock_guard lock(m_ForwardMutex);
    m_PendingForwards.clear();
    m_ParkedResults.clear();
}

std::weak_ptr<VmProxyHttpChannel> VmProxyHttpChannel::weakSelf() {
    // The result is empty when no shared_ptr owns the channel. Replies wrapped by guarded() are
    // then always dropped.
    return std::dynamic_pointer_cast<VmProxyHttpChannel>(weak_from_this().lock());
}

std::chrono::steady_clock::time_point VmProxyHttpChannel::now() const {
    // The clock installed with setClock, when set, replaces steady_clock; the forward timeouts are
    // measured with it.
    return m_Clock ? m_Clock() : std::chrono::steady_clock::now();
}

bool VmProxyHttpChannel::start(uv_loop_s* loop) {
    // Clearing the flag lets aborted requests be reported again after a restart. If start fails,
    // stop moves the channel on to Stopped.
    m_Dropping = false;
    setState(m_OwnState, State::Starting);
    const bool started = CurlHttpChannel::start(loop);
    if (started) {
        setState(m_OwnState, State::Running);
    } else {
        stop();
    }
    return started;
}

bool VmProxyHttpChannel::stop() {
    const State own = m_OwnState.load();
    // Calling stop again returns true at once. m_Dropping is set before the transport stops, so
    // requests it aborts are discarded by guarded().
    if (own == State::Stopping || own == State::Stopped) {
        KLOG_INFO("VmProxyHttpChannel already {}", ToString(own));
        return true;
    }
    m_Dropping = true;
    setState(m_OwnState, State::Stopping);
    if (!CurlHttpChannel::stop()) return false;
    setState(m_OwnState, State::Stopped);
    return true;
}

bool VmProxyHttpChannel::isRunning() {
    return getChannelState() == State::Running;
}

std::int64_t VmProxyHttpChannel::teardown(const std::int64_t& budgetUs) {
    m_Dropping = true;
    return CurlHttpChannel::teardown(budgetUs);
}

Channel::State VmProxyHttpChannel::getChannelState() {
    // The two states are combined with State's operator|, so the result also depends on the
    // transport's state.
    return m_OwnState.load() | CurlHttpChannel::getChannelState();
}

void VmProxyHttpChannel::onChannelStateChanged(State, State newState) {
    // Only Running and Stopped are passed on as notifications.
    if (newState == State::Running) {
        notify(VmProxyNotification::kVmProxyStarted);
    } else if (newState == State::Stopped) {
        notify(VmProxyNotification::kVmProxyStopped);
    }
}

void VmProxyHttpChannel::notify(VmProxyNotification notification) {
    if (m_OnNotification) m_OnNotification(notification);
}

bool VmProxyHttpChannel::reportNetworkError(NetworkErrorType type, NetworkError error) {
    // Returning false tells the caller that nobody took the error, so the reply is answered to the
    // requester instead.
    if (!m_OnNetworkError) return false;
    if (error == NetworkError::TlsVerification) notify(VmProxyNotification::kVmProxySslError);
    m_OnNetworkError(type, error);
    return true;
}

std::string VmProxyHttpChannel::getClientId() const {
    std::lock_guard lock(m_ClientIdMutex);
    return m_ClientId;
}

bool VmProxyHttpChannel::refusedWhileDisconnecting(std::string_view operation) {
    // m_Disconnecting is read atomically and without a lock; each request method answers -1 itself
    // when this returns true.
    if (!m_Disconnecting.load()) return false;
    KLOG_WARN("Ignore {} request because SSE is disconnecting", operation);
    return true;
}

HttpCallback VmProxyHttpChannel::guarded(
    std::function<void(VmProxyHttpChannel&, int32_t, NetworkError, const std::string&)> handler) {
    // Only a weak reference is captured, so a pending request does not keep the channel alive.
    return [self = weakSelf(), handler = std::move(handler)](int32_t status, NetworkError error,
                                                              const std::string& body) {
        auto channel = self.lock();
        if (!channel) {
            // The owner let the channel go: nobody waits for the answer.
            KLOG_INFO("VM proxy reply after the channel was released: dropped");
            return;
        }
        // Only an abort with status 0 is dropped, and only while the channel is stopping or torn
        // down.
        if (status == 0 && error == NetworkError::ConnectionAborted && channel->m_Dropping.load()) {
            KLOG_INFO("VM proxy request dropped while the channel stops");
            return;
        }
        try {
            handler(*channel, status, error, body);
        } catch (const std::exception& e) {
            // Every field is checked before it is read; this only keeps a
            // missed case from unwinding into the transport.
            KLOG_ERROR("VM proxy reply handler failed: {}", e.what());
        }
    };
}

void VmProxyHttpChannel::sendRequest(HttpMethod method, const std::string& path, const HttpQueryParameters& query,
                                     std::string body, HttpCallback handler, uint8_t retries,
                                     int32_t timeoutSeconds) {
    // All REST calls share m_Headers; metrics sent to a separate metrics URL use m_MetricsHeaders
    // instead.
    request(method, path, m_Headers, query, std::move(handler), body, retries, timeoutSeconds);
}

std::string VmProxyHttpChannel::EscapePathSegment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : segment) {
        const auto u = static_cast<unsigned char>(c);
        // Letters, digits and "-._~" are kept. Every other byte becomes "%" plus two uppercase hex
        // digits, so "/" (0x2F) becomes "%2F" and each byte of a multi-byte character is encoded
        // on its own.
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

void VmProxyHttpChannel::getVersion(const VersionCallback& callback, uint8_t retries, int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("getVersion")) {
        if (callback) callback(-1, "");
        return;
    }
    KLOG_INFO("Requesting version");
    sendRequest(HttpMethod::Get, "/version", {}, {}, makeGetVersionReply(callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::getStatus(const StatusCallback& callback, uint8_t retries, int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("getStatus")) {
        if (callback) callback(-1, false, false, VmProxyNotification::kVmProxyUndefined);
        return;
    }
    KLOG_INFO("Requesting status");
    sendRequest(HttpMethod::Get, "/status", {}, {}, makeGetStatusReply(callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::listClients(const ListClientsCallback& callback, ClientKind kind, bool activeOnly,
                                     uint8_t retries, int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("listClients")) {
        if (callback) callback(-1, {}, 0, 0);
        return;
    }
    KLOG_INFO("Requesting list of clients ({} / {})", ClientKindLogName(kind),
              activeOnly ? "active" : "all (including inactive)");
    HttpQueryParameters query;
    // With All, no type filter is sent. "active=true" is added only when requested, so Usb with
    // activeOnly sends type=<word>&active=true.
    if (kind != ClientKind::All) query.emplace_back("type", std::string(ClientKindWord(kind)));
    if (activeOnly) query.emplace_back("active", "true");
    sendRequest(HttpMethod::Get, "/clients", query, {}, makeListClientsReply(callback, kind), retries,
                timeoutSeconds);
}

void VmProxyHttpChannel::getClient(std::string_view id, const GetClientCallback& callback, uint8_t retries,
                                   int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("getClient")) {
        // A null element gives the default record, so the caller still receives a value together
        // with -1.
        if (callback) callback(VmProxyConnectedClient::FromJson(nullptr), -1);
        return;
    }
    if (id.empty()) {
        KLOG_WARN("Ignore {} request without a client id", "getClient");
        if (callback) callback(VmProxyConnectedClient::FromJson(nullptr), -1);
        return;
    }
    KLOG_INFO("Requesting client {}", id);
    sendRequest(HttpMethod::Get, "/clients/" + EscapePathSegment(id), {}, {}, makeGetClientReply(callback), retries,
                timeoutSeconds);
}

void VmProxyHttpChannel::createClient(ClientKind kind, std::string_view opaque, VmProvider provider,
                                      const CreateClientCallback& callback, uint8_t retries,
                                      int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("createClient")) {
        if (callback) callback(-1, "", "", 0, 0, "", "");
        return;
    }
    KLOG_INFO("Creating client {}", ClientKindLogName(kind));
    const nlohmann::json body = {{"opaque", std::string(opaque)}, {"type", std::string(ClientKindWord(kind))}};
    sendRequest(HttpMethod::Post, "/clients", {}, VmProxyJson::Compact(body),
                makeCreateClientReply(callback, kind, provider), retries, timeoutSeconds);
}

void VmProxyHttpChannel::removeClient(std::string_view id, const RemoveClientCallback& callback, uint8_t retries,
                                      int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("removeClient")) {
        if (callback) callback(-1, id);
        return;
    }
    if (id.empty()) {
        KLOG_WARN("Ignore {} request without a client id", "removeClient");
        if (callback) callback(-1, id);
        return;
    }
    KLOG_INFO("Removing client {}", id);
    {
        std::lock_guard lock(m_ClientIdMutex);
        // The stored id is forgotten before the DELETE is sent, so getClientId stops reporting it
        // even if the removal then fails.
        if (m_ClientId == id) m_ClientId.clear();
    }
    sendRequest(HttpMethod::Delete, "/clients/" + EscapePathSegment(id), {}, {}, makeRemoveClientReply(callback, id),
                retries, timeoutSeconds);
}

void VmProxyHttpChannel::addUsbDevice(UsbredirProtocol protocol, const AddUsbDeviceCallback& callback,
                                      uint8_t retries, int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("addUsbDevice")) {
        if (callback) callback(-1, 0, "");
        return;
    }
    KLOG_INFO("Adding USB device {}", UsbredirProtocolWord(protocol));
    const nlohmann::json body = {{"protocol", std::string(UsbredirProtocolWord(protocol))}};
    sendRequest(HttpMethod::Post, "/devices", {}, VmProxyJson::Compact(body), makeAddUsbDeviceReply(callback),
                retries, timeoutSeconds);
}

void VmProxyHttpChannel::removeUsbDevice(std::string_view id, const RemoveUsbDeviceCallback& callback,
                                         uint8_t retries, int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("removeUsbDevice")) {
        if (callback) callback(-1, "");
        return;
    }
    if (id.empty()) {
        KLOG_WARN("Ignore {} request without a device id", "removeUsbDevice");
        if (callback) callback(-1, "");
        return;
    }
    KLOG_INFO("Removing USB device {}", id);
    sendRequest(HttpMethod::Delete, "/devices/" + EscapePathSegment(id), {}, {},
                makeRemoveUsbDeviceReply(callback, id), retries, timeoutSeconds);
}

void VmProxyHttpChannel::removeAllUsbDevices(const CodeCallback& callback, uint8_t retries, int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("removeAllUsbDevices")) {
        if (callback) callback(-1);
        return;
    }
    KLOG_INFO("Removing all USB devices");
    sendRequest(HttpMethod::Delete, "/devices", {}, {}, makeRemoveAllUsbDevicesReply(callback), retries,
                timeoutSeconds);
}

void VmProxyHttpChannel::refreshSpiceToken(VmProvider provider, std::string_view clientId,
                                           const RefreshSpiceTokenCallback& callback, uint8_t retries,
                                           int32_t timeoutSeconds) {
    // The provider is checked first: for any provider other than OpenStack, the callback is never
    // called.
    if (provider != VmProvider::OpenStack) {
        KLOG_WARN("Ignore the request {} with VM type {}", "refreshSpiceToken", VmProviderLogName(provider));
        return;
    }
    if (refusedWhileDisconnecting("refreshSpiceToken")) {
        if (callback) callback(-1, "");
        return;
    }
    if (clientId.empty()) {
        KLOG_WARN("Ignore {} request without a client id", "refreshSpiceToken");
        if (callback) callback(-1, "");
        return;
    }
    KLOG_INFO("Refresh Spice token");
    const nlohmann::json body = {{"protocol", "spice"}, {"type", "spice-html5"}};
    // The path becomes "/clients/<escaped id>/remote-consoles".
    sendRequest(HttpMethod::Post, fmt::format("{}/{}/remote-consoles", "/clients", EscapePathSegment(clientId)), {},
                VmProxyJson::Compact(body), makeRefreshSpiceTokenReply(callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::sendMetrics(const std::vector<nlohmann::json>& metrics, const CodeCallback& callback,
                                     uint8_t retries, int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("sendMetrics")) {
        if (callback) callback(-1);
        return;
    }
    const bool toMetricsUrl = !m_MetricsBatchUrl.empty();
    // The metrics URL takes a bare JSON array; "/stats" takes the array wrapped as {"data":
    // [...]}.
    nlohmann::json root = toMetricsUrl ? nlohmann::json::array() : nlohmann::json{{"data", nlohmann::json::array()}};
    nlohmann::json& target = toMetricsUrl ? root : root["data"];
    for (const auto& metric : metrics) {
        // Bad metrics are skipped one at a time, and the rest are still sent; if none is valid, an
        // empty batch is sent.
        if (!KestroUtils::ValidateKeysAndTypes(metric, VmProxyTemplates::MetricTemplate)) {
            KLOG_ERROR("Send metric received malformed json {}, skipping",
                       VmProxyTextForLog(VmProxyJson::Compact(metric)));
            continue;
        }
        const auto& privacy = metric["privacy"];
        // Only the exact strings "PUBLIC" and "PRIVATE" pass this check.
        if (privacy != "PUBLIC" && privacy != "PRIVATE") {
            KLOG_ERROR("Send metric received invalid privacy {}, skipping",
                       VmProxyTextForLog(VmProxyJson::Compact(privacy)));
            continue;
        }
        target.push_back(metric);
    }
    if (toMetricsUrl) {
        requestUrl(HttpMethod::Post, m_MetricsBatchUrl, m_MetricsHeaders, {}, VmProxyJson::Compact(root),
                   makeSendMetricsCallback(callback), retries, timeoutSeconds);
    } else {
        sendRequest(HttpMethod::Post, "/stats", {}, VmProxyJson::Compact(root), makeSendMetricsCallback(callback),
                    retries, timeoutSeconds);
    }
}

std::optional<nlohmann::json> VmProxyHttpChannel::ParseJson(std::string_view text, std::string_view location) {
    try {
        // Any JSON value is accepted, not only objects; every failure ends in std::nullopt after
        // logging and reporting.
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's message quotes the bytes it last read, which may be a
        // piece of a secret: only its position is logged.
        KLOG_ERROR("Failed to parse json from {}: {} - {}", location,
                   fmt::format("parse error {} at byte {}", e.id, e.byte), VmProxyTextForLog(text));
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to parse json from {}: {} - {}", location, "parse error", VmProxyTextForLog(text));
    }
    if (Defines::EventReportCallback) {
        // The report carries only the location and the text length, never the text itself.
        Defines::EventReportCallback("VMPJsonParseFailed",
                                     nlohmann::json{{"location", std::string(location)}, {"length", text.size()}});
    }
    return std::nullopt;
}

int VmProxyHttpChannel::CheckHttpErrorCode(int status, int expected, std::string_view name, std::string_view body) {
    if (status == expected) return 0;
    KLOG_ERROR("{} failed with error {}{}", name, status,
               body.empty() ? std::string() : " : " + VmProxyTextForLog(body));
    // A status of 0 or below (no HTTP answer) becomes 1000. For example, 204 where 200 was
    // expected returns 204, and -5 returns 1000.
    return status > 0 ? status : 1000;
}

}  // namespace Kestro
