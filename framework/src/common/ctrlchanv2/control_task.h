// A control request on its way to the streamer and back: the task owns the
// envelope, carries the request's identifier and, in its concrete class, the
// handler that receives the decoded reply.
//
// Every task ends exactly once: its handler runs with the reply, or its
// failure handler runs with a negative engine error code (error reply, send
// failure, channel stop, deadline). A task destroyed before either happened
// reports kControlTaskChannelGone, so no requester is ever left waiting.
//
// Built on any thread; written, completed and failed on the channel's engine
// thread (or on the requester's thread when the hand-over is refused).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/control_notifications.h"
#include "ctrlchanv2/control_proto.pb.h"
#include "ctrlchanv2/control_replies.h"
#include "ctrlchanv2/control_request_kind.h"
#include "ctrlchanv2/control_session.h"
#include "network/base_message.h"

// Failure codes handed to a task's failure handler: the engine's error codes.
inline constexpr std::int32_t kControlTaskSendFailed = -1000;  // MESSAGE_FAILED_TO_SEND
inline constexpr std::int32_t kControlTaskChannelGone = -1937;  // CHANNEL_INVALID: stopped or timed out
inline constexpr std::int32_t kControlTaskRejected = -1929;     // CALL_REJECTED: error reply, unusable reply

// Header of every control frame: 0x00 0x01, then the body length (16 bits,
// big-endian).
inline constexpr std::size_t kControlFrameHeaderSize = 4;
inline constexpr std::uint16_t kControlFrameMagic = 0x0001;
inline constexpr std::size_t kMaxControlFrameSize = kControlFrameHeaderSize + kMaxControlMessageSize;

class ControlTask : public BaseMessage {
  public:
    using FailureHandler = std::function<void(std::int32_t code)>;

    // Without a message: identifier 0, writes nothing.
    ControlTask();
    // Stamps the message with the next process-wide request identifier.
    explicit ControlTask(std::unique_ptr<ControlProto::Message> message, FailureHandler onFailure = {});
    ~ControlTask() override;

    ControlTask(const ControlTask&) = delete;
    ControlTask& operator=(const ControlTask&) = delete;

    // The frame (header and body) at buffer + offset: 4 + body bytes, or 0
    // when it does not fit the space left or the task owns no message. A body
    // over 65535 bytes cannot be framed: -1, so that the task fails at once
    // instead of counting as sent.
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;

    std::uint64_t id() const { return m_Id; }
    virtual ControlRequestKind Kind() const { return ControlRequestKind::Ping; }
    const ControlProto::Message* message() const { return m_Message.get(); }
    // Size of the frame this task writes (0 without a message).
    std::size_t FrameSize() const;

    // Milliseconds (the channel's clock) after which the request is given up;
    // 0 for none.
    void SetDeadline(std::int64_t deadlineMs) { m_DeadlineMs = deadlineMs; }
    std::int64_t Deadline() const { return m_DeadlineMs; }

    bool Ended() const { return m_Ended; }
    // Ends the task without a reply: the failure handler (when set) receives
    // `code`. Does nothing for a task that already ended.
    void Fail(std::int32_t code);
    // Ends the task silently: its requester learns of the refusal from the
    // return value of the call that tried to send it.
    void Dismiss() { m_Ended = true; }

    // The next identifier a task will take (for tests and logs).
    static std::uint64_t PeekNextId();

  protected:
    // Marks the task ended; false when it already was.
    bool BeginCompletion();

  private:
    std::uint64_t m_Id = 0;
    std::unique_ptr<ControlProto::Message> m_Message;
    FailureHandler m_OnFailure;
    std::int64_t m_DeadlineMs = 0;
    bool m_Ended = false;
};

// A request with a reply handler. The handler must not be empty.
template <ControlRequestKind K, typename... Args>
class HandlerControlTask : public ControlTask {
  public:
    using Handler = std::function<void(Args...)>;

    HandlerControlTask(std::unique_ptr<ControlProto::Message> message, Handler handler,
                       FailureHandler onFailure = {})
        : ControlTask(std::move(message), std::move(onFailure)), m_Handler(std::move(handler)) {}

    ControlRequestKind Kind() const override { return K; }

    // Runs the handler once with the reply; later calls do nothing.
    void Complete(Args... args) {
        if (BeginCompletion() && m_Handler) {
            m_Handler(args...);
        }
    }

  private:
    Handler m_Handler;
};

// Folded version number for the event (saturated: it never wraps).
std::uint32_t FoldedStreamerVersion(const StreamerVersion& version);

class VersionControlTask final : public HandlerControlTask<ControlRequestKind::Version, const StreamerVersion&> {
    using HandlerControlTask::HandlerControlTask;
};
class StatisticsControlTask final
    : public HandlerControlTask<ControlRequestKind::Statistics, const QuendorStats&> {
    using HandlerControlTask::HandlerControlTask;
};
class AuthControlTask final
    : public HandlerControlTask<ControlRequestKind::Authentication, const AuthenticationResult&> {
    using HandlerControlTask::HandlerControlTask;
};
class RestartControlTask final : public HandlerControlTask<ControlRequestKind::Restart> {
    using HandlerControlTask::HandlerControlTask;
};
class HidStatusControlTask final : public HandlerControlTask<ControlRequestKind::Hid, const HidStatus&> {
    using HandlerControlTask::HandlerControlTask;
};
class FlushControlTask final : public HandlerControlTask<ControlRequestKind::Flush> {
    using HandlerControlTask::HandlerControlTask;
};
class RegisterSessionControlTask final
    : public HandlerControlTask<ControlRequestKind::RegisterSession, const ControlSession&> {
    using HandlerControlTask::HandlerControlTask;
};
// Completed once with every stream the reply lists; the request's own session
// id and index stand in for those an entry leaves out.
class UnregisterSessionControlTask final
    : public HandlerControlTask<ControlRequestKind::UnregisterSession, const std::vector<UnregisteredStream>&> {
  public:
    UnregisterSessionControlTask(std::unique_ptr<ControlProto::Message> message, Handler handler,
                                 FailureHandler onFailure, std::uint32_t sessionId, std::uint8_t index)
        : HandlerControlTask(std::move(message), std::move(handler), std::move(onFailure)),
          m_SessionId(sessionId),
          m_Index(index) {}
    std::uint32_t RequestSessionId() const { return m_SessionId; }
    std::uint8_t RequestIndex() const { return m_Index; }

  private:
    std::uint32_t m_SessionId;
    std::uint8_t m_Index;
};
class DisplayConfigControlTask final
    : public HandlerControlTask<ControlRequestKind::DisplayConfig, const DisplayConfigResult&> {
    using HandlerControlTask::HandlerControlTask;
};
class UpdateControlTask final : public HandlerControlTask<ControlRequestKind::Update, bool, bool> {
    using HandlerControlTask::HandlerControlTask;
};
class EncryptionControlTask final
    : public HandlerControlTask<ControlRequestKind::Encryption, const ReceiveEncryption&> {
    using HandlerControlTask::HandlerControlTask;
};
class UpdateSessionControlTask final
    : public HandlerControlTask<ControlRequestKind::UpdateSession, const ControlSession&> {
    using HandlerControlTask::HandlerControlTask;
};
class InitVRControlTask final : public HandlerControlTask<ControlRequestKind::InitVR, InitVRStatusReturnCode> {
    using HandlerControlTask::HandlerControlTask;
};
