/*
 * MQStream wraps one stream handle of the QUIC back end: the first constructor opens a stream on a
 * connection with the requested direction and priority and starts it, the second adopts a handle a
 * peer opened. Sends go through a fixed ring of kSendSlots slots guarded by m_SendMutex; each
 * pending send occupies one slot, whose address is the send context the back end returns in
 * SEND_COMPLETE, and onSendComplete frees the slot before running that send's onSent. Received
 * data goes to the observer with a release callback. Destruction aborts the stream, waits for
 * SHUTDOWN_COMPLETE unless inside a callback, and closes the handle, as the connection does.
 */
#include "network_protocol/quic/mq_stream.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic/mq_api.h"
#include "network_protocol/quic/mq_connection.h"
#include "network_protocol/quic/quic_status.h"

namespace Kestro::NetworkProtocol {

MQStream::MQStream(HQUIC connection, const StreamOptions& options, Utils::ObserverPtr<IStream::IObserver> observer,
                   std::string name)
    : m_Observer(observer), m_Name(std::move(name)) {
    logf(LogLevel::Info, "{} Init Stream", m_Name);
    // Checked before StreamOpen, so throwing here leaves no handle open.
    if (m_Observer.empty()) {
        throw std::invalid_argument(fmt::format("{} Observer cannot be nullptr", m_Name));
    }
    // StreamOptions::bidirectional picks between the two open flags; no other flag is ever passed.
    const uint32_t flags = options.bidirectional ? QUIC_STREAM_OPEN_FLAG_NONE : QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL;
    QUIC_STATUS status = MsQuic()->StreamOpen(connection, flags, &MQStream::onQuicStreamEvent, this, &m_Handle);
    if (QuicFailed(status)) {
        m_Handle = nullptr;
        throw std::runtime_error(fmt::format("{} Failed to create stream : {}", m_Name, QuicStatusToString(status)));
    }
    const uint16_t priority = options.priority;
    // The priority is set between open and start, so it is already in place when the stream
    // starts.
    MsQuic()->SetParam(m_Handle, QUIC_PARAM_STREAM_PRIORITY, sizeof(priority), &priority);
    status = MsQuic()->StreamStart(m_Handle, QUIC_STREAM_START_FLAG_NONE);
    if (QuicFailed(status)) {
        // Closed here because the destructor does not run when the constructor throws.
        MsQuic()->StreamClose(m_Handle);
        m_Handle = nullptr;
        throw std::runtime_error(fmt::format("{} Failed to start stream : {}", m_Name, QuicStatusToString(status)));
    }
}

// No name and no observer: events are only logged until setName and setObserver.
MQStream::MQStream(HQUIC handle) : m_Handle(handle) {
    logf(LogLevel::Info, "{} Init Stream with an existing stream handle", m_Name);
    MsQuic()->SetCallbackHandler(m_Handle, reinterpret_cast<void*>(&MQStream::onQuicStreamEvent), this);
}

MQStream::~MQStream() {
    const std::string prefix = name();
    logf(LogLevel::Info, "{} Destroying stream", prefix);
    // Set before the abort, so later events only handle SHUTDOWN_COMPLETE and reach no observer.
    m_Destroying = true;
    if (m_Handle != nullptr) {
        // Aborts both directions with kStreamAbortErrorCode; the end arrives as SHUTDOWN_COMPLETE,
        // which sets m_ShutdownComplete.
        MsQuic()->StreamShutdown(m_Handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, kStreamAbortErrorCode);
        // Never wait inside a callback: this thread delivers the completion.
        if (!CallbackScope::active()) {
            std::unique_lock lock(m_ShutdownMutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
            // The predicate form covers spurious wake-ups and a completion that came before the
            // wait; after the timeout the handle is closed anyway.
            if (!m_ShutdownCv.wait_until(lock, deadline, [this] { return m_ShutdownComplete; })) {
                logf(LogLevel::Warning, "{} Timeout waiting for stream shutdown complete - callbacks may still be active",
                     prefix);
            }
        }
        MsQuic()->StreamClose(m_Handle);
    }
    // The slots' completion functions are destroyed without being called.
}

std::string MQStream::name() const {
    std::lock_guard lock(m_NameMutex);
    return m_Name;
}

void MQStream::setObserver(Utils::ObserverPtr<IStream::IObserver> observer) {
    logf(LogLevel::Info, "{} Set observer", name());
    m_Observer = observer;
}

void MQStream::setName(std::string newName) {
    std::lock_guard lock(m_NameMutex);
    m_Name = std::move(newName);
}

size_t MQStream::sendsInFlight() const {
    std::lock_guard lock(m_SendMutex);
    return m_InFlight;
}

// The bytes are not copied: the slot's buffer points into data, so the caller must keep them valid
// until onSent runs. onSent runs once when the send completes, when no slot is free, or when
// StreamSend refuses the data.
void MQStream::sendData(std::span<const uint8_t> data, std::function<void()> onSent) {
    std::unique_lock lock(m_SendMutex);
    // Any free slot will do: the ring order only spreads the use.
    SendSlot* slot = nullptr;
    // When every slot is counted as in flight the scan is skipped.
    if (m_InFlight < kSendSlots) {
        for (size_t i = 0; i < kSendSlots; ++i) {
            // Example with four slots: m_NextSlot 3 and slot 3 busy, so the scan tries 3 then 0;
            // taking slot 0 moves m_NextSlot to 1.
            SendSlot& candidate = m_Slots[(m_NextSlot + i) % kSendSlots];
            if (!candidate.inUse) {
                slot = &candidate;
                m_NextSlot = (m_NextSlot + i + 1) % kSendSlots;
                break;
            }
        }
    }
    if (slot == nullptr) {
        lock.unlock();
        logf(LogLevel::Error, "{} All send data buffers are in use, dropping message", name());
        // Outside the send lock, so the completion may send again.
        onSent();
        return;
    }
    slot->buffer.Length = static_cast<uint32_t>(data.size());
    // const_cast only fits the back end's buffer structure, whose pointer is not const.
    slot->buffer.Buffer = const_cast<uint8_t*>(data.data());
    slot->inUse = true;
    slot->onSent = std::move(onSent);
    ++m_InFlight;
    // The slot is the client context, so the SEND_COMPLETE event hands it back to onSendComplete;
    // a completion racing on the worker waits on m_SendMutex until the slot is fully set.
    QUIC_STATUS status = MsQuic()->StreamSend(m_Handle, &slot->buffer, 1, QUIC_SEND_FLAG_NONE, slot);
    if (QuicFailed(status)) {
        // The refused send gives its slot back under the lock, and its onSent runs after unlocking
        // so it may send again.
        std::function<void()> refused = std::move(slot->onSent);
        slot->onSent = nullptr;
        slot->inUse = false;
        --m_InFlight;
        lock.unlock();
        logf(LogLevel::Error, "{} Failed to send data : {}, dropping message", name(), QuicStatusToString(status));
        refused();
    }
}

// Only requests the abort, and a failure is only logged; the handle stays open until the
// destructor.
void MQStream::shutdown() {
    logf(LogLevel::Info, "{} Shutdown stream", name());
    QUIC_STATUS status = MsQuic()->StreamShutdown(m_Handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, kStreamAbortErrorCode);
    if (QuicFailed(status)) {
        logf(LogLevel::Warning, "{} Failed to shutdown stream : {}", name(), QuicStatusToString(status));
    }
}

// The context pointer is this object; CallbackScope marks the thread as inside a callback so
// destructors reached from an observer skip their wait, and exceptions are logged and turned into
// QUIC_STATUS_INTERNAL_ERROR rather than cross into the back end.
QUIC_STATUS MQStream::onQuicStreamEvent(HQUIC, void* context, QUIC_STREAM_EVENT* event) {
    auto* self = static_cast<MQStream*>(context);
    CallbackScope scope;
    try {
        return self->handleEvent(*event);
    } catch (const std::exception& error) {
        logf(LogLevel::Error, "{} Exception in {}: {}", self->name(), "stream callback", error.what());
    } catch (...) {
        logf(LogLevel::Error, "{} Unknown exception in {}", self->name(), "stream callback");
    }
    return QUIC_STATUS_INTERNAL_ERROR;
}

QUIC_STATUS MQStream::handleEvent(QUIC_STREAM_EVENT& event) {
    if (m_Destroying) {
        if (event.Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
            onShutdownComplete();
        }
        return QUIC_STATUS_SUCCESS;
    }
    const std::string n = name();
    switch (event.Type) {
        case QUIC_STREAM_EVENT_START_COMPLETE:
            logf(LogLevel::Info, "{} Stream started\n  Status: {}\n  ID: {}\n  PeerAccepted: {}", n,
                 event.START_COMPLETE.Status, event.START_COMPLETE.ID, event.START_COMPLETE.PeerAccepted);
            if (auto observer = m_Observer.lock()) {
                observer->onStreamStarted();
            }
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_RECEIVE:
            // The receive handler's status goes straight back to the back end, which decides from
            // it what has been consumed.
            return onReceive(event);
        case QUIC_STREAM_EVENT_SEND_COMPLETE:
            onSendComplete(event.SEND_COMPLETE.ClientContext);
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
            logf(LogLevel::Info, "{} Stream peer send shutdown", n);
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
            logf(LogLevel::Info, "{} Stream peer send aborted\n  ErrorCode: {}", n, event.PEER_SEND_ABORTED.ErrorCode);
            // PEER_SEND_ABORTED and PEER_RECEIVE_ABORTED can both arrive; onAborted turns them
            // into one observer call.
            onAborted();
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
            logf(LogLevel::Info, "{} Stream peer receive aborted\n  ErrorCode: {}", n,
                 event.PEER_RECEIVE_ABORTED.ErrorCode);
            onAborted();
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE:
            logf(LogLevel::Info, "{} Stream send shutdown complete\n  Graceful: {}", n,
                 event.SEND_SHUTDOWN_COMPLETE.Graceful);
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE: {
            const auto& e = event.SHUTDOWN_COMPLETE;
            logf(LogLevel::Info,
                 "{} Stream shutdown complete\n  ConnectionShutdown: {}\n  AppCloseInProgress: {}\n  "
                 "ConnectionShutdownByApp: {}\n  ConnectionClosedRemotely: {}\n  ConnectionErrorCode: {}\n  "
                 "ConnectionCloseStatus: {}",
                 n, e.ConnectionShutdown, e.AppCloseInProgress, e.ConnectionShutdownByApp, e.ConnectionClosedRemotely,
                 e.ConnectionErrorCode, e.ConnectionCloseStatus);
            // May hand control to an observer that destroys this stream; afterwards only a status
            // is returned.
            onShutdownComplete();
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE:
            logf(LogLevel::Info, "{} Stream ideal send buffer size\n  ByteCount: {}", n,
                 event.IDEAL_SEND_BUFFER_SIZE.ByteCount);
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_PEER_ACCEPTED:
            logf(LogLevel::Info, "{} Stream peer accepted", n);
            return QUIC_STATUS_SUCCESS;
        case QUIC_STREAM_EVENT_CANCEL_ON_LOSS:
            logf(LogLevel::Info, "{} Stream cancel on loss\n  ErrorCode: {}", n, event.CANCEL_ON_LOSS.ErrorCode);
            return QUIC_STATUS_SUCCESS;
        default:
            logf(LogLevel::Warning, "{} Unknown stream event {}", n, static_cast<uint32_t>(event.Type));
            return QUIC_STATUS_NOT_SUPPORTED;
    }
}

void MQStream::onSendComplete(void* context) {
    auto* slot = static_cast<SendSlot*>(context);
    // A context outside m_Slots throws; onQuicStreamEvent catches it, logs it and returns
    // QUIC_STATUS_INTERNAL_ERROR.
    if (slot < m_Slots.data() || slot >= m_Slots.data() + kSendSlots) {
        throw std::out_of_range("send completion for an unknown slot");
    }
    std::function<void()> onSent;
    {
        // The send is over: its slot is free before onSent runs, so onSent
        // (or whatever it wakes) can send again at once.
        std::lock_guard lock(m_SendMutex);
        onSent = std::move(slot->onSent);
        slot->onSent = nullptr;
        // The inUse check keeps m_InFlight from being lowered twice for one slot.
        if (slot->inUse) {
            slot->inUse = false;
            --m_InFlight;
        }
    }
    if (onSent) {
        onSent();
    }
}

// m_AbortNotified is set only when an observer was there, so an abort that found none can still
// reach an observer set later.
void MQStream::onAborted() {
    if (m_AbortNotified) {
        return;
    }
    if (auto observer = m_Observer.lock()) {
        m_AbortNotified = true;
        observer->onStreamAborted();
    }
}

QUIC_STATUS MQStream::onReceive(QUIC_STREAM_EVENT& event) {
    auto observer = m_Observer.lock();
    // With no observer the status is success, and the data is not kept.
    if (!observer) {
        return QUIC_STATUS_SUCCESS;
    }
    const auto& receive = event.RECEIVE;
    // A single buffer is passed without copying. true from the observer means it is done with the
    // bytes; false returns QUIC_STATUS_PENDING, and the back end holds them until release reports
    // their length through StreamReceiveComplete. release captures the handle and length, not
    // this.
    if (receive.BufferCount == 1) {
        const uint64_t length = receive.Buffers[0].Length;
        HQUIC handle = m_Handle;
        auto release = [handle, length] { MsQuic()->StreamReceiveComplete(handle, length); };
        if (observer->onDataReceived(receive.Buffers[0].Buffer, length, release)) {
            return QUIC_STATUS_SUCCESS;
        }
        return QUIC_STATUS_PENDING;
    }
    // Several buffers are copied into one block of TotalBufferLength bytes, allocated with at
    // least one byte. Example: buffers of 3 and 5 bytes with total 8 are copied at offsets 0 and
    // 3, leaving offset at 8.
    std::shared_ptr<uint8_t[]> block(new uint8_t[receive.TotalBufferLength > 0 ? receive.TotalBufferLength : 1]);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < receive.BufferCount; ++i) {
        // Clamped to the bytes left in the block, so a buffer longer than the total cannot write
        // past its end.
        const uint64_t length = std::min<uint64_t>(receive.Buffers[i].Length, receive.TotalBufferLength - offset);
        std::memcpy(block.get() + offset, receive.Buffers[i].Buffer, length);
        offset += length;
    }
    // The lambda's shared copy keeps the block alive after this method returns, until release runs
    // or the lambda is destroyed.
    auto release = [block]() mutable { block.reset(); };
    if (observer->onDataReceived(block.get(), offset, release)) {
        return QUIC_STATUS_SUCCESS;
    }
    // The observer kept a copy, so the back end's own buffers are not held here.
    return QUIC_STATUS_CONTINUE;
}

void MQStream::onShutdownComplete() {
    {
        std::lock_guard lock(m_ShutdownMutex);
        // A second call returns at once, so the waiting destructor and the observer are each
        // notified only once.
        if (m_ShutdownComplete) {
            return;
        }
        m_ShutdownComplete = true;
        m_ShutdownCv.notify_all();
    }
    if (auto observer = m_Observer.lock()) {
        // Last step: the observer may destroy this stream.
        observer->onStreamShutdownComplete();
    }
}

}  // namespace Kestro::NetworkProtocol
