/*
 * Serialises messages into one scratch buffer and passes them to the transport's Send. On the
 * engine thread a message is sent directly; other threads put it in a lock-guarded ring. start
 * creates a libuv async handle, which only wakes the loop, and a prepare handle whose OnPrepare
 * runs Drain before each poll. start also records the engine thread, which SendMessageAsync
 * compares against to choose the direct path. stop clears that thread id and closes both handles;
 * after that, SendMessageAsync refuses messages.
 */
#include "network/message_io_channel.h"
#include "core/engine_thread_check.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

namespace {

constexpr std::uint8_t kScratchFill = 0x30;

}  // namespace

// The scratch buffer size is fixed here. A message whose write reports more bytes than this size
// is refused.
MessageIOChannel::MessageIOChannel(std::size_t scratchBufferSize)
    : m_ScrachMessageBuffer(scratchBufferSize, 0) {}

MessageIOChannel::~MessageIOChannel() {
    CloseHandle(m_MessageUvPrepare);
    CloseHandle(m_MessageUvAsync);
}

Channel::State MessageIOChannel::getChannelState() {
    return m_State.load();
}

bool MessageIOChannel::isRunning() {
    return IsActive(m_MessageUvPrepare);
}

std::int64_t MessageIOChannel::GetMaxMessageSize() {
    return -1;
}

std::size_t MessageIOChannel::QueuedMessageCount() {
    std::lock_guard lock(m_QueueMutex);
    // Indices wrap modulo kQueueSlots. With write 2 and read 30, (2 + 32 - 30) % 32 = 4 messages
    // are waiting.
    return (m_WriteIndex + kQueueSlots - m_ReadIndex) % kQueueSlots;
}

void MessageIOChannel::OnMessageSent(std::unique_ptr<BaseMessage>&) {}

void MessageIOChannel::OnMessageSentFailure(std::unique_ptr<BaseMessage>& message) {
    KLOG_ERROR("message: message failed to be sent: {}",
               message ? DemangledTypeName(typeid(*message)) : std::string("<null>"));
}

bool MessageIOChannel::SendMessage(std::unique_ptr<BaseMessage>&& taken) {
    std::unique_ptr<BaseMessage> message = std::move(taken);
    const std::int64_t limit = GetMaxMessageSize();
    if (!message) {
        KLOG_ERROR("message: task is null");
        return false;
    }
    // Every message starts from the same filled buffer, so no bytes of the previous message remain
    // in it.
    std::fill(m_ScrachMessageBuffer.begin(), m_ScrachMessageBuffer.end(), kScratchFill);
    const std::int64_t written =
        message->write(m_ScrachMessageBuffer.data(), m_ScrachMessageBuffer.size(), 0);
    if (written < 0) {
        KLOG_ERROR("message: task->write(m_ScrachMessageBuffer, {}) error: {}", m_ScrachMessageBuffer.size(),
                   written);
        OnMessageSentFailure(message);
        return false;
    }
    if (static_cast<std::uint64_t>(written) > m_ScrachMessageBuffer.size()) {
        // A message that claims more than the buffer holds would make the
        // transport read past it.
        KLOG_ERROR("message: task->write(m_ScrachMessageBuffer, {}) error: {}", m_ScrachMessageBuffer.size(),
                   written);
        OnMessageSentFailure(message);
        return false;
    }
    // A limit of -1 means no limit. With a limit of 1024, a message that writes 2000 bytes is
    // dropped.
    if (limit != -1 && written > limit) {
        KLOG_ERROR("message: Dropped because oversized ({} > {})", written, limit);
        OnMessageSentFailure(message);
        return false;
    }
    // A message that writes nothing counts as sent without calling Send.
    if (written == 0) {
        OnMessageSent(message);
        return true;
    }
    if (!Send(m_ScrachMessageBuffer.data(), static_cast<std::uint32_t>(written))) {
        KLOG_ERROR("message: Send message failed (m_ScrachMessageBuffer, {})", written);
        OnMessageSentFailure(message);
        return false;
    }
    OnMessageSent(message);
    return true;
}

bool MessageIOChannel::SendMessageAsync(std::unique_ptr<BaseMessage>&& message) {
    const std::thread::id engine = m_EngineThread.load();
    // A default thread id means the channel is not started or has stopped. In that case this test
    // fails and the message takes the queue path.
    if (engine != std::thread::id() && engine == std::this_thread::get_id()) {
        return SendMessage(std::move(message));
    }
    std::lock_guard lock(m_QueueMutex);
    // Nothing has been moved out of `message` yet, so a refused message stays with the caller.
    if (m_MessageUvAsync == nullptr) {
        KLOG_WARN("MessageIOChannel::SendMessageAsync() m_MessageUvAsync is nullptr");
        return false;
    }
    // One slot is always kept empty to tell a full ring from an empty one. With read 5 and write
    // 4, next is 5, which equals read, so the ring is full with 31 messages.
    const std::uint32_t next = (m_WriteIndex + 1) % kQueueSlots;
    if (next == m_ReadIndex) {
        ++m_RefusedMessages;
        // The type names the message without showing what it carries.
        KLOG_ERROR("message: error, ctrl message queue is full, could not send message: {}",
                   message ? DemangledTypeName(typeid(*message)) : std::string("<null>"));
        return false;
    }
    const BaseMessage* queued = message.get();  // stays in the ring while the lock is held
    m_Queue[m_WriteIndex] = std::move(message);
    m_WriteIndex = next;
    // Without an active async handle the message stays queued without a wake-up. The next prepare
    // run sends it.
    if (IsActive(m_MessageUvAsync)) {
        if (const int status = uv_async_send(m_MessageUvAsync); status != 0) {
            // The message stays queued and goes out at a later drain.
            KLOG_ERROR("message: unable to notify, got error: {} - {} - {}, message lost: {}", status,
                       uv_err_name(status), uv_strerror(status),
                       queued != nullptr ? DemangledTypeName(typeid(*queued)) : std::string("<null>"));
            return false;
        }
    }
    return true;
}

void MessageIOChannel::OnPrepare(uv_prepare_t* handle) {
    // data was set to this in start.
    auto* self = static_cast<MessageIOChannel*>(handle->data);
    if (self != nullptr) {
        self->Drain();
    }
}

void MessageIOChannel::Drain() {
    // While the transport is not connected, messages stay queued for a later loop iteration.
    if (!IsConnected()) {
        return;
    }
    for (;;) {
        std::unique_ptr<BaseMessage> message;
        {
            std::lock_guard lock(m_QueueMutex);
            if (m_ReadIndex == m_WriteIndex) {
                return;
            }
            // The message is taken out under the lock and sent outside it, so other threads can
            // keep queueing while Send runs.
            message = std::move(m_Queue[m_ReadIndex]);
            m_ReadIndex = (m_ReadIndex + 1) % kQueueSlots;
        }
        // Draining stops at the first failure. The failed message was already passed to
        // OnMessageSentFailure inside SendMessage, and the rest wait for the next iteration.
        if (!SendMessage(std::move(message))) {
            return;
        }
    }
}

bool MessageIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    auto* async = NewHandle<uv_async_t>();
    // The async handle has no callback; its wake-up only makes the loop iterate so that the
    // prepare handle runs Drain.
    if (const int status = uv_async_init(loop, async, nullptr); status != 0) {
        KLOG_ERROR("message: uv_async_init(m_MessageUvAsync) error: {} ({})", status, uv_strerror(status));
        std::free(async);
        stop();
        return false;
    }
    async->data = this;
    uv_async_t* previous = nullptr;
    {
        std::lock_guard lock(m_QueueMutex);
        // The handle is swapped under the lock so SendMessageAsync never sees it half set. A
        // handle left by an earlier start is closed after the swap.
        previous = std::exchange(m_MessageUvAsync, async);
    }
    CloseHandle(previous);

    // Any prepare handle left by an earlier start is closed before a new one is created.
    CloseHandle(m_MessageUvPrepare);
    m_MessageUvPrepare = nullptr;
    auto* prepare = NewHandle<uv_prepare_t>();
    if (const int status = uv_prepare_init(loop, prepare); status != 0) {
        KLOG_ERROR("message: uv_prepare_init(m_MessageUvPrepare) error: {} ({})", status,
                   uv_strerror(status));
        std::free(prepare);
        stop();
        return false;
    }
    m_MessageUvPrepare = prepare;
    prepare->data = this;
    if (const int status = uv_prepare_start(prepare, &MessageIOChannel::OnPrepare); status != 0) {
        KLOG_ERROR("message: uv_prepare_start(m_MessageUvPrepare) error: {} ({})", status,
                   uv_strerror(status));
        stop();
        return false;
    }
    // Recorded only after both handles work, so the direct send path opens only once draining is
    // in place.
    m_EngineThread = std::this_thread::get_id();
    setState(m_State, State::Running);
    return true;
}

bool MessageIOChannel::stop() {
    // A repeated stop returns true without doing anything. stop is also called from a failed
    // start, when the state is Starting.
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("MessageIOChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("MessageIOChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // Cleared first, so calls made from the engine thread stop taking the direct path.
    m_EngineThread = std::thread::id();
    if (m_MessageUvPrepare != nullptr) {
        if (IsActive(m_MessageUvPrepare)) {
            if (const int status = uv_prepare_stop(m_MessageUvPrepare); status != 0) {
                KLOG_ERROR("message: uv_prepare_stop(m_MessageUvPrepare) error: {} ({})", status,
                           uv_strerror(status));
                return false;
            }
        }
        CloseHandle(m_MessageUvPrepare);
        m_MessageUvPrepare = nullptr;
    }
    uv_async_t* async = nullptr;
    {
        std::lock_guard lock(m_QueueMutex);
        // Taken under the lock, as in start. From now on SendMessageAsync sees nullptr and
        // refuses; messages already in the ring are left there.
        async = std::exchange(m_MessageUvAsync, nullptr);
    }
    CloseHandle(async);
    setState(m_State, State::Stopped);
    return true;
}
