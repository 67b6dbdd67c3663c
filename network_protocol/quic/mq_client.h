// The QUIC client: one registration and configuration (through MQApi), and
// the connections made on them. Every connection and stream it creates must be
// destroyed before it.
//
// Threads: constructors, createConnection and the destructor run on the
// caller's thread.
#pragma once

#include <memory>
#include <string>

#include "network_protocol/quic/mq_api.h"
#include "network_protocol/quic/quic_interfaces.h"

namespace Kestro::NetworkProtocol {

class MQClient : public MQApi, public IClient {
  public:
    MQClient(const std::string& certificateHash, const ClientConfig& config,
             Utils::ObserverPtr<IClient::IObserver> observer, std::string name);
    MQClient(const std::string& certificateFile, const std::string& privateKeyFile, const ClientConfig& config,
             Utils::ObserverPtr<IClient::IObserver> observer, std::string name);
    MQClient(const ClientConfig& config, Utils::ObserverPtr<IClient::IObserver> observer, std::string name);
    ~MQClient() override;

    std::unique_ptr<IConnection> createConnection(const ServerAddress& address,
                                                  Utils::ObserverPtr<IConnection::IObserver> observer,
                                                  std::string name) override;

  private:
    void finish(Utils::ObserverPtr<IClient::IObserver> observer, const char* line);

    Utils::ObserverPtr<IClient::IObserver> m_Observer;
};

}  // namespace Kestro::NetworkProtocol
