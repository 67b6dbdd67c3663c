#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/base_message.h"
#include "network/io_channel.h"

// Turns a byte transport into a message sender. Each message is serialised
// into one scratch buffer (its size bounds every message) and handed to the
// transport's Send. On the engine thread messages go out at once; other
// threads queue them in a ring of kQueueSlots slots (at most kQueueSlots - 1
// messages) that the engine drains once per loop iteration, before polling,
// while the transport is connected.
//
// Any number of threads may queue at the same time: the ring is guarded by a
// lock. A full ring refuses the message (logged) and leaves it with the
// caller.
//
// Combined with a transport over the shared virtual base IOChannel; the
// transport supplies the IOChannel operations.
class MessageIOChannel : public virtual IOChannel {
  public:
    static constexpr std::uint32_t kQueueSlots = 32;

    explicit MessageIOChannel(std::size_t scratchBufferSize);
    ~MessageIOChannel() override;

    MessageIOChannel(const MessageIOChannel&) = delete;
    MessageIOChannel& operator=(const MessageIOChannel&) = delete;

    // Engine thread.
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // The drain handle exists and is active.
    bool isRunning() override;
    // Any thread: this part's state.
    State getChannelState() override;

    // Largest message the peer accepts; -1 for no limit beyond the scratch
    // buffer.
    virtual std::int64_t GetMaxMessageSize();
    // Any thread. On the engine thread: SendMessage at once and its result.
    // Elsewhere: queues the message and wakes the engine; true when queued.
    // When refused (not started, ring full) the message stays in `message`.
    virtual bool SendMessageAsync(std::unique_ptr<BaseMessage>&& message);
    // Engine thread. Serialises and sends; true when the message was written
    // (or wrote nothing) and OnMessageSent ran. The message is consumed.
    virtual bool SendMessage(std::unique_ptr<BaseMessage>&& message);

    // Number of messages waiting in the ring. Any thread.
    std::size_t QueuedMessageCount();
    // Messages refused because the ring was full, since construction. Any
    // thread.
    std::uint64_t RefusedMessageCount() const { return m_RefusedMessages.load(); }

  protected:
    // Engine thread. The hooks receive the owning pointer: a hook that keeps
    // the message moves it out; what is left is destroyed afterwards.
    virtual void OnMessageSent(std::unique_ptr<BaseMessage>& message);
    // Called exactly once for every message that could not be sent.
    virtual void OnMessageSentFailure(std::unique_ptr<BaseMessage>& message);

  private:
    static void OnPrepare(uv_prepare_t* handle);
    void Drain();

    std::atomic<State> m_State{State::Stopped};

    std::mutex m_QueueMutex;
    std::array<std::unique_ptr<BaseMessage>, kQueueSlots> m_Queue;
    std::uint32_t m_ReadIndex = 0;
    std::uint32_t m_WriteIndex = 0;
    std::atomic<std::uint64_t> m_RefusedMessages{0};
    // Guarded by m_QueueMutex: other threads wake the engine through it while
    // the engine thread may be closing it.
    uv_async_t* m_MessageUvAsync = nullptr;

    std::vector<std::uint8_t> m_ScrachMessageBuffer;
    uv_prepare_t* m_MessageUvPrepare = nullptr;
    std::atomic<std::thread::id> m_EngineThread{};
};
