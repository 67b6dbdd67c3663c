/*
 * Runs the control channel on top of three base channels plus its own deadline timer. start brings
 * up the bases, then a repeating libuv timer that hands the current time to the dispatcher so it
 * can give up on overdue tasks. stop tears all of this down and fails every waiting task. SendTask
 * sets a reply deadline and queues the task. Once it is written, OnMessageSent moves it into the
 * dispatcher to await its reply, while a send failure fails it. SendPing counts pings still
 * pending and reports a lost connection once per start.
 */
#include "ctrlchanv2/ctrl_chan_v2.h"

#include <chrono>
#include <typeinfo>
#include <utility>

#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/control_requests.h"
#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

CtrlChanV2::CtrlChanV2(std::string version, std::string name, CtrlChanV2Callbacks callbacks, Options options)
    : MessageIOChannel(kMessageBufferSize),
      PingableChannel(options.pingPeriodMs),
      m_Version(std::move(version)),
      m_Name(std::move(name)),
      m_Options(std::move(options)),
      m_Dispatcher(std::move(callbacks)) {}

CtrlChanV2::~CtrlChanV2() {
    CloseHandle(m_DeadlineTimer);
}

// An injected clock (Options.clock) wins; otherwise steady-clock milliseconds, the same scale
// deadlines are set in.
std::int64_t CtrlChanV2::Now() const {
    if (m_Options.clock) {
        return m_Options.clock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CtrlChanV2::start(uv_loop_s* loop) {
    // && short-circuits: once one base fails to start, the later ones are not started.
    bool started = MessageIOChannel::start(loop) && CancelableChannel::start(loop) && PingableChannel::start(loop);
    if (started) {
        setState(m_TimerState, State::Starting);
        m_DeadlineTimer = NewHandle<uv_timer_t>();
        // On a failed init the handle is freed directly instead of being closed through the loop.
        if (uv_timer_init(loop, m_DeadlineTimer) != 0) {
            std::free(m_DeadlineTimer);
            m_DeadlineTimer = nullptr;
            started = false;
        } else {
            m_DeadlineTimer->data = this;
            // Repeating timer: the first check comes after one period, then one every period (1000
            // ms by default).
            started = uv_timer_start(m_DeadlineTimer, &CtrlChanV2::OnDeadlineTimer, m_Options.deadlineCheckPeriodMs,
                                     m_Options.deadlineCheckPeriodMs) == 0;
        }
        setState(m_TimerState, started ? State::Running : State::Stopped);
    }
    if (!started) {
        KLOG_ERROR("ctrlchanv2: failed to start control channel");
        return false;
    }
    // Resets the per-start state, so the unanswered-ping count and the one failure report begin
    // afresh.
    m_Dispatcher.ClearWindowsShuttingDown();
    m_UnansweredPings = 0;
    m_PingSent = false;
    m_FailureReported = false;
    return true;
}

bool CtrlChanV2::stop() {
    // The later bases are skipped once one fails to stop, yet the timer and waiting tasks are
    // still cleaned up below.
    const bool stopped = MessageIOChannel::stop() && CancelableChannel::stop() && PingableChannel::stop();
    if (m_TimerState.load() != State::Stopped) {
        setState(m_TimerState, State::Stopping);
        setState(m_TimerState, State::Stopped);
    }
    // Closed here even after a failed start: the loop may be gone by the time
    // the channel is destroyed.
    CloseHandle(m_DeadlineTimer);
    m_DeadlineTimer = nullptr;
    // No reply can come any more: every requester still waiting is told now.
    m_Dispatcher.FailAll(kControlTaskChannelGone);
    if (!stopped) {
        KLOG_ERROR("ctrlchanv2: failed to stop control channel");
        return false;
    }
    return true;
}

bool CtrlChanV2::isRunning() {
    return MessageIOChannel::isRunning() || CancelableChannel::isRunning() || PingableChannel::isRunning();
}

Channel::State CtrlChanV2::getChannelState() {
    // The states are joined with |, so the timer's own state shows as well.
    return MessageIOChannel::getChannelState() | CancelableChannel::getChannelState() |
           PingableChannel::getChannelState() | m_TimerState.load();
}

void CtrlChanV2::onChannelStateChanged(State oldState, State newState) {
    if (newState == State::Running) {
        RaiseNotify(ControlNotification::Connected);
    } else if (newState == State::Stopped) {
        RaiseNotify(ControlNotification::Stopped);
    }
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
}

void CtrlChanV2::RaiseNotify(ControlNotification notification) {
    m_Dispatcher.RaiseNotify(notification);
}

void CtrlChanV2::ReportConnectionFailure(ControlNotification notification) {
    // m_FailureReported is cleared only in start, so each start reports at most one failure.
    if (m_FailureReported) {
        KLOG_INFO("ctrlchanv2: connection failure {} already reported", static_cast<int>(notification));
        return;
    }
    m_FailureReported = true;
    RaiseNotify(notification);
}

std::unique_ptr<ControlProto::Message> CtrlChanV2::CreateMessage() const {
    // The request payload is left empty for the caller to fill.
    auto message = std::make_unique<ControlProto::Message>(MakeRequestEnvelope(m_Version, m_Name));
    return message;
}

bool CtrlChanV2::SendTask(std::unique_ptr<ControlTask> task) {
    if (!task) {
        return false;
    }
    // Checked before queueing so an oversized frame is refused at once with false, and Dismiss
    // keeps any handler from running.
    if (task->FrameSize() > kMaxControlFrameSize) {
        KLOG_ERROR("ctrlchanv2: request {} ({}) needs a frame of {} bytes, more than {}; not sent", task->id(),
                   ControlRequestKindName(task->Kind()), task->FrameSize(), kMaxControlFrameSize);
        task->Dismiss();
        return false;
    }
    // Pings get no deadline; SendPing counts them instead. E.g. Now 1000 plus 30000 gives 31000,
    // which is checked only on each timer tick, so expiry can lag by up to one period.
    if (task->Kind() != ControlRequestKind::Ping && m_Options.replyDeadlineMs > 0) {
        task->SetDeadline(Now() + m_Options.replyDeadlineMs);
    }
    std::unique_ptr<BaseMessage> message = std::move(task);
    SendMessageAsync(std::move(message));
    // A refused task is left in the pointer.
    if (message) {
        // Refused and still ours.
        static_cast<ControlTask*>(message.get())->Dismiss();
        return false;
    }
    return true;
}

void CtrlChanV2::OnMessageSent(std::unique_ptr<BaseMessage>& message) {
    auto* task = dynamic_cast<ControlTask*>(message.get());
    if (task == nullptr) {
        KLOG_FATAL("ctrlchanv2: Trying to push a wrong task type");
        return;
    }
    // A task without a message wrote nothing and waits for no reply, so it is ended here and left
    // with the queue's pointer.
    if (task->message() == nullptr) {
        task->Dismiss();
        return;
    }
    // Released before Store so the queue's pointer does not delete the task the dispatcher now
    // owns.
    message.release();
    m_Dispatcher.Store(std::unique_ptr<ControlTask>(task));
}

void CtrlChanV2::OnMessageSentFailure(std::unique_ptr<BaseMessage>& message) {
    const BaseMessage* sent = message.get();
    const std::string type = sent != nullptr ? DemangledTypeName(typeid(*sent)) : std::string("<null>");
    KLOG_ERROR("ctrlchanv2: could not send message: {}", type);
    RaiseNotify(ControlNotification::SendFailed);
    if (auto* task = dynamic_cast<ControlTask*>(message.get())) {
        // The task stays owned by the queue's pointer; when it is destroyed later its own Fail
        // does nothing, since this call already ended it.
        task->Fail(kControlTaskSendFailed);
    }
}

void CtrlChanV2::SendPing() {
    if (!TransportRunning()) {
        return;
    }
    // With kMaxUnansweredPings 2: the first period that finds the last ping pending counts 1 and
    // still pings. The second counts 2, logs, reports ReceiveError and sends none. Later periods
    // keep finding that ping pending and return silently, so no ping goes out until it is
    // answered.
    if (m_PingSent && m_Dispatcher.HasPending(m_LastPingId)) {
        ++m_UnansweredPings;
        if (m_UnansweredPings >= kMaxUnansweredPings) {
            if (m_UnansweredPings == kMaxUnansweredPings) {
                KLOG_ERROR("ctrlchanv2: the streamer answered none of the last {} pings", m_UnansweredPings);
                ReportConnectionFailure(ControlNotification::ReceiveError);
            }
            return;
        }
    } else {
        // The last ping was answered or none was sent yet, so the count starts over.
        m_UnansweredPings = 0;
    }
    std::unique_ptr<ControlProto::Message> message = CreateMessage();
    FillPing(*message->mutable_request());
    if (!isRunning()) {
        return;
    }
    auto task = std::make_unique<ControlTask>(std::move(message));
    // Kept so the next period can ask the dispatcher whether this ping is still waiting.
    m_LastPingId = task->id();
    m_PingSent = true;
    SendMessage(std::move(task));
}

void CtrlChanV2::OnDeadlineTimer(uv_timer_t* timer) {
    // data was set to the channel in start.
    auto* self = static_cast<CtrlChanV2*>(timer->data);
    if (self != nullptr) {
        self->m_Dispatcher.ExpireOverdue(self->Now());
    }
}
