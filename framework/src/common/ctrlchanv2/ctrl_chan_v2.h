// The control channel without its transport: sends control tasks as frames,
// keeps those that wait for a reply, gives up on requests that stay
// unanswered past their deadline, pings the streamer every minute and reports
// to its owner through the dispatcher's callbacks. SslCtrlChanV2 joins it with
// TLS over TCP; tests join it with nothing at all.
//
// start, stop, the timers, sends and every callback run on the engine thread;
// CreateMessage and SendTask on any thread; getChannelState on any.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/cancelable_channel.h"
#include "ctrlchanv2/control_dispatcher.h"
#include "ctrlchanv2/control_task.h"
#include "network/message_io_channel.h"
#include "network/pingable_channel.h"

// What the control-channel manager needs of a channel; lets it run on a fake.
class CtrlChanV2Link {
  public:
    virtual ~CtrlChanV2Link() = default;

    // Any thread. An envelope from this client to the streamer's capture
    // component ("Quendor"), its request payload still to be filled.
    virtual std::unique_ptr<ControlProto::Message> CreateMessage() const = 0;
    // Any thread. True when the task was taken: its outcome (reply or
    // failure) then reaches its handlers exactly once. False when refused
    // (not started, queue full, frame too large): the task is dropped without
    // running any handler and the caller reports the refusal itself.
    virtual bool SendTask(std::unique_ptr<ControlTask> task) = 0;
    // The channel object to hand to an engine.
    virtual std::shared_ptr<Channel> AsChannel() = 0;
};

class CtrlChanV2 : public MessageIOChannel, public CancelableChannel, public PingableChannel, public CtrlChanV2Link {
  public:
    using Clock = std::function<std::int64_t()>;  // milliseconds, steady

    // A frame with the largest body fits the scratch buffer.
    static constexpr std::size_t kMessageBufferSize = kMaxControlFrameSize;
    static constexpr std::uint32_t kPingPeriodMs = 60000;
    // How long a request waits for its reply before its requester is told.
    static constexpr std::int64_t kReplyDeadlineMs = 30000;
    static constexpr std::uint32_t kDeadlineCheckPeriodMs = 1000;
    // Pings in a row left unanswered before the streamer counts as gone.
    static constexpr std::uint32_t kMaxUnansweredPings = 2;

    struct Options {
        std::uint32_t pingPeriodMs = kPingPeriodMs;
        std::int64_t replyDeadlineMs = kReplyDeadlineMs;
        std::uint32_t deadlineCheckPeriodMs = kDeadlineCheckPeriodMs;
        Clock clock;  // empty: the steady clock
    };

    CtrlChanV2(std::string version, std::string name, CtrlChanV2Callbacks callbacks, Options options);
    ~CtrlChanV2() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;

    std::unique_ptr<ControlProto::Message> CreateMessage() const override;
    bool SendTask(std::unique_ptr<ControlTask> task) override;
    std::shared_ptr<Channel> AsChannel() override { return shared_from_this(); }

    // Engine thread.
    CtrlChanV2Dispatcher& Dispatcher() { return m_Dispatcher; }
    std::uint32_t UnansweredPings() const { return m_UnansweredPings; }

  protected:
    void OnMessageSent(std::unique_ptr<BaseMessage>& message) override;
    void OnMessageSentFailure(std::unique_ptr<BaseMessage>& message) override;
    void SendPing() override;

    // Whether the transport below is up; pings go out only then.
    virtual bool TransportRunning() = 0;
    // Tells the owner, at most once per start, that the connection is lost
    // (7 TLS, 9 receive, 11 connect); later failures of the same connection
    // are only logged.
    void ReportConnectionFailure(ControlNotification notification);
    void RaiseNotify(ControlNotification notification);
    std::int64_t Now() const;

  private:
    static void OnDeadlineTimer(uv_timer_t* timer);

    std::atomic<State> m_TimerState{State::Stopped};
    std::string m_Version;
    std::string m_Name;
    Options m_Options;
    CtrlChanV2Dispatcher m_Dispatcher;
    uv_timer_t* m_DeadlineTimer = nullptr;
    std::uint64_t m_LastPingId = 0;
    bool m_PingSent = false;
    std::uint32_t m_UnansweredPings = 0;
    bool m_FailureReported = false;
};
