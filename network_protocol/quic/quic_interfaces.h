// The QUIC layer's interfaces: a client that creates connections, a
// connection that opens and accepts streams, and a stream that sends and
// receives bytes, each with the observer its owner implements.
//
// Threads: the operations run on the caller's thread; every observer call
// comes on a back-end worker thread, one at a time per connection or stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "network_protocol/quic/observer_ptr.h"

namespace Kestro::NetworkProtocol {

struct ClientConfig {
    std::string alpn;
    uint64_t idleTimeoutMs = 0;
    uint32_t keepAliveIntervalMs = 0;
    // How the server's certificate is trusted: a PEM file of CAs, or the
    // SHA-256 of its leaf certificate as 64 hexadecimal digits; both empty
    // means the system store. Validation cannot be switched off.
    std::string caFile;
    std::string pinnedSha256;
};

struct ServerAddress {
    std::string host = "localhost";
    uint16_t port = 4567;
};

struct StreamOptions {
    bool bidirectional = true;
    uint16_t priority = 0;
};

class IStream {
  public:
    class IObserver {
      public:
        virtual ~IObserver() = default;
        // This side's stream started (whatever the status).
        virtual void onStreamStarted() = 0;
        // The peer aborted either direction; at most once.
        virtual void onStreamAborted() = 0;
        // The last call; the observer may destroy the stream from here.
        virtual void onStreamShutdownComplete() = 0;
        // True: the bytes were used during the call. False: the observer keeps
        // them and calls `release` exactly once, before the stream is destroyed.
        virtual bool onDataReceived(const uint8_t* data, uint64_t size, std::function<void()> release) = 0;
    };

    virtual ~IStream() = default;
    virtual void setObserver(Utils::ObserverPtr<IObserver> observer) = 0;
    virtual void setName(std::string name) = 0;
    // No copy: `data` stays alive and unchanged until `onSent` runs, exactly
    // once per call (except for sends still in flight when the stream is
    // destroyed).
    virtual void sendData(std::span<const uint8_t> data, std::function<void()> onSent) = 0;
    virtual void shutdown() = 0;
};

class IConnection {
  public:
    class IObserver {
      public:
        virtual ~IObserver() = default;
        virtual void onConnected() = 0;
        virtual void onShutdownInitiatedByTransport() = 0;
        virtual void onShutdownInitiatedByPeer() = 0;
        // At most once, the last call; the observer may destroy the connection
        // from here.
        virtual void onShutdownComplete() = 0;
        // The observer takes the stream by moving it out of `stream`.
        virtual void onNewStream(std::unique_ptr<IStream>& stream, bool bidirectional) = 0;
    };

    virtual ~IConnection() = default;
    virtual void setObserver(Utils::ObserverPtr<IObserver> observer) = 0;
    virtual std::unique_ptr<IStream> createStream(const StreamOptions& options,
                                                  Utils::ObserverPtr<IStream::IObserver> observer,
                                                  std::string name) = 0;
    virtual void shutdown() = 0;
    virtual void setName(std::string name) = 0;
};

class IClient {
  public:
    class IObserver {
      public:
        virtual ~IObserver() = default;
    };

    virtual ~IClient() = default;
    virtual std::unique_ptr<IConnection> createConnection(const ServerAddress& address,
                                                          Utils::ObserverPtr<IConnection::IObserver> observer,
                                                          std::string name) = 0;
};

}  // namespace Kestro::NetworkProtocol
