/*
 * MQClient builds on MQApi: each of the three constructors passes the client credential flag,
 * settings built from the configuration and the name to the matching MQApi constructor
 * (certificate hash, certificate and key files, or no certificate), then calls finish to store,
 * log and check the observer. createConnection checks its own observer and builds an MQConnection
 * on the registration and configuration that MQApi holds, so those handles must outlive every
 * connection made here.
 */
#include "network_protocol/quic/mq_client.h"

#include <stdexcept>

#include <fmt/format.h>

#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic/mq_connection.h"

namespace Kestro::NetworkProtocol {

namespace {

// The client always validates the server: no flag switches that off.
constexpr uint32_t kCredentialFlags = QUIC_CREDENTIAL_FLAG_CLIENT;

}  // namespace

MQClient::MQClient(const std::string& certificateHash, const ClientConfig& config,
                   Utils::ObserverPtr<IClient::IObserver> observer, std::string name)
    : MQApi(certificateHash, kCredentialFlags, config, BuildSettings(config), std::move(name)) {
    finish(std::move(observer), "{} Init Client with certificate hash");
}

MQClient::MQClient(const std::string& certificateFile, const std::string& privateKeyFile, const ClientConfig& config,
                   Utils::ObserverPtr<IClient::IObserver> observer, std::string name)
    : MQApi(certificateFile, privateKeyFile, kCredentialFlags, config, BuildSettings(config), std::move(name)) {
    finish(std::move(observer), "{} Init Client with certificate file");
}

MQClient::MQClient(const ClientConfig& config, Utils::ObserverPtr<IClient::IObserver> observer, std::string name)
    : MQApi(kCredentialFlags, config, BuildSettings(config), std::move(name)) {
    finish(std::move(observer), "{} Init Client without certificate");
}

// Runs in the constructor body, after the MQApi base is fully built: throwing here therefore still
// runs the base destructor and releases the registration and configuration. The line argument is a
// runtime format string with exactly one "{}", which takes the name.
void MQClient::finish(Utils::ObserverPtr<IClient::IObserver> observer, const char* line) {
    m_Observer = observer;
    log(LogLevel::Info, fmt::format(fmt::runtime(line), name()));
    if (m_Observer.empty()) {
        throw std::invalid_argument(fmt::format("{} Observer cannot be nullptr", name()));
    }
}

MQClient::~MQClient() {
    logf(LogLevel::Info, "{} Destroy Client", name());
    // Clears the observer first, so nothing reaches it while the MQApi base is being released.
    m_Observer = Utils::ObserverPtr<IClient::IObserver>();
}

std::unique_ptr<IConnection> MQClient::createConnection(const ServerAddress& address,
                                                        Utils::ObserverPtr<IConnection::IObserver> observer,
                                                        std::string connectionName) {
    logf(LogLevel::Info, "{} Creating connection", name());
    // Checked before anything is opened, so an empty observer costs no back-end handle;
    // MQConnection checks it again.
    if (observer.empty()) {
        throw std::invalid_argument(fmt::format("{} Observer cannot be nullptr", name()));
    }
    // The connection opens on this client's registration and starts with this client's
    // configuration; it must be destroyed before the client.
    auto connection = std::make_unique<MQConnection>(registration(), configuration(), address, std::move(observer),
                                                     std::move(connectionName));
    logf(LogLevel::Info, "{} MQClient::createConnection", name());
    return connection;
}

}  // namespace Kestro::NetworkProtocol
