// VmProxyHttpChannel: the event stream (opening, closing, reopening rule) and
// the messages it carries.
#include "logger/logger.h"
#include "network/http_log_redaction.h"
#include "utils/json_validator.h"
#include "vmproxy/vm_proxy_http_channel.h"
#include "vmproxy/vm_proxy_json.h"
#include "vmproxy/vm_proxy_log.h"
#include "vmproxy/vm_proxy_templates.h"

namespace Kestro {

namespace {
using VmProxyJson::Compact;
namespace T = VmProxyTemplates;

// Compacts a document and passes it through VmProxyTextForLog, which is used for every document
// this file logs.
std::string ForLog(const nlohmann::json& document) {
    return VmProxyTextForLog(Compact(document));
}
}  // namespace

void VmProxyHttpChannel::connectStream() {
    // Clearing the flag lets a later disconnectStream proceed and lets isSSERetryAllowed allow
    // reopening. The callback holds only a weak reference, so deliveries that arrive after the
    // channel is gone are dropped.
    m_Disconnecting = false;
    KLOG_INFO("Connecting stream");
    connectSSEStream([self = weakSelf()](int32_t status, HttpMessage::SSEType type, const std::string& data) {
        if (auto channel = self.lock()) channel->onStreamDelivery(status, type, data);
    });
}

void VmProxyHttpChannel::disconnectStream() {
    // exchange returns the previous value, so a second call made before the next connectStream
    // only logs and does not ask the transport to disconnect again.
    if (m_Disconnecting.exchange(true)) {
        KLOG_WARN("SSE disconnection in progress");
        return;
    }
    KLOG_INFO("Disconnecting stream");
    disconnectSSEStream(m_StreamUrl);
}

void VmProxyHttpChannel::connectSSEStream(SSECallback callback) {
    connectSSE(m_StreamUrl, m_StreamHeaders, {}, std::move(callback), kSseMaxRetries);
}

void VmProxyHttpChannel::disconnectSSEStream(const std::string& url) {
    disconnectSSE(url);
}

bool VmProxyHttpChannel::isSSERetryAllowed() {
    // After a disconnect request or a getout event, the stream is never reopened.
    if (m_Disconnecting.load() || m_GotOut.load()) return false;
    // The transport counts its attempts from the last accepted response head,
    // so a proxy that accepts the stream and closes it at once would be
    // reopened for ever. Count reopenings without any traffic here.
    const auto stayedOpen = now() - m_SseOpenedAt;
    // A zero time point means the stream has never opened. A stream that stayed up at least
    // kSseHealthyUptime counts as healthy and starts a new series.
    if (m_SseOpenedAt != std::chrono::steady_clock::time_point{} && stayedOpen >= kSseHealthyUptime) {
        m_SseReopensWithoutTraffic = 0;
    }
    // If the limit is N, the (N+1)-th reopening in a row with no data or keep-alive gives up. The
    // counter is reset so a later connectStream starts afresh, and the failure is reported as
    // status 0, which reaches the network-error callback.
    if (++m_SseReopensWithoutTraffic > kMaxSseReopensWithoutTraffic) {
        KLOG_ERROR("SSE stream closed {} times in a row without traffic, give up", kMaxSseReopensWithoutTraffic);
        m_SseReopensWithoutTraffic = 0;
        handleSSEConnectionError(0, "");
        return false;
    }
    return true;
}

void VmProxyHttpChannel::onStreamDelivery(int32_t status, HttpMessage::SSEType type, const std::string& data) {
    switch (type) {
        case HttpMessage::SSEType::Opened:
            // This time feeds the uptime rule in isSSERetryAllowed.
            m_SseOpenedAt = now();
            // The stream is up: what the session waits for can no longer be
            // missed, so it may read the VM's state now.
            notify(VmProxyNotification::kVmProxySslHandshakeSuccess);
            break;
        case HttpMessage::SSEType::Data:
            // Any traffic proves the stream is alive, so the count of reopenings without traffic
            // starts again from 0.
            m_SseReopensWithoutTraffic = 0;
            handleSSEData(data);
            break;
        case HttpMessage::SSEType::KeepAlive: {
            m_SseReopensWithoutTraffic = 0;
            // Expired forwards are collected under the lock and run after it is released, so no
            // delivery runs while m_ForwardMutex is held.
            Deliveries expired;
            {
                std::lock_guard lock(m_ForwardMutex);
                expireForwards(expired);
            }
            for (auto& delivery : expired) delivery();
            break;
        }
        case HttpMessage::SSEType::Error:
            handleSSEConnectionError(status, data);
            break;
        default:
            KLOG_WARN("Received unknown SSE event: {}", VmProxyTextForLog(data));
            break;
    }
}

void VmProxyHttpChannel::handleSSEConnectionError(int32_t status, const std::string& text) {
    KLOG_ERROR("SSE connection error {}: {}", status, VmProxyTextForLog(text));
    // A non-zero status becomes a session notification; status 0, which also comes from the
    // give-up path in isSSERetryAllowed, goes to the network-error callback as an aborted read, if
    // one is set.
    if (status != 0) {
        notify(VmProxyNotification::kVmProxySSEConnectionFailed);
    } else if (m_OnNetworkError) {
        m_OnNetworkError(NetworkErrorType::Read, NetworkError::ConnectionAborted);
    }
}

void VmProxyHttpChannel::handleSSEData(const std::string& text) {
    const auto document = ParseJson(text, "handleSSEData");
    // Unparsable text is logged twice: once here as a warning, then together with the
    // malformed-data error below.
    if (!document) KLOG_WARN("Failed to parse SSE data");
    if (!document || !KestroUtils::ValidateKeysAndTypes(*document, T::SseDataTemplate)) {
        KLOG_ERROR("Received malformed SSE data: {}", VmProxyTextForLog(text));
        return;
    }
    // The type key is read only after SseDataTemplate has passed; unknown types are logged and
    // dropped.
    const std::string type = (*document)["type"].get<std::string>();
    if (type == "event") {
        handleSSEDataTypeEvent(*document);
    } else if (type == "error") {
        handleSSEDataTypeError(*document);
    } else if (type == "forward") {
        handleSSEDataTypeForward(*document);
    } else {
        KLOG_ERROR("Received unknown SSE data type: {} - {}", VmProxyTextForLog(type), VmProxyTextForLog(text));
    }
}

void VmProxyHttpChannel::handleSSEDataTypeError(const nlohmann::json& document) {
    KLOG_WARN("Received error event: {}", ForLog(document));
}

void VmProxyHttpChannel::handleSSEDataTypeEvent(const nlohmann::json& document) {
    if (!KestroUtils::ValidateKeysAndTypes(document, T::SseEventTemplate)) {
        KLOG_ERROR("Received malformed SSE event: {}", ForLog(document));
        return;
    }
    // Event names are matched exactly; any other name is logged and ignored.
    const std::string event = document["event"].get<std::string>();
    if (event == "bsod") {
        handleSSEDataEventBsod(document);
    } else if (event == "status_changed") {
        handleSSEDataEventStatusChanged(document);
    } else if (event == "l2tp") {
        handleSSEDataEventL2TP(document);
    } else if (event == "kestro-manager") {
        handleSSEDataEventKestroManager(document);
    } else if (event == "getout") {
        handleSSEDataEventGetOut();
    } else if (event == "vm_reachable") {
        handleSSEDataEventVmReachable(document);
    } else {
        KLOG_ERROR("Received unknown SSE Data type event: {} - {}", VmProxyTextForLog(event), ForLog(document));
    }
}

void VmProxyHttpChannel::handleSSEDataEventBsod(const nlohmann::json& document) {
    // A malformed BSOD event is still passed on, with code -1, so the subscriber learns of the
    // crash even without a number.
    int code = -1;
    if (KestroUtils::ValidateKeysAndTypes(document, T::SseEventNumberTemplate)) {
        code = VmProxyJson::IntAt(document, "data", -1);
    } else {
        KLOG_ERROR("Received malformed BSOD event: {}", ForLog(document));
    }
    KLOG_INFO("Received BSOD {}", code);
    if (m_OnBsod) m_OnBsod(code);
}

void VmProxyHttpChannel::handleSSEDataEventStatusChanged(const nlohmann::json& document) {
    if (!KestroUtils::ValidateKeysAndTypes(document, T::SseEventStringTemplate)) {
        KLOG_ERROR("Received malformed status changed event: {}", ForLog(document));
        return;
    }
    const std::string word = document["data"].get<std::string>();
    KLOG_INFO("Received status changed to {}", VmProxyTextForLog(word));
    // Only these four words map to notifications; any other word is logged and dropped.
    if (word == "started") {
        notify(VmProxyNotification::kVmProxyVmStarted);
    } else if (word == "rebooting") {
        notify(VmProxyNotification::kVmProxyVmReboot);
    } else if (word == "stopping") {
        notify(VmProxyNotification::kVmProxyVmStopping);
    } else if (word == "stopped") {
        notify(VmProxyNotification::kVmProxyVmStopped);
    } else {
        KLOG_ERROR("Received unknown status changed: {}", VmProxyTextForLog(word));
    }
}

void VmProxyHttpChannel::handleSSEDataEventL2TP(const nlohmann::json& document) {
    // A valid L2TP event is only logged; nothing else happens for it.
    if (KestroUtils::ValidateKeysAndTypes(document, T::L2tpEventTemplate)) {
        KLOG_WARN("Not implemented L2TP event: {}", ForLog(document["data"]));
    } else {
        KLOG_ERROR("Received malformed L2TP event: {}", ForLog(document));
    }
}

void VmProxyHttpChannel::handleSSEDataEventKestroManager(const nlohmann::json& document) {
    if (!KestroUtils::ValidateKeysAndTypes(document, T::ManagerEventTemplate)) {
        KLOG_ERROR("Received malformed kestro manager event: {}", ForLog(document));
        return;
    }
    // Of the manager event types, only display_is_ready and install_status have handlers.
    const std::string type = document["data"]["type"].get<std::string>();
    if (type == "display_is_ready") {
        KLOG_INFO("Display is ready");
        notify(VmProxyNotification::kVmProxyVmDisplayIsReady);
    } else if (type == "install_status") {
        handleSSEDataEventKestroManagerInstallStatus(document);
    } else {
        KLOG_WARN("Unhandled kestro manager event type: {} - {}", VmProxyTextForLog(type), ForLog(document));
    }
}

void VmProxyHttpChannel::handleSSEDataEventKestroManagerInstallStatus(const nlohmann::json& document) {
    if (!KestroUtils::ValidateKeysAndTypes(document, T::InstallStatusEventTemplate)) {
        KLOG_ERROR("Received malformed kestro manager kestro status install status event: {}", ForLog(document));
        return;
    }
    const auto& value = document["data"]["value"];
    InstallProgress progress;
    // A status text that InstallationStatusFromString does not recognize becomes Undefined rather
    // than an error.
    progress.status = kestrostatus::InstallationStatusFromString(value["status"].get<std::string>())
                          .value_or(kestrostatus::InstallationStatus::Undefined);
    // The component and operation fields are read only when the stricter progress template also
    // matches; otherwise they keep InstallProgress's own defaults. Missing numbers that are read
    // here become -1.
    if (KestroUtils::ValidateKeysAndTypes(document, T::InstallProgressEventTemplate)) {
        progress.componentName = value["component-name"].get<std::string>();
        progress.componentVersion = value["component-version"].get<std::string>();
        progress.componentNumber = VmProxyJson::IntAt(value, "component-number", -1);
        progress.totalComponents = VmProxyJson::IntAt(value, "total-components-number", -1);
        progress.operationNumber = VmProxyJson::IntAt(value, "operation-number", -1);
        progress.totalOperations = VmProxyJson::IntAt(value, "total-operations-number", -1);
    }
    // The subscriber is copied under m_SubscriberMutex and called after the lock is released, so
    // the call does not hold the mutex.
    InstallStatusCallback subscriber;
    {
        std::lock_guard lock(m_SubscriberMutex);
        subscriber = m_InstallSubscriber;
    }
    if (subscriber) {
        subscriber(progress.status, progress.componentName, progress.componentVersion, progress.componentNumber,
                   progress.totalComponents, progress.operationNumber, progress.totalOperations);
    }
}

void VmProxyHttpChannel::handleSSEDataEventGetOut() {
    KLOG_INFO("Get out!");
    notify(VmProxyNotification::kVmProxyGetOut);
    // m_GotOut is set after the notification; from then on isSSERetryAllowed refuses every
    // reopening.
    m_GotOut = true;
}

void VmProxyHttpChannel::handleSSEDataEventVmReachable(const nlohmann::json& document) {
    if (!KestroUtils::ValidateKeysAndTypes(document, T::SseEventBoolTemplate)) {
        KLOG_ERROR("Received malformed vm reachable event: {}", ForLog(document));
        return;
    }
    const bool reachable = document["data"].get<bool>();
    KLOG_INFO("VM reachable: {}", reachable);
    // A true value maps to kVmProxyVmReachable and a false one to kVmProxyVmUnreachable; malformed
    // events send neither.
    notify(reachable ? VmProxyNotification::kVmProxyVmReachable : VmProxyNotification::kVmProxyVmUnreachable);
}

}  // namespace Kestro
