/*
 * MQConnection wraps one connection handle of the QUIC back end reached through MsQuic(). Either
 * constructor routes the handle's events to the static onQuicConnectionEvent with this object as
 * context: the first opens and starts a connection to a host and port, the second adopts an
 * accepted handle and gives it a configuration. handleEvent logs each event, forwards connect,
 * shutdown and peer-stream events to the observer, and wraps peer streams in MQStream. The
 * destructor sets m_Destroying, asks for shutdown, waits on m_ShutdownMutex and m_ShutdownCv for
 * SHUTDOWN_COMPLETE unless it runs inside a callback, then closes the handle. The name has its own
 * mutex because event callbacks read it on the worker while setName can run on the owner's thread.
 */
#include "network_protocol/quic/mq_connection.h"

#include <arpa/inet.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic/mq_api.h"
#include "network_protocol/quic/mq_stream.h"
#include "network_protocol/quic/quic_status.h"

namespace Kestro::NetworkProtocol {

std::string AddressToString(const QUIC_ADDR& address) {
    // Zero-filled and sized for the longest IPv6 text, so inet_ntop always has room and the result
    // is terminated.
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port;
    bool v4 = address.Ip.sa_family == AF_INET;
    if (v4) {
        if (inet_ntop(AF_INET, &address.Ipv4.sin_addr, text, sizeof(text)) == nullptr) {
            return "<invalid address>";
        }
        port = ntohs(address.Ipv4.sin_port);
    } else {
        if (inet_ntop(AF_INET6, &address.Ipv6.sin6_addr, text, sizeof(text)) == nullptr) {
            return "<invalid address>";
        }
        port = ntohs(address.Ipv6.sin6_port);
    }
    // Port 0 means no port is known, so the address text is returned alone.
    if (port == 0) {
        return text;
    }
    return v4 ? fmt::format("{}:{}", text, port) : fmt::format("[{}]:{}", text, port);
}

MQConnection::MQConnection(HQUIC registration, HQUIC configuration, const ServerAddress& address,
                           Utils::ObserverPtr<IConnection::IObserver> observer, std::string name)
    : m_Observer(observer), m_Name(std::move(name)) {
    logf(LogLevel::Info, "{} Init Connection", m_Name);
    // Checked before ConnectionOpen, so throwing here leaves no handle open.
    if (m_Observer.empty()) {
        throw std::invalid_argument(fmt::format("{} Observer cannot be nullptr", m_Name));
    }
    // From here on the back end may call onQuicConnectionEvent with this pointer as context.
    QUIC_STATUS status = MsQuic()->ConnectionOpen(registration, &MQConnection::onQuicConnectionEvent, this, &m_Handle);
    if (QuicFailed(status)) {
        m_Handle = nullptr;
        throw std::runtime_error(fmt::format("{} Failed to create connection : {}", m_Name, QuicStatusToString(status)));
    }
    // QUIC_ADDRESS_FAMILY_UNSPEC lets the back end resolve the host name to either an IPv4 or an
    // IPv6 address.
    status = MsQuic()->ConnectionStart(m_Handle, configuration, QUIC_ADDRESS_FAMILY_UNSPEC, address.host.c_str(),
                                       address.port);
    if (QuicFailed(status)) {
        // A throwing constructor never runs the destructor, so the opened handle has to be closed
        // here.
        MsQuic()->ConnectionClose(m_Handle);
        m_Handle = nullptr;
        throw std::runtime_error(fmt::format("{} Failed to start connection : {}", m_Name, QuicStatusToString(status)));
    }
}

// m_Name is still empty, so this object's log lines start with an empty prefix until setName, and
// with no observer the events are only logged until setObserver.
MQConnection::MQConnection(HQUIC handle, HQUIC configuration) : m_Handle(handle) {
    logf(LogLevel::Info, "{} Init Connection with an existing connection handle", m_Name);
    // Redirects the accepted handle's events from the listener's handler to this object.
    MsQuic()->SetCallbackHandler(m_Handle, reinterpret_cast<void*>(&MQConnection::onQuicConnectionEvent), this);
    QUIC_STATUS status = MsQuic()->ConnectionSetConfiguration(m_Handle, configuration);
    if (QuicFailed(status)) {
        // Closed here because the destructor does not run when the constructor throws.
        MsQuic()->ConnectionClose(m_Handle);
        m_Handle = nullptr;
        throw std::runtime_error(fmt::format("{} Failed to set configuration : {}", m_Name, QuicStatusToString(status)));
    }
}

MQConnection::~MQConnection() {
    // Read once into a local so the timeout warning below uses the same prefix without locking
    // again.
    const std::string prefix = name();
    logf(LogLevel::Info, "{} Destroy Connection", prefix);
    // Set before the shutdown call, so every event delivered from now on skips logging and
    // observer calls; handleEvent acts only on SHUTDOWN_COMPLETE and PEER_STREAM_STARTED while
    // this is set.
    m_Destroying = true;
    // No handle, so there is nothing to shut down or close.
    if (m_Handle == nullptr) {
        return;
    }
    // Asks for a shutdown with error code 0; the back end reports its end with a SHUTDOWN_COMPLETE
    // event, which sets m_ShutdownComplete through onShutdownComplete.
    MsQuic()->ConnectionShutdown(m_Handle, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    // Inside a callback this thread is the one that would deliver the
    // completion: waiting would only stall it. Closing is safe either way, as
    // no callback runs once the close returned.
    if (!CallbackScope::active()) {
        std::unique_lock lock(m_ShutdownMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
        // The predicate form covers spurious wake-ups and a completion that arrived before the
        // wait began; after the timeout the handle is closed anyway.
        if (!m_ShutdownCv.wait_until(lock, deadline, [this] { return m_ShutdownComplete; })) {
            logf(LogLevel::Warning, "{} Timeout waiting for connection shutdown complete - callbacks may still be active",
                 prefix);
        }
    }
    MsQuic()->ConnectionClose(m_Handle);
}

// Returns a copy taken under the lock, because setName may replace the string on another thread at
// the same time.
std::string MQConnection::name() const {
    std::lock_guard lock(m_NameMutex);
    return m_Name;
}

void MQConnection::setObserver(Utils::ObserverPtr<IConnection::IObserver> observer) {
    logf(LogLevel::Info, "{} Set Connection observer", name());
    m_Observer = observer;
}

// The stream is opened on this connection's handle; MQStream throws on an empty observer or a
// failed open or start.
std::unique_ptr<IStream> MQConnection::createStream(const StreamOptions& options,
                                                    Utils::ObserverPtr<IStream::IObserver> observer,
                                                    std::string streamName) {
    logf(LogLevel::Info, "{} Creating stream", name());
    return std::make_unique<MQStream>(m_Handle, options, std::move(observer), std::move(streamName));
}

// Only requests the shutdown; the handle stays open until the destructor, and the end is reported
// through onShutdownComplete.
void MQConnection::shutdown() {
    logf(LogLevel::Info, "{} Shutdown Connection", name());
    MsQuic()->ConnectionShutdown(m_Handle, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
}

void MQConnection::setName(std::string newName) {
    std::lock_guard lock(m_NameMutex);
    m_Name = std::move(newName);
}

// The back end calls this C-style function, so the context pointer is cast back to the object
// given at open or SetCallbackHandler. CallbackScope marks this thread as inside a callback for
// the call's duration, so a destructor reached from an observer skips its wait. Exceptions must
// not cross into the back end: they are logged and reported as QUIC_STATUS_INTERNAL_ERROR.
QUIC_STATUS MQConnection::onQuicConnectionEvent(HQUIC, void* context, QUIC_CONNECTION_EVENT* event) {
    auto* self = static_cast<MQConnection*>(context);
    CallbackScope scope;
    try {
        return self->handleEvent(*event);
    } catch (const std::exception& error) {
        logf(LogLevel::Error, "{} Exception in {}: {}", self->name(), "connection callback", error.what());
    } catch (...) {
        logf(LogLevel::Error, "{} Unknown exception in {}", self->name(), "connection callback");
    }
    return QUIC_STATUS_INTERNAL_ERROR;
}

QUIC_STATUS MQConnection::handleEvent(QUIC_CONNECTION_EVENT& event) {
    // While destroying, the observer is never called, but SHUTDOWN_COMPLETE still has to release
    // the waiting destructor, and a peer stream is still wrapped so that its destructor aborts and
    // closes it.
    if (m_Destroying) {
        if (event.Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
            onShutdownComplete();
        } else if (event.Type == QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED) {
            onPeerStream(event.PEER_STREAM_STARTED.Stream, event.PEER_STREAM_STARTED.Flags, false);
        }
        return QUIC_STATUS_SUCCESS;
    }
    // Copied once per event so the many log lines below take the name lock only once.
    const std::string n = name();
    switch (event.Type) {
        case QUIC_CONNECTION_EVENT_CONNECTED: {
            logf(LogLevel::Info, "{} Connection connected", n);
            // The negotiated ALPN is not NUL-terminated, so the string is built from pointer and
            // length; a null pointer gives length 0 and an empty string.
            logf(LogLevel::Info, "    negotiatedAlpn: {}",
                 std::string(reinterpret_cast<const char*>(event.CONNECTED.NegotiatedAlpn),
                             event.CONNECTED.NegotiatedAlpn != nullptr ? event.CONNECTED.NegotiatedAlpnLength : 0));
            // lock() yields nothing once the observer is gone, in which case the event is only
            // logged.
            if (auto observer = m_Observer.lock()) {
                observer->onConnected();
            }
            break;
        }
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
            logf(LogLevel::Warning, "{} Connection shutdown initiated by transport", n);
            logf(LogLevel::Warning, "    status: {}", QuicStatusToString(event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status));
            logf(LogLevel::Warning, "    errorCode: {}", event.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode);
            if (auto observer = m_Observer.lock()) {
                observer->onShutdownInitiatedByTransport();
            }
            break;
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
            logf(LogLevel::Info, "{} Connection shutdown initiated by peer", n);
            logf(LogLevel::Info, "    errorCode: {}", event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode);
            if (auto observer = m_Observer.lock()) {
                observer->onShutdownInitiatedByPeer();
            }
            break;
        case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
            logf(LogLevel::Info, "{} Connection shutdown complete", n);
            logf(LogLevel::Info, "    handshakeCompleted: {}", event.SHUTDOWN_COMPLETE.HandshakeCompleted);
            logf(LogLevel::Info, "    peerAcknowledgedShutdown: {}", event.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown);
            // May hand control to an observer that destroys this connection; after it the method
            // only returns a status and touches no member.
            onShutdownComplete();
            break;
        case QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED:
            logf(LogLevel::Info, "{} Connection local address changed", n);
            logf(LogLevel::Info, "    address: {}", AddressToString(*event.LOCAL_ADDRESS_CHANGED.Address));
            break;
        case QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED:
            logf(LogLevel::Info, "{} Connection peer address changed", n);
            logf(LogLevel::Info, "    address: {}", AddressToString(*event.PEER_ADDRESS_CHANGED.Address));
            break;
        case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
            logf(LogLevel::Info, "{} Connection peer stream started", n);
            logf(LogLevel::Info, "    flags: {:#x}", event.PEER_STREAM_STARTED.Flags);
            // notify is true here, so the observer is offered the new stream.
            onPeerStream(event.PEER_STREAM_STARTED.Stream, event.PEER_STREAM_STARTED.Flags, true);
            break;
        case QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE:
            logf(LogLevel::Info, "{} Connection streams available", n);
            logf(LogLevel::Info, "    bidirectionalCount: {}", event.STREAMS_AVAILABLE.BidirectionalCount);
            logf(LogLevel::Info, "    unidirectionalCount: {}", event.STREAMS_AVAILABLE.UnidirectionalCount);
            break;
        case QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS:
            logf(LogLevel::Info, "{} Connection peer needs streams", n);
            logf(LogLevel::Info, "    bidirectional: {}", event.PEER_NEEDS_STREAMS.Bidirectional);
            break;
        case QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED:
            logf(LogLevel::Info, "{} Connection ideal processor changed", n);
            logf(LogLevel::Info, "    idealProcessor: {}", event.IDEAL_PROCESSOR_CHANGED.IdealProcessor);
            logf(LogLevel::Info, "    partitionIndex: {}", event.IDEAL_PROCESSOR_CHANGED.PartitionIndex);
            break;
        case QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED:
            logf(LogLevel::Info, "{} Connection datagram state changed", n);
            logf(LogLevel::Info, "    sendEnabled: {}", event.DATAGRAM_STATE_CHANGED.SendEnabled);
            logf(LogLevel::Info, "    maxSendLength: {}", event.DATAGRAM_STATE_CHANGED.MaxSendLength);
            break;
        case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED:
            logf(LogLevel::Error, "{} Connection datagram received", n);
            break;
        case QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED:
            logf(LogLevel::Info, "{} Connection datagram send state changed", n);
            logf(LogLevel::Info, "    state: {}", event.DATAGRAM_SEND_STATE_CHANGED.State);
            break;
        case QUIC_CONNECTION_EVENT_RESUMED:
            logf(LogLevel::Info, "{} Connection resumed", n);
            // Resumption state is key material: its length only.
            logf(LogLevel::Info, "    resumptionState: ({} bytes)", event.RESUMED.ResumptionStateLength);
            break;
        case QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED:
            logf(LogLevel::Info, "{} Connection resumption ticket received", n);
            break;
        case QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED:
            logf(LogLevel::Info, "{} Connection peer certificate received", n);
            break;
        case QUIC_CONNECTION_EVENT_RELIABLE_RESET_NEGOTIATED:
            logf(LogLevel::Info, "{} Connection reliable reset negotiated", n);
            logf(LogLevel::Info, "    isNegotiated: {}", event.RELIABLE_RESET_NEGOTIATED.IsNegotiated);
            break;
        case QUIC_CONNECTION_EVENT_ONE_WAY_DELAY_NEGOTIATED:
            logf(LogLevel::Info, "{} Connection one way delay negotiated", n);
            logf(LogLevel::Info, "    sendNegotiated: {}", event.ONE_WAY_DELAY_NEGOTIATED.SendNegotiated);
            logf(LogLevel::Info, "    receiveNegotiated: {}", event.ONE_WAY_DELAY_NEGOTIATED.ReceiveNegotiated);
            break;
        case QUIC_CONNECTION_EVENT_NETWORK_STATISTICS:
            logf(LogLevel::Info, "{} Connection network statistics", n);
            logf(LogLevel::Info, "    bytesInFlight: {}", event.NETWORK_STATISTICS.BytesInFlight);
            logf(LogLevel::Info, "    postedBytes: {}", event.NETWORK_STATISTICS.PostedBytes);
            logf(LogLevel::Info, "    idealBytes: {}", event.NETWORK_STATISTICS.IdealBytes);
            logf(LogLevel::Info, "    smoothedRTT: {}", event.NETWORK_STATISTICS.SmoothedRTT);
            logf(LogLevel::Info, "    congestionWindow: {}", event.NETWORK_STATISTICS.CongestionWindow);
            logf(LogLevel::Info, "    bandwidth: {}", event.NETWORK_STATISTICS.Bandwidth);
            break;
        default:
            logf(LogLevel::Warning, "{} Unknown connection event : {}", n, static_cast<uint32_t>(event.Type));
            // Any event type not listed is reported back as not supported.
            return QUIC_STATUS_NOT_SUPPORTED;
    }
    return QUIC_STATUS_SUCCESS;
}

// Can run twice, once from the destructor's path and once from the normal path, so the flag makes
// the second call return at once.
void MQConnection::onShutdownComplete() {
    {
        std::lock_guard lock(m_ShutdownMutex);
        if (m_ShutdownComplete) {
            return;
        }
        m_ShutdownComplete = true;
        // Notified under the lock, so a destructor waiting with a deadline cannot miss the flag.
        m_ShutdownCv.notify_all();
    }
    // Taken after the lock's scope ends: the observer may destroy this object, and with it the
    // mutex that would still be held.
    auto observer = m_Observer.lock();
    if (observer) {
        // Last step: the observer may destroy this connection.
        observer->onShutdownComplete();
    }
}

// MQStream's adopting constructor takes over the handle and its events. The observer gets the
// unique_ptr by reference and may move it out; a stream not moved out is destroyed at the end of
// this method, and as this runs inside a callback its destructor does not wait.
void MQConnection::onPeerStream(HQUIC handle, uint32_t flags, bool notify) {
    auto observer = notify ? m_Observer.lock() : nullptr;
    std::unique_ptr<IStream> stream = std::make_unique<MQStream>(handle);
    if (observer) {
        // The stream is bidirectional exactly when the unidirectional bit is clear in flags.
        observer->onNewStream(stream, (flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) == 0);
    }
    // A stream nobody took is aborted and closed here.
}

}  // namespace Kestro::NetworkProtocol
