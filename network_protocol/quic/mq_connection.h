// One client QUIC connection: opens and starts it, logs every event, turns the
// few that matter into observer calls, and creates and accepts streams.
//
// Threads: public operations and destruction run on the owner's thread (which
// may be the back end's worker inside a notification); events run on the
// worker, one at a time. The observer may destroy the connection from
// onShutdownComplete.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/quic/quic_api.h"
#include "network_protocol/quic/quic_interfaces.h"

namespace Kestro::NetworkProtocol {

// How long a destructor on an owner's thread waits for the back end to report
// the end of a connection or stream. Never waited inside a callback.
inline constexpr int kShutdownWaitMs = 1000;

// "192.0.2.1:443", "[::1]:443", "::1" (port 0 omitted).
std::string AddressToString(const QUIC_ADDR& address);

class MQConnection : public IConnection {
  public:
    MQConnection(HQUIC registration, HQUIC configuration, const ServerAddress& address,
                 Utils::ObserverPtr<IConnection::IObserver> observer, std::string name);
    // Adopts a connection a listener accepted.
    MQConnection(HQUIC handle, HQUIC configuration);
    ~MQConnection() override;

    void setObserver(Utils::ObserverPtr<IConnection::IObserver> observer) override;
    std::unique_ptr<IStream> createStream(const StreamOptions& options,
                                          Utils::ObserverPtr<IStream::IObserver> observer,
                                          std::string name) override;
    void shutdown() override;
    void setName(std::string name) override;

    static QUIC_STATUS onQuicConnectionEvent(HQUIC handle, void* context, QUIC_CONNECTION_EVENT* event);

  private:
    QUIC_STATUS handleEvent(QUIC_CONNECTION_EVENT& event);
    void onShutdownComplete();
    void onPeerStream(HQUIC stream, uint32_t flags, bool notify);
    std::string name() const;

    Utils::ObserverPtr<IConnection::IObserver> m_Observer;
    mutable std::mutex m_NameMutex;
    std::string m_Name;
    HQUIC m_Handle = nullptr;
    std::mutex m_ShutdownMutex;
    std::condition_variable m_ShutdownCv;
    bool m_ShutdownComplete = false;
    std::atomic<bool> m_Destroying{false};
};

}  // namespace Kestro::NetworkProtocol
