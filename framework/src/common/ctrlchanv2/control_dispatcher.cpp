/*
 * Routes decoded control-channel messages. Requests carry notifications that go to the callbacks
 * in m_Callbacks. Replies are matched by message id to tasks waiting in m_PendingTasks, which are
 * then completed, dismissed or failed. Store files a task under its id, ExpireOverdue and FailAll
 * end tasks no reply has reached, and the destructor fails whatever is left. Frame bodies that do
 * not parse and messages that cannot be routed are counted and logged through throttles. Wherever
 * this file touches the map, a task leaves it before its Fail or Dismiss runs.
 */
#include "ctrlchanv2/control_dispatcher.h"

#include <limits>
#include <utility>

#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/control_notifications.h"
#include "ctrlchanv2/register_session_conversion.h"
#include "network/io_channel.h"

// Gives the readable type name of a stored task, used when a reply meets a task of another kind.
std::string ControlTaskTypeName(const std::type_info& type) {
    return DemangledTypeName(type);
}

CtrlChanV2Dispatcher::CtrlChanV2Dispatcher(CtrlChanV2Callbacks callbacks) : m_Callbacks(std::move(callbacks)) {}

CtrlChanV2Dispatcher::~CtrlChanV2Dispatcher() {
    // Every task still waiting is failed with kControlTaskChannelGone, so no requester is left
    // without an outcome when the dispatcher goes away.
    FailAll(kControlTaskChannelGone);
}

void CtrlChanV2Dispatcher::Store(std::unique_ptr<ControlTask> task) {
    // A null task is ignored.
    if (!task) {
        return;
    }
    const std::uint64_t id = task->id();
    auto found = m_PendingTasks.find(id);
    // A second task with an id already waiting replaces the first. The newer one is put in place
    // before the older one fails, so a failure handler already sees the map updated.
    if (found != m_PendingTasks.end()) {
        // Only the newer task can still be answered.
        std::unique_ptr<ControlTask> older = std::move(found->second);
        found->second = std::move(task);
        older->Fail(kControlTaskRejected);
        return;
    }
    // The cap applies only to new ids, so replacing an id above still works when the map is full.
    // A task over the cap is failed at once and never stored.
    if (m_PendingTasks.size() >= kMaxPendingTasks) {
        KLOG_ERROR("ctrlchanv2: {} requests already wait for a reply; request {} ({}) given up", m_PendingTasks.size(),
                   id, ControlRequestKindName(task->Kind()));
        task->Fail(kControlTaskChannelGone);
        return;
    }
    m_PendingTasks.emplace(id, std::move(task));
}

std::size_t CtrlChanV2Dispatcher::ExpireOverdue(std::int64_t nowMs) {
    std::vector<std::unique_ptr<ControlTask>> overdue;
    for (auto it = m_PendingTasks.begin(); it != m_PendingTasks.end();) {
        const std::int64_t deadline = it->second->Deadline();
        // A deadline of 0 means there is none. Otherwise a task is due once its deadline is
        // reached: deadline 5000 at nowMs 5000 expires.
        if (deadline != 0 && deadline <= nowMs) {
            overdue.push_back(std::move(it->second));
            it = m_PendingTasks.erase(it);
        } else {
            ++it;
        }
    }
    // Failed outside the walk: a failure handler may send a new request.
    for (auto& task : overdue) {
        KLOG_ERROR("ctrlchanv2: no reply to request {} ({}) in time; given up", task->id(),
                   ControlRequestKindName(task->Kind()));
        task->Fail(kControlTaskChannelGone);
    }
    // Returns how many tasks were given up, 0 when none were due.
    return overdue.size();
}

void CtrlChanV2Dispatcher::FailAll(std::int32_t code) {
    std::unordered_map<std::uint64_t, std::unique_ptr<ControlTask>> pending;
    // The map is swapped out before any Fail runs. A handler that stores a new task therefore puts
    // it in the emptied member map, where this call neither fails it nor disturbs the loop.
    pending.swap(m_PendingTasks);
    for (auto& [id, task] : pending) {
        task->Fail(code);
    }
}

void CtrlChanV2Dispatcher::Notify(ControlNotification notification) {
    // Without an onNotify callback the notification is silently discarded.
    if (m_Callbacks.onNotify) {
        m_Callbacks.onNotify(notification);
    }
}

void CtrlChanV2Dispatcher::Dropped(const char* why, std::int64_t detail) {
    // Every drop is counted even when the throttle holds back its log line; the line that is
    // logged reports the running total and how many lines were skipped.
    ++m_DroppedMessages;
    std::uint64_t suppressed = 0;
    if (m_DroppedLog.Allow(suppressed)) {
        KLOG_ERROR("ctrlchanv2: {} ({}); {} dropped in all, {} not logged", why, detail, m_DroppedMessages,
                   suppressed);
    }
}

void CtrlChanV2Dispatcher::OnFrameBody(const std::uint8_t* body, std::size_t size) {
    std::optional<ControlProto::Message> message = DecodeControlMessage(body, size);
    // A body that does not parse is counted and logged through its own throttle, apart from
    // dropped messages, and goes no further.
    if (!message) {
        ++m_BadBodies;
        std::uint64_t suppressed = 0;
        if (m_BadBodyLog.Allow(suppressed)) {
            KLOG_ERROR("ctrlchanv2: a frame body of {} bytes does not parse; {} such in all, {} not logged", size,
                       m_BadBodies, suppressed);
        }
        return;
    }
    OnCtrlMessageReceived(*message);
}

void CtrlChanV2Dispatcher::OnCtrlMessageReceived(const ControlProto::Message& message) {
    // A message carrying a request is routed as a notification and is never read as a reply.
    // Unknown request kinds are dropped with the request case as the detail.
    if (message.has_request()) {
        switch (message.request().request_case()) {
            case ControlProto::Request::kNotify:
                ProcessNotifyMessage(message);
                return;
            case ControlProto::Request::kNotifyResolution:
                ProcessNotifyResolutionMessage(message);
                return;
            case ControlProto::Request::kNotifyVideoCommand:
                ProcessNotifyVideoCommandMessage(message);
                return;
            case ControlProto::Request::kNotifyVR:
                ProcessNotifyVRMessage(message);
                return;
            case ControlProto::Request::kNotifyFileTransfer:
                ProcessNotifyFileTransferMessage(message);
                return;
            default:
                Dropped("this message is not a reply nor a notification... dropping",
                        message.request().request_case());
                return;
        }
    }
    if (message.has_reply()) {
        const ControlProto::Reply& reply = message.reply();
        switch (reply.reply_case()) {
            case ControlProto::Reply::kError:
                ProcessErrorReplyMessage(message);
                return;
            case ControlProto::Reply::kPing:
                ProcessPingReplyMessage(message);
                return;
            case ControlProto::Reply::kState:
                // Only version and statistics states are handled. Any other state returns without
                // a drop being counted, and its task stays in the map.
                if (reply.state().state_case() == ControlProto::Reply_State::kVersion) {
                    ProcessVersionReplyMessage(message);
                } else if (reply.state().state_case() == ControlProto::Reply_State::kStatistics) {
                    ProcessStatisticsReplyMessage(message);
                }
                return;
            case ControlProto::Reply::kAuthentication:
                ProcessAuthReplyMessage(message);
                return;
            case ControlProto::Reply::kRestart:
                ProcessRestartReplyMessage(message);
                return;
            case ControlProto::Reply::kHid:
                ProcessHidReplyMessage(message);
                return;
            case ControlProto::Reply::kFlush:
                ProcessFlushReplyMessage(message);
                return;
            case ControlProto::Reply::kRegisterSession:
                ProcessRegisterSessionReplyMessage(message);
                return;
            case ControlProto::Reply::kUnregisterSession:
                ProcessUnregisterSessionReplyMessage(message);
                return;
            case ControlProto::Reply::kDisplayConfig:
                ProcessDisplayConfigReplyMessage(message);
                return;
            case ControlProto::Reply::kUpdate:
                ProcessUpdateReplyMessage(message);
                return;
            case ControlProto::Reply::kEncryption:
                ProcessEncryptionReplyMessage(message);
                return;
            case ControlProto::Reply::kUpdateSession:
                ProcessUpdateSessionReplyMessage(message);
                return;
            case ControlProto::Reply::kInitVRStatus:
                ProcessInitVRStatusReplyMessage(message);
                return;
            default:
                Dropped("error, unknown response...", reply.reply_case());
                return;
        }
    }
    // A message with neither a request nor a reply is dropped with detail 0.
    Dropped("this message is not a reply nor a notification... dropping", 0);
}

// ------------------------------------------------------------ notifications

void CtrlChanV2Dispatcher::ProcessNotifyMessage(const ControlProto::Message& message) {
    const auto& notify = message.request().notify();
    switch (notify.type()) {
        case ControlProto::Request_Notify_Type_STOP:
            KLOG_INFO("ctrlchanv2: quendor notified us that it's going to shutdown");
            Notify(ControlNotification::CaptureShuttingDown);
            return;
        case ControlProto::Request_Notify_Type_POWEROFF:
            // Set before the callback runs, so the flag already holds when the notification is
            // delivered.
            m_WindowsShuttingDown = true;
            KLOG_INFO("ctrlchanv2: quendor notified us that Windows is rebooting/shutting down");
            Notify(ControlNotification::WindowsShuttingDown);
            return;
        case ControlProto::Request_Notify_Type_RECO_STREAMING:
            KLOG_INFO("ctrlchanv2: reco streaming");
            Notify(ControlNotification::ReconnectStreaming);
            return;
        case ControlProto::Request_Notify_Type_KESTRO_VR_ABANDONED:
            KLOG_INFO("ctrlchanv2: VR Abandoned");
            Notify(ControlNotification::VRAbandoned);
            return;
        case ControlProto::Request_Notify_Type_CHANNEL_DOWN:
            KLOG_INFO("ctrlchanv2: Channel down");
            ProcessNotifyChannelDownMessage(message);
            return;
        // Other notify types are only logged; no callback fires.
        default:
            KLOG_ERROR("ctrlchanv2: Coucou, there is nothing to see move along, thanks Quendor team");
            return;
    }
}

void CtrlChanV2Dispatcher::ProcessNotifyChannelDownMessage(const ControlProto::Message& message) {
    const std::vector<DownChannel> down = ReadDownChannels(message.request().notify());
    // An empty list calls no callback.
    if (down.empty()) {
        KLOG_WARN("ctrlchanv2: Channel down: no channel specified");
        return;
    }
    std::vector<std::tuple<StreamType, unsigned>> list;
    list.reserve(down.size());
    for (const DownChannel& channel : down) {
        // Every negative sessionId becomes the same largest unsigned value, whereas a plain cast
        // would give -1 and -2 different numbers. A non-negative id is passed as it is.
        if (channel.sessionId < 0) {
            KLOG_INFO("ctrlchanv2: Channel down: {}", StreamTypeToString(channel.type));
            list.emplace_back(channel.type, std::numeric_limits<unsigned>::max());
        } else {
            KLOG_INFO("ctrlchanv2: Channel down: {} (sessionId={})", StreamTypeToString(channel.type),
                      channel.sessionId);
            list.emplace_back(channel.type, static_cast<unsigned>(channel.sessionId));
        }
    }
    if (m_Callbacks.onNotifyChannelDown) {
        m_Callbacks.onNotifyChannelDown(list);
    }
}

void CtrlChanV2Dispatcher::ProcessNotifyResolutionMessage(const ControlProto::Message& message) {
    // The callback is called once per screen read from the message, and not at all when the list
    // is empty or no callback is set.
    for (const ScreenModes& screen : ReadNotifyResolution(message.request().notifyresolution())) {
        if (m_Callbacks.onNotifyResolution) {
            m_Callbacks.onNotifyResolution(screen.screenIndex, screen.active, screen.available);
        }
    }
}

void CtrlChanV2Dispatcher::ProcessNotifyVideoCommandMessage(const ControlProto::Message& message) {
    const std::optional<VideoRates> rates = ReadNotifyVideoCommand(message.request().notifyvideocommand());
    // A message that does not read as rates is ignored without a log.
    if (rates && m_Callbacks.onNotifyVideoCommand) {
        m_Callbacks.onNotifyVideoCommand(rates->index, rates->bitrate, rates->frameRate);
    }
}

void CtrlChanV2Dispatcher::ProcessNotifyVRMessage(const ControlProto::Message& message) {
    const std::optional<ControlNotificationVR> step = ReadNotifyVR(message.request().notifyvr());
    if (!step) {
        KLOG_ERROR("ctrlchanv2: unexpected NotifyVR message type");
        return;
    }
    // The switch only logs each step; the callback below fires for every step that was read.
    switch (*step) {
        case ControlNotificationVR::SteamStarting: KLOG_INFO("ctrlchanv2: VR Starting Steam"); break;
        case ControlNotificationVR::WaitingSteamActiveUser:
            KLOG_INFO("ctrlchanv2: VR Waiting for Steam active user");
            break;
        case ControlNotificationVR::SteamVRStarting: KLOG_INFO("ctrlchanv2: VR Starting SteamVR"); break;
        case ControlNotificationVR::VRProxyStarting: KLOG_INFO("ctrlchanv2: VR Starting proxy"); break;
        case ControlNotificationVR::VRProxyStarted: KLOG_INFO("ctrlchanv2: VR proxy started"); break;
    }
    if (m_Callbacks.onNotifyVR) {
        m_Callbacks.onNotifyVR(*step);
    }
}

void CtrlChanV2Dispatcher::ProcessNotifyFileTransferMessage(const ControlProto::Message& message) {
    const std::vector<std::string> paths = ReadNotifyFileTransfer(message.request().notifyfiletransfer());
    // The callback fires even when no path was read, passing an empty list.
    if (m_Callbacks.onNotifyFileTransfer) {
        m_Callbacks.onNotifyFileTransfer(paths);
    }
}

// ------------------------------------------------------------------ replies

void CtrlChanV2Dispatcher::ProcessErrorReplyMessage(const ControlProto::Message& message) {
    // An error reply ends whichever task holds its id, of any kind, and fails it with
    // kControlTaskRejected; the error code is only logged.
    const auto found = m_PendingTasks.find(message.id());
    if (found == m_PendingTasks.end()) {
        KLOG_ERROR("ctrlchanv2: ProcessErrorReplyMessage failed to find task {}", message.id());
        return;
    }
    std::unique_ptr<ControlTask> task = std::move(found->second);
    m_PendingTasks.erase(found);
    const int error = message.reply().error();
    if (error == ControlProto::Reply_Error_MISSING_AUTHENTICATION) {
        KLOG_INFO("ctrlchanv2: error code Reply_Error_MISSING_AUTHENTICATION");
    } else if (error == ControlProto::Reply_Error_UNKNOWN) {
        KLOG_INFO("ctrlchanv2: error code Reply_Error_UNKNOWN");
    } else {
        KLOG_INFO("ctrlchanv2: error code {}", error);
    }
    task->Fail(kControlTaskRejected);
}

void CtrlChanV2Dispatcher::ProcessPingReplyMessage(const ControlProto::Message& message) {
    const auto found = m_PendingTasks.find(message.id());
    if (found == m_PendingTasks.end()) {
        KLOG_ERROR("ctrlchanv2: ProcessPingReplyMessage failed to find task {}", message.id());
        return;
    }
    if (found->second->Kind() != ControlRequestKind::Ping) {
        // A ping reply cannot answer another request: leave that one waiting.
        const ControlTask& stored = *found->second;
        KLOG_ERROR("task mismatch, wanted {} but got {}, id {}", "ping", ControlTaskTypeName(typeid(stored)),
                   message.id());
        return;
    }
    std::unique_ptr<ControlTask> task = std::move(found->second);
    m_PendingTasks.erase(found);
    // A ping has no result, so the task is dismissed rather than completed.
    task->Dismiss();
}

void CtrlChanV2Dispatcher::ProcessVersionReplyMessage(const ControlProto::Message& message) {
    // Here and in the reply handlers below, only a task that TakeTask hands back for this id is
    // acted on; when it gives none, nothing more happens.
    if (auto task = TakeTask<VersionControlTask>(message.id())) {
        task->Complete(ReadVersion(message.reply().state().version()));
    }
}

void CtrlChanV2Dispatcher::ProcessStatisticsReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<StatisticsControlTask>(message.id())) {
        task->Complete(ReadStatistics(message.reply().state().statistics()));
    }
}

void CtrlChanV2Dispatcher::ProcessAuthReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<AuthControlTask>(message.id())) {
        // A failed authentication still completes the task with its result; the status is only
        // logged as a warning.
        const AuthenticationResult result = ReadAuthentication(message.reply().authentication());
        if (!result.authenticated) {
            KLOG_WARN("ctrlchanv2: auth error code {}", result.status);
        }
        task->Complete(result);
    }
}

void CtrlChanV2Dispatcher::ProcessRestartReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<RestartControlTask>(message.id())) {
        task->Complete();
    }
}

void CtrlChanV2Dispatcher::ProcessHidReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<HidStatusControlTask>(message.id())) {
        task->Complete(ReadHid(message.reply().hid()));
    }
}

void CtrlChanV2Dispatcher::ProcessFlushReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<FlushControlTask>(message.id())) {
        task->Complete();
    }
}

void CtrlChanV2Dispatcher::ProcessRegisterSessionReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<RegisterSessionControlTask>(message.id())) {
        task->Complete(ReadRegisterSession(message.reply()));
    }
}

void CtrlChanV2Dispatcher::ProcessUnregisterSessionReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<UnregisterSessionControlTask>(message.id())) {
        const std::vector<UnregisteredStream> streams = ReadUnregisterSession(
            message.reply().unregistersession(), task->RequestSessionId(), task->RequestIndex());
        if (streams.empty()) {
            // Nothing confirmed: the requester must not wait for an entry that
            // will never come.
            KLOG_WARN("ctrlchanv2: unregistration reply {} lists no stream", message.id());
            task->Fail(kControlTaskRejected);
            return;
        }
        task->Complete(streams);
    }
}

void CtrlChanV2Dispatcher::ProcessDisplayConfigReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<DisplayConfigControlTask>(message.id())) {
        task->Complete(ReadDisplayConfig(message.reply().displayconfig()));
    }
}

void CtrlChanV2Dispatcher::ProcessUpdateReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<UpdateControlTask>(message.id())) {
        const int status = message.reply().update().status();
        // The first flag is any status but UPDATE_NONE and the second is UPDATE_ERROR, so
        // UPDATE_ERROR gives (true, true) and UPDATE_NONE gives (false, false).
        task->Complete(status != ControlProto::Reply_Update_Status_UPDATE_NONE,
                       status == ControlProto::Reply_Update_Status_UPDATE_ERROR);
    }
}

void CtrlChanV2Dispatcher::ProcessEncryptionReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<EncryptionControlTask>(message.id())) {
        const std::optional<ReceiveEncryption> encryption = ReadEncryption(message.reply().encryption());
        // An encryption reply that does not read fails the task with kControlTaskRejected instead
        // of completing it.
        if (!encryption) {
            task->Fail(kControlTaskRejected);
            return;
        }
        task->Complete(*encryption);
    }
}

void CtrlChanV2Dispatcher::ProcessUpdateSessionReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<UpdateSessionControlTask>(message.id())) {
        task->Complete(ReadUpdateSession(message.reply().updatesession()));
    }
}

void CtrlChanV2Dispatcher::ProcessInitVRStatusReplyMessage(const ControlProto::Message& message) {
    if (auto task = TakeTask<InitVRControlTask>(message.id())) {
        // As with update-session, the task is completed with whatever the reader returns and is
        // never failed here.
        task->Complete(ReadInitVRStatus(message.reply().initvrstatus()));
    }
}
