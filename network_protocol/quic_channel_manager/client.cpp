/*
 * Builds the QUIC client of one streaming session and keeps its single current connection to the
 * streamer, forwarding managers' sends and channel closes to it under a mutex. Each constructor
 * checks the observer, makes the transport from one of three credential forms, then creates the
 * connection, whose factory opens it through that transport. When a connection reports its end it
 * is dropped only if it is still the current one; later sends then find no connection and do
 * nothing. The destructor sets the stopping flag first, then releases the connection before the
 * transport that its factory points into.
 */
#include "network_protocol/quic_channel_manager/client.h"

#include <stdexcept>

#include "network_protocol/quic/mq_client.h"

namespace Kestro::ChannelManager {

namespace {

// Upcasts explicitly to the transport-observer base. Client also derives from LifecycleObserver,
// so the transport must be handed the IClient::IObserver subobject.
NetworkProtocol::Utils::ObserverPtr<NetworkProtocol::IClient::IObserver> Self(Client* client) {
    return NetworkProtocol::Utils::ObserverPtr<NetworkProtocol::IClient::IObserver>(
        static_cast<NetworkProtocol::IClient::IObserver*>(client));
}

}  // namespace

// Keep-alives every 30 s keep a quiet but live connection inside the 120 s idle timeout. Both
// trust fields are passed through unchanged.
NetworkProtocol::ClientConfig Client::Config(const StreamerTrust& trust) {
    NetworkProtocol::ClientConfig config;
    config.alpn = "kestro";
    config.idleTimeoutMs = 120000;
    config.keepAliveIntervalMs = 30000;
    config.caFile = trust.caFile;
    config.pinnedSha256 = trust.pinnedSha256;
    return config;
}

void Client::checkObserver() const {
    if (m_Observer.empty()) {
        throw std::runtime_error("Observer is null");
    }
}

Client::Client(ObserverHolder observer, const std::string& certificateHash, const std::string& host, uint16_t port,
               const StreamerTrust& trust)
    : m_Observer(observer) {
    // Checked before the transport exists, so an expired observer throws without opening anything
    // on the QUIC side.
    checkObserver();
    m_Transport = std::make_unique<NetworkProtocol::MQClient>(certificateHash, Config(trust), Self(this), "");
    initializeConnection(host, port);
}

Client::Client(ObserverHolder observer, const std::string& certificateFile, const std::string& privateKeyFile,
               const std::string& host, uint16_t port, const StreamerTrust& trust)
    : m_Observer(observer) {
    checkObserver();
    m_Transport =
        std::make_unique<NetworkProtocol::MQClient>(certificateFile, privateKeyFile, Config(trust), Self(this), "");
    initializeConnection(host, port);
}

Client::Client(ObserverHolder observer, const std::string& host, uint16_t port, const StreamerTrust& trust)
    : m_Observer(observer) {
    checkObserver();
    m_Transport = std::make_unique<NetworkProtocol::MQClient>(Config(trust), Self(this), "");
    initializeConnection(host, port);
}

void Client::initializeConnection(const std::string& host, uint16_t port) {
    auto receivers = m_Observer.as<ClientDeserializeCallbacks>();
    auto observer = m_Observer.as<ConnectionObserver>();
    NetworkProtocol::Utils::ObserverPtr<ClientConnection::LifecycleObserver> lifecycle(
        static_cast<ClientConnection::LifecycleObserver*>(this));
    NetworkProtocol::IClient* transport = m_Transport.get();
    // The factory captures the raw transport pointer, so the transport must outlive the
    // connection; the destructor keeps that order.
    auto factory = [transport, host, port](NetworkProtocol::IConnection::IObserver* connectionObserver) {
        return transport->createConnection(NetworkProtocol::ServerAddress{host, port}, connectionObserver, "");
    };
    auto connection = std::make_shared<ClientConnection>(receivers, observer, lifecycle, factory);
    std::lock_guard lock(m_Mutex);
    m_Connection = std::move(connection);
}

Client::~Client() {
    m_Stopping = true;
    std::shared_ptr<ClientConnection> connection;
    {
        std::lock_guard lock(m_Mutex);
        connection = std::move(m_Connection);
    }
    // Released outside the mutex: its end reports back on the worker, which
    // returns at once while stopping.
    connection.reset();
    m_Transport.reset();
}

void Client::closeChannel(Protocols::ChannelType::TypeName type, int32_t outputId) {
    std::lock_guard lock(m_Mutex);
    if (m_Connection) {
        m_Connection->closeChannel(type, outputId);
    }
}

void Client::onConnectionTerminated(const std::weak_ptr<ClientConnection>& connection) {
    if (m_Stopping) {
        return;
    }
    std::shared_ptr<ClientConnection> released;
    {
        std::lock_guard lock(m_Mutex);
        auto locked = connection.lock();
        // A live pointer counts only if it is the current connection. An expired one is acted on
        // only when no connection is held, so late notices from replaced or foreign connections
        // change nothing.
        if (locked ? locked != m_Connection : static_cast<bool>(m_Connection)) {
            return;
        }
        released = std::move(m_Connection);
    }
    // Dropped after the mutex: destroying the connection here, on the worker
    // inside its own completion, must not hold the managers' mutex.
    released.reset();
}

std::shared_ptr<ClientConnection> Client::connection() const {
    std::lock_guard lock(m_Mutex);
    return m_Connection;
}

}  // namespace Kestro::ChannelManager
