// VmProxyHttpChannel: commands forwarded to the VM's manager. The proxy
// answers the POST with an id; the result comes later on the event stream
// under that id. Callbacks run outside the table's mutex, so a callback may
// send the next command.
#include <algorithm>

#include "logger/logger.h"
#include "utils/json_validator.h"
#include "vmproxy/vm_proxy_http_channel.h"
#include "vmproxy/vm_proxy_json.h"
#include "vmproxy/vm_proxy_log.h"
#include "vmproxy/vm_proxy_templates.h"

namespace Kestro {

namespace {
using VmProxyJson::Compact;
namespace T = VmProxyTemplates;

// Compacts the document and passes the text through VmProxyTextForLog, so every document logged in
// this file goes through the same filter.
std::string ForLog(const nlohmann::json& document) {
    return VmProxyTextForLog(Compact(document));
}

// 0 when the POST answer is a 200 with an "id"; else the failure code.
int ParseForwardResponse(int status, std::string_view body, std::string_view type, std::string* id) {
    // Status 200 gives 0; any other status comes back as the failure code, and a status of 0
    // becomes 1000. Negative statuses never reach here because onForwardResponse passes them
    // through before calling this.
    const int code = VmProxyHttpChannel::CheckHttpErrorCode(status, 200, fmt::format("forward {}", type), body);
    if (code != 0) return code;
    const auto document = VmProxyHttpChannel::ParseJson(body, "parseForwardResponse");
    if (!document) {
        KLOG_ERROR("Failed to parse forward response");
        // A 200 whose body is not JSON is answered with 1001. ParseJson has already logged and
        // reported it without the text.
        return 1001;
    }
    // The id is read only after this template check passes, so a body without a usable "id" ends
    // as 1001 instead of reaching the get below.
    if (!KestroUtils::ValidateKeysAndTypes(*document, T::ForwardResponseTemplate)) {
        KLOG_ERROR("Received malformed {} response: {}", type, VmProxyTextForLog(body));
        return 1001;
    }
    // With a null `id` the answer is only checked.
    if (id) *id = (*document)["id"].get<std::string>();
    return 0;
}
}  // namespace

// A refused forward answers through the given handler with status -1 at once on the caller's
// thread, and nothing is queued.
void VmProxyHttpChannel::sendForward(const nlohmann::json& body, HttpCallback callback, uint8_t retries,
                                     int32_t timeoutSeconds) {
    if (refusedWhileDisconnecting("sendForward")) {
        // Answered like any refused request (-1 through the command's
        // handler), not as a network error that would restart the session.
        if (callback) callback(-1, NetworkError::None, "");
        return;
    }
    // The JSON body goes out as compact text, as a POST to "/forward" with no query parameters.
    // The handler receives the proxy's answer, which carries only the id, not the result.
    sendRequest(HttpMethod::Post, "/forward", {}, Compact(body), std::move(callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::sendKestroManagerCommand(std::string_view type, const nlohmann::json& extra,
                                                  const CommandReplyCallback& callback, uint8_t retries,
                                                  int32_t timeoutSeconds) {
    // The empty "type" is a placeholder, overwritten on the next line. "sender" and "command" are
    // fixed for every forwarded command.
    nlohmann::json body = {{"command", "forward"}, {"sender", "renderer"}, {"data", {{"type", ""}}}};
    body["data"]["type"] = std::string(type);
    // Keys from `extra` are copied into "data" after "type". For example, extra {"value": true}
    // gives data {"type": "degraded_mode", "value": true}.
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) body["data"][key] = value;
    } else if (!extra.is_null()) {
        KLOG_ERROR("Extra properties is not an object");
    }
    KLOG_INFO("Sending kestro manager command: {}", VmProxyTextForLog(Compact(body)));
    // makeCommandPostReply turns the HTTP reply into (type, status, body) for the Filing or
    // Immediate handler built by the caller.
    sendForward(body, makeCommandPostReply(callback, type), retries, timeoutSeconds);
}

void VmProxyHttpChannel::onForwardResponse(ForwardCallback callback, std::string_view type, int status,
                                           std::string_view body) {
    std::string id;
    // A negative status, such as the -1 of a refusal, is passed on unchanged as the failure code.
    const int code = status < 0 ? status : ParseForwardResponse(status, body, type, &id);
    if (code != 0) {
        // A failed POST never files the callback: it is answered at once, and no later stream
        // result can reach it.
        DeliverForwardResult(callback, code, ForwardFailure{});
        return;
    }
    // Callbacks are gathered while the mutex is held and run only after it is released, so a
    // callback that sends the next command does not deadlock on m_ForwardMutex.
    Deliveries deliveries;
    {
        std::lock_guard lock(m_ForwardMutex);
        // Expiring first keeps stale entries from counting against kMaxPendingForwards and drops
        // old parked results before the lookup below.
        expireForwards(deliveries);
        // A result may have come on the stream before this answer was read.
        auto parked = std::find_if(m_ParkedResults.begin(), m_ParkedResults.end(),
                                   [&](const auto& entry) { return entry.first == id; });
        // A matching parked result is delivered to this callback and removed, so the command is
        // never filed.
        if (parked != m_ParkedResults.end()) {
            KLOG_INFO("Forward {} result arrived before its answer: delivered now", id);
            deliveries.push_back(forwardDelivery(std::move(callback), parked->second.document));
            m_ParkedResults.erase(parked);
        } else {
            // The cap applies only when the id is new, because re-filing an existing id does not
            // grow the map. For example, with 64 entries and a new id, the entry with the earliest
            // filed time is answered with 1000, and the map is back to 64 after the insert.
            if (m_PendingForwards.size() >= kMaxPendingForwards && !m_PendingForwards.count(id)) {
                auto oldest = std::min_element(m_PendingForwards.begin(), m_PendingForwards.end(),
                                               [](const auto& a, const auto& b) { return a.second.filed < b.second.filed; });
                KLOG_WARN("Too many forwarded commands waiting: {} answered with 1000", oldest->first);
                deliveries.push_back([cb = std::move(oldest->second.callback)] {
                    DeliverForwardResult(cb, 1000, ForwardFailure{});
                });
                m_PendingForwards.erase(oldest);
            }
            auto existing = m_PendingForwards.find(id);
            if (existing != m_PendingForwards.end()) {
                KLOG_WARN("Forward id {} answered twice: the earlier command is dropped", id);
            }
            // For an id already present, the assignment replaces the earlier entry, and the
            // earlier callback is destroyed without being called.
            m_PendingForwards[id] = PendingForward{std::move(callback), now()};
        }
    }
    for (auto& delivery : deliveries) delivery();
}

// The count is taken under the mutex but without expiring, so it can include entries past
// kForwardResultTimeout.
std::size_t VmProxyHttpChannel::pendingForwardCount() const {
    std::lock_guard lock(m_ForwardMutex);
    return m_PendingForwards.size();
}

// The caller must hold m_ForwardMutex. The collected callbacks are run by the caller after
// unlocking.
void VmProxyHttpChannel::expireForwards(Deliveries& out) {
    const auto at = now();
    for (auto it = m_PendingForwards.begin(); it != m_PendingForwards.end();) {
        // An entry filed at t=0 expires on the first call at or after t=60 s. Expiry happens only
        // when another answer or stream result arrives, not on a timer.
        if (at - it->second.filed >= kForwardResultTimeout) {
            KLOG_ERROR("Forward {} got no result in {} s: answered with 1000", it->first,
                       kForwardResultTimeout.count());
            out.push_back([cb = std::move(it->second.callback)] { DeliverForwardResult(cb, 1000, ForwardFailure{}); });
            it = m_PendingForwards.erase(it);
        } else {
            ++it;
        }
    }
    // Parked results are appended with now(), so the front is the oldest and the loop stops at the
    // first live one. For example, results parked at 0 s and 5 s, checked at 12 s: the first is
    // dropped (12 ≥ 10) and the second is kept (7 s old).
    while (!m_ParkedResults.empty() && at - m_ParkedResults.front().second.arrived >= kParkedForwardResultLifetime) {
        KLOG_WARN("Forward {} result without a command dropped", m_ParkedResults.front().first);
        m_ParkedResults.pop_front();
    }
}

void VmProxyHttpChannel::handleSSEDataTypeForward(const nlohmann::json& document) {
    // A malformed forward event is only logged. No pending callback is answered, so that command
    // waits until it expires.
    if (!KestroUtils::ValidateKeysAndTypes(document, T::ForwardEventTemplate)) {
        KLOG_ERROR("Received malformed forward data: {}", ForLog(document));
        return;
    }
    // The id is read only after the template check above has passed.
    const std::string id = document["id"].get<std::string>();
    Deliveries deliveries;
    {
        std::lock_guard lock(m_ForwardMutex);
        expireForwards(deliveries);
        auto it = m_PendingForwards.find(id);
        if (it == m_PendingForwards.end()) {
            KLOG_ERROR("Received forward event with id: {} without an associated callback", VmProxyTextForLog(id));
            // Kept a little while: the POST answer may still be on its way.
            if (m_ParkedResults.size() >= kMaxParkedForwardResults) m_ParkedResults.pop_front();
            m_ParkedResults.emplace_back(id, ParkedResult{document, now()});
        } else {
            // The pending entry is removed in the same locked step as it is matched, so a second
            // result with the same id is parked instead of answered again.
            deliveries.push_back(forwardDelivery(std::move(it->second.callback), document));
            m_PendingForwards.erase(it);
        }
    }
    for (auto& delivery : deliveries) delivery();
}

// Called under m_ForwardMutex from both sides. It only builds the closure; the callback runs when
// the caller invokes it after unlocking.
std::function<void()> VmProxyHttpChannel::forwardDelivery(ForwardCallback callback, const nlohmann::json& document) {
    const auto& data = document["data"];
    // 1001 is the fallback passed to IntAt, so a result whose "err" cannot be read is treated as a
    // failure.
    const int err = VmProxyJson::IntAt(data, "err", 1001);
    // `fail` moves the callback into the closure it returns. Exactly one of the fail calls or the
    // final return runs, so the callback is moved only once.
    auto fail = [&callback](int code) {
        return std::function<void()>(
            [cb = std::move(callback), code] { DeliverForwardResult(cb, code, ForwardFailure{}); });
    };
    if (err != 0) {
        const std::string error = VmProxyJson::StringAt(data, "error");
        if (data.is_object() && data.contains("error") && data["error"].is_string()) {
            KLOG_ERROR("Error on forward {} ({})", err, VmProxyTextForLog(error));
        } else {
            KLOG_ERROR("Error on forward {} without error string : {}", VmProxyTextForLog(document["id"].get<std::string>()),
                       ForLog(document));
        }
        // The manager's own nonzero "err" becomes the callback's code.
        return fail(err);
    }
    // The general shape is checked before "data"/"data"/"type" is read, and then the per-type
    // shape from ForwardValueTemplate.
    if (!KestroUtils::ValidateKeysAndTypes(document, T::ForwardTypeTemplate)) {
        KLOG_ERROR("Received malformed kestro manager data: {}", ForLog(document));
        return fail(1001);
    }
    const auto& result = data["data"];
    const std::string type = result["type"].get<std::string>();
    const nlohmann::json* shape = T::ForwardValueTemplate(type);
    // A type with no template gives null here and is answered with 1001.
    if (!shape) {
        KLOG_ERROR("Received unknown kestro manager data type: {}", VmProxyTextForLog(type));
        return fail(1001);
    }
    if (!KestroUtils::ValidateKeysAndTypes(document, *shape)) {
        KLOG_ERROR("Received malformed kestro manager data for type {} : {}", VmProxyTextForLog(type),
                   ForLog(document));
        return fail(1001);
    }
    ForwardResult value;
    // The command type decides which ForwardResult alternative is filled: text, bool, response
    // status, or install progress.
    if (type == "get_version" || type == "get_current_environment_name") {
        value = result["value"].get<std::string>();
    } else if (type == "configure_drive" || type == "subscribe_install_statuses") {
        value = result["value"].get<bool>();
    } else if (type == "is_up_to_date" || type == "environment") {
        value = kestrostatus::MakeResponseStatus(result);
    } else {
        // "get_last_install_status"
        InstallProgress progress;
        std::string word;
        const auto status = kestrostatus::MakeResponseStatus(result);
        // Progress fields are read only on a Success status and only after each nested template
        // passes. Otherwise the defaults stay, and the result is still delivered with code 0.
        if (status->type == kestrostatus::ResponseStatusType::Success) {
            if (KestroUtils::ValidateKeysAndTypes(document, T::ForwardInstallStatusTemplate)) {
                const auto& details = result["data"];
                word = details["status"].get<std::string>();
                if (KestroUtils::ValidateKeysAndTypes(document, T::ForwardInstallProgressTemplate)) {
                    progress.componentName = details["component-name"].get<std::string>();
                    progress.componentVersion = details["component-version"].get<std::string>();
                    // -1 stands for a count the details do not carry as an integer.
                    progress.componentNumber = VmProxyJson::IntAt(details, "component-number", -1);
                    progress.totalComponents = VmProxyJson::IntAt(details, "total-components-number", -1);
                    progress.operationNumber = VmProxyJson::IntAt(details, "operation-number", -1);
                    progress.totalOperations = VmProxyJson::IntAt(details, "total-operations-number", -1);
                } else {
                    KLOG_WARN("Received malformed kestro manager last install component status data: {}",
                              ForLog(result["data"]));
                }
            } else {
                KLOG_ERROR("Received malformed kestro manager get last install status data: {}", ForLog(document));
            }
        } else {
            KLOG_ERROR("Received kestro manager last install status data with bad response status: {}",
                       ForLog(result["value"]));
        }
        // Any word InstallationStatusFromString rejects gives Undefined.
        progress.status =
            kestrostatus::InstallationStatusFromString(word).value_or(kestrostatus::InstallationStatus::Undefined);
        value = std::move(progress);
    }
    // The result sits behind a shared_ptr because the lambda is not mutable. A value captured
    // directly would be const and could not be moved out, whereas *shared can be moved on the
    // single call.
    auto shared = std::make_shared<ForwardResult>(std::move(value));
    return [cb = std::move(callback), shared] { DeliverForwardResult(cb, 0, std::move(*shared)); };
}

namespace {
// The reply handler of a command awaiting its result on the stream.
template <typename Fn>
VmProxyHttpChannel::CommandReplyCallback Filing(std::weak_ptr<VmProxyHttpChannel> self, Fn callback) {
    // Holding only a weak pointer means a POST answer that arrives after the channel is destroyed
    // is dropped, and the callback is never called.
    return [self, callback](std::string_view type, int status, std::string_view body) {
        auto channel = self.lock();
        if (!channel) return;
        // The typed callback is wrapped in a ForwardCallback so that it can be filed and later
        // answered by forwardDelivery.
        channel->onForwardResponse(ForwardCallback(callback), type, status, body);
    };
}

// The reply handler of a command answered by its POST alone.
VmProxyHttpChannel::CommandReplyCallback Immediate(const VmProxyHttpChannel::CodeCallback& callback,
                                                   const char* name) {
    // Nothing is filed. The callback gets the negative status, 0 on a 200, otherwise the HTTP
    // status, or 1000 when the status is 0. The command type is ignored.
    return [callback, name](std::string_view, int status, std::string_view body) {
        const int code = status < 0 ? status : VmProxyHttpChannel::CheckHttpErrorCode(status, 200, name, body);
        if (callback) callback(code);
    };
}
}  // namespace

void VmProxyHttpChannel::getKestroManagerVersion(const ForwardTextCallback& callback, uint8_t retries,
                                                 int32_t timeoutSeconds) {
    // nullptr means no extra properties, so the body's data holds only the type.
    sendKestroManagerCommand("get_version", nullptr, Filing(weakSelf(), callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::getKestroManagerIsStreamerReachable(const ForwardBoolCallback& callback, uint8_t retries,
                                                             int32_t timeoutSeconds) {
    sendKestroManagerCommand("is_streamer_reachable", nullptr, Filing(weakSelf(), callback), retries,
                             timeoutSeconds);
}

void VmProxyHttpChannel::getKestroManagerIsUpToDate(std::string_view value, bool skipGraphicsDrivers,
                                                    const ForwardStatusCallback& callback, uint8_t retries,
                                                    int32_t timeoutSeconds) {
    // The same two extra keys are used by the "environment" command below; the two commands differ
    // only by type.
    const nlohmann::json extra = {{"value", std::string(value)}, {"skip_graphics_drivers", skipGraphicsDrivers}};
    sendKestroManagerCommand("is_up_to_date", extra, Filing(weakSelf(), callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::setKestroManagerEnvironment(std::string_view value, bool skipGraphicsDrivers,
                                                     const ForwardStatusCallback& callback, uint8_t retries,
                                                     int32_t timeoutSeconds) {
    const nlohmann::json extra = {{"value", std::string(value)}, {"skip_graphics_drivers", skipGraphicsDrivers}};
    sendKestroManagerCommand("environment", extra, Filing(weakSelf(), callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::setDriveAccount(std::string_view user, std::string_view password,
                                         const ForwardBoolCallback& callback, uint8_t retries,
                                         int32_t timeoutSeconds) {
    // The credentials are nested under "value" as one object and go only into the forwarded body.
    const nlohmann::json extra = {
        {"value", {{"appUser", std::string(user)}, {"appPassword", std::string(password)}}}};
    sendKestroManagerCommand("configure_drive", extra, Filing(weakSelf(), callback), retries, timeoutSeconds);
}

void VmProxyHttpChannel::getKestroManagerCurrentEnvName(const ForwardTextCallback& callback, uint8_t retries,
                                                        int32_t timeoutSeconds) {
    sendKestroManagerCommand("get_current_environment_name", nullptr, Filing(weakSelf(), callback), retries,
                             timeoutSeconds);
}

void VmProxyHttpChannel::getKestroManagerLastInstallStatus(const ForwardInstallCallback& callback, uint8_t retries,
                                                           int32_t timeoutSeconds) {
    sendKestroManagerCommand("get_last_install_status", nullptr, Filing(weakSelf(), callback), retries,
                             timeoutSeconds);
}

void VmProxyHttpChannel::subscribeKestroManagerInstallStatuses(bool subscribe, const ForwardBoolCallback& callback,
                                                               const InstallStatusCallback& statusCallback,
                                                               uint8_t retries, int32_t timeoutSeconds) {
    {
        std::lock_guard lock(m_SubscriberMutex);
        // The subscriber is replaced before the command is sent and regardless of its outcome;
        // unsubscribing clears it. The mutex is needed because this may be called from any thread.
        m_InstallSubscriber = subscribe ? statusCallback : InstallStatusCallback();
    }
    sendKestroManagerCommand("subscribe_install_statuses", {{"value", subscribe}}, Filing(weakSelf(), callback),
                             retries, timeoutSeconds);
}

void VmProxyHttpChannel::setKestroManagerDegradedMode(bool enabled, const CodeCallback& callback, uint8_t retries,
                                                      int32_t timeoutSeconds) {
    // Degraded mode is answered by the POST status alone, so nothing waits on the stream for it.
    sendKestroManagerCommand("degraded_mode", {{"value", enabled}},
                             Immediate(callback, "forward set_degraded_mode"), retries, timeoutSeconds);
}

void VmProxyHttpChannel::shutdown(const CodeCallback& callback, uint8_t retries, int32_t timeoutSeconds) {
    // Shutdown is also answered by its POST alone, under the command type "stop_windows".
    sendKestroManagerCommand("stop_windows", nullptr, Immediate(callback, "forward shutdown"), retries,
                             timeoutSeconds);
}

}  // namespace Kestro
