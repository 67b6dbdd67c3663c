// The QUIC channel manager of one streaming session: owns the QUIC client and
// its one connection to the streamer, and sends each manager's messages on the
// channel of their kind. Messages from the streamer and the connection's state
// reach the session through one observer.
//
// Threads: constructor and destructor on the session's thread; sendMessage and
// closeChannel from the managers' threads (serialised by `m_Mutex`);
// onConnectionTerminated on the QUIC worker.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "network_protocol/protocols/client_deserialize_callbacks.h"
#include "network_protocol/quic/quic_interfaces.h"
#include "network_protocol/quic_channel_manager/channel_connection.h"

namespace Kestro::ChannelManager {

using ClientConnection = Connection<ClientDeserializeCallbacks>;

// How the streamer's certificate is trusted: a PEM bundle of CAs, or the
// SHA-256 of its certificate (64 hexadecimal digits); neither means the system
// store.
struct StreamerTrust {
    std::string caFile;
    std::string pinnedSha256;
};

class Client : public NetworkProtocol::IClient::IObserver, public ClientConnection::LifecycleObserver {
  public:
    class Observer : public ClientDeserializeCallbacks, public ConnectionObserver {};

    using ObserverHolder = NetworkProtocol::Utils::ObserverPtr<Observer>;

    Client(ObserverHolder observer, const std::string& certificateHash, const std::string& host, uint16_t port,
           const StreamerTrust& trust = {});
    Client(ObserverHolder observer, const std::string& certificateFile, const std::string& privateKeyFile,
           const std::string& host, uint16_t port, const StreamerTrust& trust = {});
    Client(ObserverHolder observer, const std::string& host, uint16_t port, const StreamerTrust& trust = {});
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    template <typename T>
    void sendMessage(const T& message) {
        if (m_Stopping) {
            return;
        }
        std::lock_guard lock(m_Mutex);
        if (m_Connection) {
            m_Connection->sendMessage(message);
        }
    }

    void closeChannel(Protocols::ChannelType::TypeName type, int32_t outputId);

    void onConnectionTerminated(const std::weak_ptr<ClientConnection>& connection) override;

    // For tests: the current connection (empty once it has ended).
    std::shared_ptr<ClientConnection> connection() const;

    static NetworkProtocol::ClientConfig Config(const StreamerTrust& trust);

  private:
    void checkObserver() const;
    void initializeConnection(const std::string& host, uint16_t port);

    ObserverHolder m_Observer;
    std::unique_ptr<NetworkProtocol::IClient> m_Transport;
    std::shared_ptr<ClientConnection> m_Connection;
    std::atomic<bool> m_Stopping{false};
    mutable std::mutex m_Mutex;
};

}  // namespace Kestro::ChannelManager
