// The receiving half of the control channel: the table of requests waiting
// for their reply, and the dispatch of every envelope the streamer sends.
// Replies complete their task; notifications become calls of the owner's
// callbacks; anything else is counted and dropped.
//
// No sockets and no loop: the channel feeds it on its engine thread, tests
// and the fuzzer feed it directly. Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "ctrlchanv2/control_notification.h"
#include "ctrlchanv2/control_notification_vr.h"
#include "ctrlchanv2/control_proto.pb.h"
#include "ctrlchanv2/control_task.h"
#include "ctrlchanv2/stream_type.h"
#include "logger/log_throttle.h"
#include "logger/logger.h"
#include "settings/settings.h"

// The owner's callbacks, run synchronously on the engine thread. Any may be
// empty: its notifications are then dropped.
struct CtrlChanV2Callbacks {
    std::function<void(ControlNotification)> onNotify;
    std::function<void(unsigned, const Settings::ScreenConfiguration&,
                       const std::vector<Settings::ScreenConfiguration>&)>
        onNotifyResolution;
    // Output index, bitrate (bits per second), frame rate.
    std::function<void(unsigned, unsigned, float)> onNotifyVideoCommand;
    std::function<void(ControlNotificationVR)> onNotifyVR;
    std::function<void(const std::vector<std::string>&)> onNotifyFileTransfer;
    // Stream type and session id (all bits set when the streamer named the
    // kind only).
    std::function<void(const std::vector<std::tuple<StreamType, unsigned>>&)> onNotifyChannelDown;
};

class CtrlChanV2Dispatcher {
  public:
    // Requests waiting for a reply, at most; the requester's own traffic
    // never comes near it (a handful per session), but a streamer that stops
    // answering must not grow it without end.
    static constexpr std::size_t kMaxPendingTasks = 256;

    explicit CtrlChanV2Dispatcher(CtrlChanV2Callbacks callbacks);
    ~CtrlChanV2Dispatcher();

    CtrlChanV2Dispatcher(const CtrlChanV2Dispatcher&) = delete;
    CtrlChanV2Dispatcher& operator=(const CtrlChanV2Dispatcher&) = delete;

    // A sent task waits here for its reply. A task stored under an id already
    // present replaces the older one, which fails. Beyond kMaxPendingTasks
    // the task fails at once.
    void Store(std::unique_ptr<ControlTask> task);

    // The pending task of class T with this id, removed from the table; null
    // (logged) when there is none or it is of another class (it then stays).
    template <typename T>
    std::unique_ptr<T> TakeTask(std::uint64_t id);

    // Fails and removes every task whose deadline is at or before nowMs;
    // returns how many. Pings carry no deadline.
    std::size_t ExpireOverdue(std::int64_t nowMs);
    // Fails and removes every pending task.
    void FailAll(std::int32_t code);

    bool HasPending(std::uint64_t id) const { return m_PendingTasks.count(id) != 0; }
    std::size_t PendingCount() const { return m_PendingTasks.size(); }

    // One parsed envelope.
    void OnCtrlMessageReceived(const ControlProto::Message& message);
    // One frame body: parsed, then dispatched; a body that does not parse is
    // counted and logged (rate-limited) and the stream goes on.
    void OnFrameBody(const std::uint8_t* body, std::size_t size);

    // Set by the streamer's POWEROFF notification; cleared at each start.
    bool WindowsShuttingDown() const { return m_WindowsShuttingDown; }
    void ClearWindowsShuttingDown() { m_WindowsShuttingDown = false; }

    // Counters since construction.
    std::uint64_t BadBodyCount() const { return m_BadBodies; }
    std::uint64_t DroppedMessageCount() const { return m_DroppedMessages; }

    // Passes a notification of the channel itself to the owner.
    void RaiseNotify(ControlNotification notification) { Notify(notification); }

  private:
    void Notify(ControlNotification notification);
    void Dropped(const char* why, std::int64_t detail);

    void ProcessNotifyMessage(const ControlProto::Message& message);
    void ProcessNotifyChannelDownMessage(const ControlProto::Message& message);
    void ProcessNotifyResolutionMessage(const ControlProto::Message& message);
    void ProcessNotifyVideoCommandMessage(const ControlProto::Message& message);
    void ProcessNotifyVRMessage(const ControlProto::Message& message);
    void ProcessNotifyFileTransferMessage(const ControlProto::Message& message);
    void ProcessErrorReplyMessage(const ControlProto::Message& message);
    void ProcessPingReplyMessage(const ControlProto::Message& message);
    void ProcessVersionReplyMessage(const ControlProto::Message& message);
    void ProcessStatisticsReplyMessage(const ControlProto::Message& message);
    void ProcessAuthReplyMessage(const ControlProto::Message& message);
    void ProcessRestartReplyMessage(const ControlProto::Message& message);
    void ProcessHidReplyMessage(const ControlProto::Message& message);
    void ProcessFlushReplyMessage(const ControlProto::Message& message);
    void ProcessRegisterSessionReplyMessage(const ControlProto::Message& message);
    void ProcessUnregisterSessionReplyMessage(const ControlProto::Message& message);
    void ProcessDisplayConfigReplyMessage(const ControlProto::Message& message);
    void ProcessUpdateReplyMessage(const ControlProto::Message& message);
    void ProcessEncryptionReplyMessage(const ControlProto::Message& message);
    void ProcessUpdateSessionReplyMessage(const ControlProto::Message& message);
    void ProcessInitVRStatusReplyMessage(const ControlProto::Message& message);

    CtrlChanV2Callbacks m_Callbacks;
    std::unordered_map<std::uint64_t, std::unique_ptr<ControlTask>> m_PendingTasks;
    bool m_WindowsShuttingDown = false;
    std::uint64_t m_BadBodies = 0;
    std::uint64_t m_DroppedMessages = 0;
    LogThrottle m_BadBodyLog;
    LogThrottle m_DroppedLog;
};

// Readable name of a task class for the log lines.
std::string ControlTaskTypeName(const std::type_info& type);

template <typename T>
std::unique_ptr<T> CtrlChanV2Dispatcher::TakeTask(std::uint64_t id) {
    const auto found = m_PendingTasks.find(id);
    if (found == m_PendingTasks.end()) {
        KLOG_ERROR("ctrlchanv2: Cannot find task of type {} with id {}", ControlTaskTypeName(typeid(T)), id);
        return nullptr;
    }
    auto* typed = dynamic_cast<T*>(found->second.get());
    if (typed == nullptr) {
        const ControlTask& stored = *found->second;
        KLOG_ERROR("task mismatch, wanted {} but got {}, id {}", ControlTaskTypeName(typeid(T)),
                   ControlTaskTypeName(typeid(stored)), id);
        return nullptr;
    }
    found->second.release();
    m_PendingTasks.erase(found);
    return std::unique_ptr<T>(typed);
}
