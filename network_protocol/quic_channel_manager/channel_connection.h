// The channels of one QUIC connection: one stream per (channel type, output),
// opened by either side, each beginning with a ChannelType message; outgoing
// messages are serialized and sent on their channel's stream, incoming ones
// reassembled and handed to the session's receivers.
//
// Threads: sendMessage, getOrCreateChannel, createChannel and closeChannel run
// on the callers' threads (serialised by the client); connection events on
// the back end's worker; stream events on the stream's callback thread. Lock
// order: the client's mutex, then `m_Lock`, then a stream's send lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "network_protocol/protocols/channel_type_messages.h"
#include "network_protocol/quic/mq_stream.h"
#include "network_protocol/quic/quic_interfaces.h"
#include "network_protocol/quic_channel_manager/channel_limits.h"
#include "network_protocol/quic_channel_manager/channel_of.h"
#include "network_protocol/quic_channel_manager/stream_observer.h"

namespace Kestro::ChannelManager {

// Connection-level notifications to the session.
class ConnectionObserver {
  public:
    virtual ~ConnectionObserver() = default;
    // Called from onConnected on the transport's worker thread, after sending has been enabled.
    virtual void onConnectionReady() = 0;
    // Once per connection, for any end the client did not ask for.
    virtual void onConnectionError(const std::string& message) = 0;
    // A channel had to be abandoned (its stream is aborted); the next message
    // of that channel opens a new stream.
    virtual void onChannelError(TypeName type, uint32_t outputId, const std::string& message) = 0;
};

// Receivers is only passed through to each StreamObserver. The connection must be owned by a
// shared_ptr for onShutdownComplete to hand the lifecycle observer a non-empty weak pointer, since
// weak_from_this is empty otherwise.
template <typename Receivers>
class Connection : public NetworkProtocol::IConnection::IObserver,
                   public std::enable_shared_from_this<Connection<Receivers>> {
  public:
    using Observer = ConnectionObserver;

    // Told when the transport connection has finished shutting down; it may destroy the connection
    // during that call.
    class LifecycleObserver {
      public:
        virtual ~LifecycleObserver() = default;
        virtual void onConnectionTerminated(const std::weak_ptr<Connection>& connection) = 0;
    };

    using Factory = std::function<std::unique_ptr<NetworkProtocol::IConnection>(NetworkProtocol::IConnection::IObserver*)>;

    // One stream with its observer and its send backlog. queuedBuffers holds ids into
    // m_PendingBuffers rather than bytes; ready is false for a client stream until it has started,
    // and true for a peer stream from the outset.
    struct StreamEntry {
        std::unique_ptr<NetworkProtocol::IStream> stream;
        std::shared_ptr<StreamObserver<Receivers>> streamObserver;
        bool ready = false;
        std::list<uint32_t> queuedBuffers;
        size_t inFlight = 0;  // sends handed to the stream and not yet completed
        TypeName type = Protocols::ChannelType::kUnknown;
        uint32_t outputId = 0;
        // The newest queued message is an absolute pointer move, which a newer
        // one may replace while it waits.
        bool lastQueuedIsAbsoluteMove = false;

        StreamEntry() = default;
        StreamEntry(StreamEntry&& other) noexcept { *this = std::move(other); }
        // splice moves the list nodes, so queued ids are not copied; the source is left not ready
        // with no sends in flight, so a moved-from entry flushes nothing.
        StreamEntry& operator=(StreamEntry&& other) noexcept {
            if (this != &other) {
                stream = std::move(other.stream);
                streamObserver = std::move(other.streamObserver);
                ready = other.ready;
                queuedBuffers.clear();
                queuedBuffers.splice(queuedBuffers.end(), other.queuedBuffers);
                inFlight = other.inFlight;
                lastQueuedIsAbsoluteMove = other.lastQueuedIsAbsoluteMove;
                type = other.type;
                outputId = other.outputId;
                other.ready = false;
                other.inFlight = 0;
            }
            return *this;
        }
    };

    // The factory gets this object as the transport connection's observer, so every connection
    // event comes back through the overrides below.
    Connection(NetworkProtocol::Utils::ObserverPtr<Receivers> receivers,
               NetworkProtocol::Utils::ObserverPtr<Observer> observer,
               NetworkProtocol::Utils::ObserverPtr<LifecycleObserver> lifecycleObserver, const Factory& factory)
        : m_Receivers(receivers), m_Observer(observer), m_LifecycleObserver(lifecycleObserver) {
        m_TransportConnection = factory(this);
    }

    ~Connection() override {
        // The transport first: its end may still deliver events that use the
        // fields below.
        m_TransportConnection.reset();
        // The rest is cleared under the lock because stream callbacks on other threads take it
        // too.
        std::lock_guard lock(m_Lock);
        m_Channels.clear();
        m_UnidentifiedStreams.clear();
        // Assigning an empty entry destroys the parked stream.
        m_RetiredStream = StreamEntry();
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // For example, output 3 gives "[", then ToString(type), then " 3]".
    static std::string ChannelName(TypeName type, uint32_t outputId) {
        return fmt::format("[{} {}]", Protocols::ChannelType::ToString(type), outputId);
    }

    // Throws when there is no transport connection. The stream callbacks capture the raw this, so
    // they must not outlive the connection.
    void createChannel(TypeName type, int32_t outputId) {
        if (!m_TransportConnection) {
            throw std::runtime_error("Connection not ready");
        }
        std::lock_guard lock(m_Lock);
        // A negative output wraps: -1 becomes 4294967295.
        const auto output = static_cast<uint32_t>(outputId);
        // Creates the entry, and its type's inner map, when missing; an existing entry for the key
        // is reused, and its observer and stream are replaced below.
        StreamEntry& entry = m_Channels[type][output];
        entry.ready = false;
        entry.type = type;
        entry.outputId = output;
        auto self = this;
        auto observer = std::make_shared<StreamObserver<Receivers>>(
            m_Receivers, typename StreamObserver<Receivers>::OnChannelType{},
            [self, type, output] { self->clientStreamStarted(type, output); },
            [self, type, output] { self->clientStreamShutDown(type, output); }, nullptr, m_Budget, type);
        std::weak_ptr<StreamObserver<Receivers>> weak = observer;
        // Set after construction because the handler needs the observer's own address; holding it
        // weakly keeps the observer from owning itself.
        observer->setOnError([self, weak](const std::string& reason) { self->abortStream(weak.lock().get(), reason); });
        entry.streamObserver = observer;
        try {
            // The entry holds the only strong reference to the observer made here; the stream is
            // given a weak one.
            entry.stream = m_TransportConnection->createStream(NetworkProtocol::StreamOptions{true, 0x7FFF},
                                                               std::weak_ptr<NetworkProtocol::IStream::IObserver>(observer),
                                                               ChannelName(type, output));
        } catch (...) {
            // No stream: forget the channel, so the next message tries again.
            eraseChannel(type, output);
            throw;
        }
    }

    // m_Lock is recursive, so createChannel, and the caller sendMessage, can lock it again on this
    // thread. The returned reference stays valid until the entry is erased, since unordered_map
    // rehashing does not move elements.
    StreamEntry& getOrCreateChannel(TypeName type, uint32_t outputId) {
        std::lock_guard lock(m_Lock);
        auto found = findChannel(type, outputId);
        if (found != nullptr) {
            return *found;
        }
        // Throws when there is no transport connection or the stream cannot be made; the entry is
        // already erased by then.
        createChannel(type, static_cast<int32_t>(outputId));
        found = findChannel(type, outputId);
        if (found == nullptr) {
            throw std::out_of_range("channel missing after creation");
        }
        return *found;
    }

    // Every message type goes to output 0 of the channel that ChannelOf<T> names at compile time.
    // Nothing is sent or queued while disconnected.
    template <typename T>
    void sendMessage(const T& message) {
        if (!m_Connected) {
            return;
        }
        // Serialised before the lock is taken.
        std::vector<uint8_t> bytes = Protocols::Serialize(message);
        constexpr TypeName type = ChannelOf<T>::value;
        std::string error;
        {
            std::lock_guard lock(m_Lock);
            StreamEntry* entry;
            try {
                entry = &getOrCreateChannel(type, 0);
            } catch (const std::exception& e) {
                // The failure becomes text and is reported only after the lock is released, so the
                // observer never runs under m_Lock.
                error = fmt::format("Failed to open the channel's stream: {}", e.what());
                entry = nullptr;
            }
            // When coalesce has absorbed the message, there is nothing more to queue.
            if (entry != nullptr && !coalesce(*entry, message, bytes)) {
                const uint32_t id = m_NextBufferId++;
                m_PendingBuffers[id] = std::move(bytes);
                // With kMaxQueuedMessages already waiting, the new message is dropped and the
                // channel failed: its stream is shut down, its backlog freed and the error
                // deferred.
                if (entry->queuedBuffers.size() < kMaxQueuedMessages) {
                    entry->queuedBuffers.push_back(id);
                    entry->lastQueuedIsAbsoluteMove = IsAbsoluteMove(message);
                    // Goes out at once when the stream is ready and a send slot is free; otherwise
                    // it waits for the start or a completion.
                    flush(*entry);
                } else {
                    m_PendingBuffers.erase(id);
                    failChannel(*entry, "send backlog full");
                }
            }
        }
        if (!error.empty()) {
            KLOG_WARN("channel {}: {}", ChannelName(type, 0), error);
            reportChannelError(type, 0, error);
        }
        // Reports the errors that failChannel recorded during this call, now outside the lock.
        reportDeferredErrors();
    }

    void closeChannel(TypeName type, int32_t outputId) {
        std::lock_guard lock(m_Lock);
        const auto output = static_cast<uint32_t>(outputId);
        StreamEntry* entry = findChannel(type, output);
        if (entry == nullptr) {
            throw std::runtime_error("Channel not found");
        }
        // Parked rather than destroyed, as retire does.
        m_RetiredStream = std::move(*entry);
        eraseChannel(type, output);
    }

    // --- IConnection::IObserver (worker thread) ---------------------------
    void onConnected() override {
        // Enables sendMessage before the session hears that the connection is ready.
        m_Connected = true;
        if (auto observer = m_Observer.lock()) {
            observer->onConnectionReady();
        }
    }

    void onShutdownInitiatedByTransport() override {
        m_Connected = false;
        // Only the first of this report and the peer-initiated one reaches the observer; see
        // m_ErrorReported.
        reportConnectionError("Connection shutdown initiated by transport");
    }

    void onShutdownInitiatedByPeer() override {
        m_Connected = false;
        // The session cannot tell a streamer that closed from one that failed:
        // either way the channels are gone.
        reportConnectionError("Connection shutdown initiated by peer");
    }

    void onShutdownComplete() override {
        m_Connected = false;
        if (auto lifecycle = m_LifecycleObserver.lock()) {
            // May destroy this connection: the last step.
            lifecycle->onConnectionTerminated(this->weak_from_this());
        }
    }

    // Runs on the worker thread for a stream the peer opened. With kMaxUnidentifiedStreams already
    // unidentified, the stream is left in the caller's pointer.
    void onNewStream(std::unique_ptr<NetworkProtocol::IStream>& stream, bool) override {
        std::lock_guard lock(m_Lock);
        if (m_UnidentifiedStreams.size() >= kMaxUnidentifiedStreams) {
            ++m_RefusedPeerStreams;
            KLOG_WARN("channel manager: refusing a peer stream, {} still unidentified", m_UnidentifiedStreams.size());
            return;  // not taken: the layer aborts it
        }
        NetworkProtocol::IStream* raw = stream.get();
        auto self = this;
        // The first callback moves the entry into m_Channels once the stream's ChannelType message
        // arrives; the start callback does nothing.
        auto observer = std::make_shared<StreamObserver<Receivers>>(
            m_Receivers, [self, raw](TypeName type, uint32_t output) { self->peerChannelIdentified(raw, type, output); },
            [] {}, [self, raw] { self->peerStreamShutDown(raw); }, nullptr, m_Budget);
        std::weak_ptr<StreamObserver<Receivers>> weak = observer;
        observer->setOnError([self, weak](const std::string& reason) { self->abortStream(weak.lock().get(), reason); });
        // Attached here, within the new-stream callback, since bytes that reach a stream before it
        // has an observer are dropped.
        stream->setObserver(std::weak_ptr<NetworkProtocol::IStream::IObserver>(observer));
        stream->setName("[Unknown]");
        StreamEntry entry;
        entry.stream = std::move(stream);
        entry.streamObserver = std::move(observer);
        // A peer stream can take sends at once: no start event is awaited for it.
        entry.ready = true;
        m_UnidentifiedStreams.push_back(std::move(entry));
    }

    // For tests and diagnostics.
    size_t coalescedMoves() const { return m_CoalescedMoves; }
    bool connected() const { return m_Connected; }
    size_t refusedPeerStreams() const { return m_RefusedPeerStreams; }
    size_t bufferedBytes() const { return m_Budget->load(); }
    bool hasChannel(TypeName type, uint32_t outputId) {
        std::lock_guard lock(m_Lock);
        return findChannel(type, outputId) != nullptr;
    }
    size_t pendingBuffers() const {
        std::lock_guard lock(m_Lock);
        return m_PendingBuffers.size();
    }

  private:
    // True only for a MouseMove with a nonzero absolute field; every other type is false at
    // compile time.
    template <typename T>
    static bool IsAbsoluteMove(const T& message) {
        if constexpr (std::is_same_v<T, Protocols::Inputs::Client::MouseMove>) {
            return message.absolute != 0;
        } else {
            (void)message;
            return false;
        }
    }

    // Under m_Lock. While messages wait, an absolute pointer move replaces the
    // waiting one right before it: only the newest position matters, and the
    // backlog stays free for presses and releases, which are never merged.
    template <typename T>
    bool coalesce(StreamEntry& entry, const T& message, std::vector<uint8_t>& bytes) {
        // Example: backlog [press 7, absolute move 8] and a new absolute move: the bytes under id
        // 8 are replaced, the backlog stays two long and m_CoalescedMoves rises by one. If the
        // last queued message is a press, or the new move is relative, it is queued normally.
        if (!IsAbsoluteMove(message) || !entry.lastQueuedIsAbsoluteMove || entry.queuedBuffers.empty()) {
            return false;
        }
        auto pending = m_PendingBuffers.find(entry.queuedBuffers.back());
        // An id with no bytes left is not merged into; the message is queued as new.
        if (pending == m_PendingBuffers.end()) {
            return false;
        }
        pending->second = std::move(bytes);
        ++m_CoalescedMoves;
        return true;
    }

    // Null when either the type or the output is missing. The pointer points into m_Channels and
    // lasts until that entry is erased.
    StreamEntry* findChannel(TypeName type, uint32_t output) {
        auto outer = m_Channels.find(type);
        if (outer == m_Channels.end()) {
            return nullptr;
        }
        auto inner = outer->second.find(output);
        return inner == outer->second.end() ? nullptr : &inner->second;
    }

    // A type whose last output is erased is removed too, so m_Channels holds only types that have
    // channels.
    void eraseChannel(TypeName type, uint32_t output) {
        auto outer = m_Channels.find(type);
        if (outer == m_Channels.end()) {
            return;
        }
        outer->second.erase(output);
        if (outer->second.empty()) {
            m_Channels.erase(outer);
        }
    }

    // Under m_Lock. False when the stream refused the send (the completion
    // then ran at once, on this thread, inside sendData).
    bool send(StreamEntry& entry, uint32_t id) {
        // at throws if the id has no bytes; flush only calls this after checking.
        const std::vector<uint8_t>& bytes = m_PendingBuffers.at(id);
        NetworkProtocol::IStream* stream = entry.stream.get();
        // Counted before the call, so a refusal's immediate completion, which decrements, leaves
        // inFlight as it was: 2 becomes 3, then 2 again.
        ++entry.inFlight;
        auto self = this;
        // Completions from other threads wait for m_Lock, so any completion reaching sendCompleted
        // while m_Sending is set runs on this thread inside sendData; it sets m_Refused instead of
        // flushing.
        m_Sending = true;
        m_Refused = false;
        stream->sendData(bytes, [self, id, stream] { self->sendCompleted(id, stream); });
        m_Sending = false;
        return !m_Refused;
    }

    // Frees the message's bytes and its slot, then sends what waits on the same channel. For a
    // stream no longer in the tables, only the bytes are freed.
    void sendCompleted(uint32_t id, NetworkProtocol::IStream* stream) {
        {
            std::lock_guard lock(m_Lock);
            m_PendingBuffers.erase(id);
            StreamEntry* entry = findByStream(stream);
            if (entry != nullptr && entry->inFlight > 0) {
                --entry->inFlight;
            }
            // Returning here keeps flush from running inside itself; the send still in progress
            // sees m_Refused.
            if (m_Sending) {
                m_Refused = true;  // inside sendData: the caller handles it
                return;
            }
            if (entry != nullptr) {
                flush(*entry);
            }
        }
        reportDeferredErrors();
    }

    // Under m_Lock: queued messages go out, in order, while send slots are
    // free. A refused send means the stream is broken: the channel is
    // abandoned rather than losing messages one by one.
    void flush(StreamEntry& entry) {
        // Example: with all kSendSlots slots busy, the loop stops; the next completion frees one
        // slot and sends one more message.
        while (entry.ready && entry.stream && !entry.queuedBuffers.empty() &&
               entry.inFlight < NetworkProtocol::kSendSlots) {
            const uint32_t id = entry.queuedBuffers.front();
            entry.queuedBuffers.pop_front();
            // Once the backlog is empty, the last queued message is on its way, so no later move
            // may be merged into it.
            if (entry.queuedBuffers.empty()) {
                entry.lastQueuedIsAbsoluteMove = false;
            }
            // Ids whose bytes were already freed are skipped without using a slot.
            if (m_PendingBuffers.count(id) != 0 && !send(entry, id)) {
                failChannel(entry, "send refused by the stream");
                return;
            }
        }
    }

    // Under m_Lock: aborts the entry's stream and reports its channel once the
    // lock is released.
    void failChannel(StreamEntry& entry, const std::string& reason) {
        // The entry stays in m_Channels with ready false, so flush sends nothing more on it.
        for (uint32_t id : entry.queuedBuffers) {
            m_PendingBuffers.erase(id);
        }
        entry.queuedBuffers.clear();
        entry.ready = false;
        if (entry.stream) {
            entry.stream->shutdown();
        }
        m_DeferredErrors.push_back({entry.type, entry.outputId, reason});
    }

    void reportDeferredErrors() {
        std::vector<DeferredError> errors;
        {
            std::lock_guard lock(m_Lock);
            // Swapped under the lock and reported without it, so the observer never runs with
            // m_Lock held.
            errors.swap(m_DeferredErrors);
        }
        for (const auto& e : errors) {
            KLOG_WARN("channel {}: {}", ChannelName(e.type, e.output), e.reason);
            reportChannelError(e.type, e.output, e.reason);
        }
    }

    // A linear search over every channel, then over the unidentified peer streams; m_RetiredStream
    // is not searched, so a parked stream's completions only free bytes.
    StreamEntry* findByStream(const NetworkProtocol::IStream* stream) {
        for (auto& [type, outputs] : m_Channels) {
            for (auto& [output, entry] : outputs) {
                if (entry.stream.get() == stream) {
                    return &entry;
                }
            }
        }
        for (auto& entry : m_UnidentifiedStreams) {
            if (entry.stream.get() == stream) {
                return &entry;
            }
        }
        return nullptr;
    }

    // Runs once a client stream has started. at() throws if the channel was erased meanwhile.
    void clientStreamStarted(TypeName type, uint32_t output) {
        {
            std::lock_guard lock(m_Lock);
            StreamEntry& entry = m_Channels.at(type).at(output);
            // The ChannelType message is what the other side's observer identifies the stream by,
            // as onNewStream's callback shows for peer streams here.
            Protocols::ChannelType::ChannelTypeMessage message;
            message.type = type;
            message.outputId = static_cast<int32_t>(output);
            const uint32_t id = m_NextBufferId++;
            m_PendingBuffers[id] = Protocols::Serialize(message);
            // Ahead of everything queued while the stream was starting.
            entry.queuedBuffers.push_front(id);
            entry.ready = true;
            flush(entry);
        }
        reportDeferredErrors();
    }

    // Parks the stream and forgets the channel, so the next message for it makes a new stream
    // through getOrCreateChannel.
    void clientStreamShutDown(TypeName type, uint32_t output) {
        std::lock_guard lock(m_Lock);
        StreamEntry& entry = m_Channels.at(type).at(output);
        retire(entry);
        eraseChannel(type, output);
    }

    // Moves the entry out of the unidentified list once its ChannelType message names the channel;
    // an existing entry for that key is replaced by the move. A stream not in the list is ignored.
    void peerChannelIdentified(NetworkProtocol::IStream* stream, TypeName type, uint32_t output) {
        std::lock_guard lock(m_Lock);
        for (auto it = m_UnidentifiedStreams.begin(); it != m_UnidentifiedStreams.end(); ++it) {
            if (it->stream.get() == stream) {
                stream->setName(ChannelName(type, output));
                it->type = type;
                it->outputId = output;
                m_Channels[type][output] = std::move(*it);
                // The move only empties the list element, so its iterator is still valid to erase.
                m_UnidentifiedStreams.erase(it);
                return;
            }
        }
    }

    // Searches the unidentified list first, then the channel table; a stream found in neither is
    // ignored.
    void peerStreamShutDown(NetworkProtocol::IStream* stream) {
        std::lock_guard lock(m_Lock);
        for (auto it = m_UnidentifiedStreams.begin(); it != m_UnidentifiedStreams.end(); ++it) {
            if (it->stream.get() == stream) {
                retire(*it);
                m_UnidentifiedStreams.erase(it);
                return;
            }
        }
        for (auto& [type, outputs] : m_Channels) {
            for (auto& [output, entry] : outputs) {
                if (entry.stream.get() == stream) {
                    retire(entry);
                    eraseChannel(static_cast<TypeName>(type), output);
                    return;
                }
            }
        }
    }

    // Under m_Lock. The entry's stream is parked, never destroyed inside its
    // own callback; the messages it still held are released.
    void retire(StreamEntry& entry) {
        for (uint32_t id : entry.queuedBuffers) {
            m_PendingBuffers.erase(id);
        }
        entry.queuedBuffers.clear();
        m_RetiredStream = std::move(entry);
    }

    // A stream that can no longer be trusted (over-limit or malformed input):
    // aborted, and its channel reported. Runs on the stream's callback thread.
    void abortStream(StreamObserver<Receivers>* observer, const std::string& reason) {
        TypeName type = Protocols::ChannelType::kUnknown;
        uint32_t output = 0;
        {
            std::lock_guard lock(m_Lock);
            StreamEntry* entry = nullptr;
            for (auto& [t, outputs] : m_Channels) {
                for (auto& [o, e] : outputs) {
                    if (e.streamObserver.get() == observer) {
                        entry = &e;
                        type = static_cast<TypeName>(t);
                        output = o;
                    }
                }
            }
            for (auto& e : m_UnidentifiedStreams) {
                if (e.streamObserver.get() == observer) {
                    entry = &e;
                }
            }
            // Nothing to do when the observer matches no entry or its stream is gone.
            if (entry == nullptr || !entry->stream) {
                return;
            }
            // Shut down under the lock; the log and the report follow once the lock is released.
            entry->stream->shutdown();
        }
        KLOG_WARN("channel {}: aborting the stream: {}", ChannelName(type, output), reason);
        reportChannelError(type, output, reason);
    }

    void reportConnectionError(const std::string& message) {
        // exchange returns the old value, so only the first caller goes on.
        if (m_ErrorReported.exchange(true)) {
            return;
        }
        if (auto observer = m_Observer.lock()) {
            observer->onConnectionError(message);
        }
    }

    void reportChannelError(TypeName type, uint32_t output, const std::string& message) {
        if (auto observer = m_Observer.lock()) {
            observer->onChannelError(type, output, message);
        }
    }

    NetworkProtocol::Utils::ObserverPtr<Receivers> m_Receivers;
    NetworkProtocol::Utils::ObserverPtr<Observer> m_Observer;
    NetworkProtocol::Utils::ObserverPtr<LifecycleObserver> m_LifecycleObserver;
    // Keyed by channel type, then by output id.
    std::unordered_map<int32_t, std::unordered_map<uint32_t, StreamEntry>> m_Channels;
    // Recursive because sendMessage locks it and then calls getOrCreateChannel and createChannel,
    // which lock it again, and a refused send completes inside sendData on the same thread while
    // it is held.
    mutable std::recursive_mutex m_Lock;
    std::list<StreamEntry> m_UnidentifiedStreams;
    // A single slot: parking a stream destroys the one parked before it.
    StreamEntry m_RetiredStream;
    // Message bytes by id, kept from queueing until sendCompleted, failChannel or retire erases
    // them.
    std::unordered_map<uint32_t, std::vector<uint8_t>> m_PendingBuffers;
    // Unsigned, so it wraps to 0 after 4294967295.
    uint32_t m_NextBufferId = 0;
    struct DeferredError {
        TypeName type;
        uint32_t output;
        std::string reason;
    };
    std::vector<DeferredError> m_DeferredErrors;
    bool m_Sending = false;  // inside a stream's sendData (under m_Lock)
    bool m_Refused = false;
    std::atomic<bool> m_Connected{false};
    // Starts at zero and is handed to every StreamObserver; bufferedBytes reads it.
    std::shared_ptr<std::atomic<size_t>> m_Budget = std::make_shared<std::atomic<size_t>>(0);
    size_t m_RefusedPeerStreams = 0;
    size_t m_CoalescedMoves = 0;
    // Set by the factory in the constructor; when null, createChannel throws.
    std::unique_ptr<NetworkProtocol::IConnection> m_TransportConnection;
    std::atomic<bool> m_ErrorReported{false};
};

}  // namespace Kestro::ChannelManager
