#pragma once

#include <uv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "network/websocket_client_channel.h"
#include "transport/framework/base_tcp.h"

// The daemon's server transports: a listening socket that keeps one transport
// object per accepted client and reports their events to IServer. `Tcp`
// clients exchange bare bytes; `WebSocket<Tcp>` clients speak WebSocket over
// the accepted socket.
//
// Everything runs on the engine thread whose loop the server was started on.

struct Tcp {};
template <typename Inner>
struct WebSocket {};

template <typename Transport>
class ClientTransport;

// What a server reports to its owner. Clients are passed as shared pointers;
// the server owns them.
template <typename Transport>
class IServer {
  public:
    using Client = std::shared_ptr<ClientTransport<Transport>>;
    virtual ~IServer() = default;
    virtual void OnClientTransportOpen(Client client) = 0;
    // The client hung up or the connection ended.
    virtual void OnClientTransportClose(Client client) = 0;
    virtual void OnClientTransportDataReceived(Client client, const std::uint8_t* data, std::size_t length) = 0;
    virtual void OnClientTransportTextReceived(Client client, const std::string& text) = 0;
    virtual void OnClientTransportError(Client client, const std::string& context, std::int32_t code) = 0;
};

// Limits of what one client may cost the daemon.
struct TransportLimits {
    // Bytes queued for one client's socket beyond which the client is closed
    // (it stopped reading).
    static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
    // Open clients at once; further connections are accepted and closed.
    static constexpr std::size_t kMaxClients = 16;
};

// Whether an error code of a read means the peer hung up rather than failed.
inline bool IsHangUp(std::int32_t code) {
    return code == UV_EOF || code == UV_ECONNRESET;
}

// A client of bare bytes.
template <>
class ClientTransport<Tcp> : public ClientTcp {
  public:
    explicit ClientTransport(IServer<Tcp>* server) : m_Server(server) {}

    // One message to the peer. False when it could not be handed to the
    // socket, or when the client is not reading what it is sent (its queue
    // would pass kMaxQueuedBytes): it is then closed.
    bool SendMessage(const std::string& text) {
        if (GetWriteQueueSize() + text.size() > TransportLimits::kMaxQueuedBytes) {
            KLOG_ERROR("client: write queue full ({} bytes), closing", GetWriteQueueSize());
            m_Server->OnClientTransportClose(Self());
            return false;
        }
        return SendBinaryData(text);
    }

    void OnTcpConnected() override { m_Server->OnClientTransportOpen(Self()); }
    void OnConnectError(std::int32_t status) override {
        m_Server->OnClientTransportError(Self(), "OnConnectError", status);
    }
    void OnReadError(std::int32_t status) override {
        if (IsHangUp(status)) {
            m_Server->OnClientTransportClose(Self());
            return;
        }
        m_Server->OnClientTransportError(Self(), "OnReadError", status);
    }
    void OnTcpDataReceived(const std::uint8_t* data, std::size_t length) override {
        m_Server->OnClientTransportDataReceived(Self(), data, length);
    }
    void onChannelStateChanged(State oldState, State newState) override {
        KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
    }

  private:
    std::shared_ptr<ClientTransport<Tcp>> Self() {
        return std::dynamic_pointer_cast<ClientTransport<Tcp>>(shared_from_this());
    }
    IServer<Tcp>* m_Server;
};

// A WebSocket client on an accepted socket.
template <>
class ClientTransport<WebSocket<Tcp>> : public WebsocketClientChannel {
  public:
    static constexpr std::size_t kSendBufferSize = 65542;
    static constexpr std::size_t kReadBufferSize = 4096;

    explicit ClientTransport(IServer<WebSocket<Tcp>>* server)
        : WebsocketClientChannel("KestroUsbChannel", kSendBufferSize, {AF_INET, AF_INET6}), m_Server(server) {}

    bool SendMessage(const std::string& text) {
        const std::size_t queued = GetTcpHandle() != nullptr
                                       ? uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(GetTcpHandle()))
                                       : 0;
        if (queued + text.size() > TransportLimits::kMaxQueuedBytes) {
            KLOG_ERROR("client: write queue full ({} bytes), closing", queued);
            m_Server->OnClientTransportClose(Self());
            return false;
        }
        return SendText(text);
    }

    void OnWebsocketOpen() override { m_Server->OnClientTransportOpen(Self()); }
    void OnWebsocketClose() override { m_Server->OnClientTransportClose(Self()); }
    void OnWebsocketTextReceived(const std::string& text) override {
        m_Server->OnClientTransportTextReceived(Self(), text);
    }
    void OnWebsocketBinaryReceived(const std::uint8_t* data, std::size_t length) override {
        m_Server->OnClientTransportDataReceived(Self(), data, length);
    }
    void onChannelStateChanged(State oldState, State newState) override {
        KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
    }

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t) override {
        m_ReadBuffer.fill(0);
        *buffer = uv_buf_init(reinterpret_cast<char*>(m_ReadBuffer.data()), kReadBufferSize);
    }
    void OnConnectFailure(std::int32_t code) override {
        m_Server->OnClientTransportError(Self(), "OnConnectFailure", code);
    }
    void OnReceiveError(std::int32_t code) override {
        if (IsHangUp(code)) {
            m_Server->OnClientTransportClose(Self());
            return;
        }
        m_Server->OnClientTransportError(Self(), "OnReceiveError", code);
    }

  private:
    std::shared_ptr<ClientTransport<WebSocket<Tcp>>> Self() {
        return std::dynamic_pointer_cast<ClientTransport<WebSocket<Tcp>>>(shared_from_this());
    }
    IServer<WebSocket<Tcp>>* m_Server;
    std::array<std::uint8_t, kReadBufferSize> m_ReadBuffer{};
};

template <typename Inner>
class ServerWebSocket : public ServerTcp {};

namespace TransportDetail {
template <typename Transport>
struct ServerBase {
    using Type = ServerTcp;
};
template <>
struct ServerBase<WebSocket<Tcp>> {
    using Type = ServerWebSocket<Tcp>;
};
}  // namespace TransportDetail

// A listening socket on an IPv4 address and its clients. The owner (the
// subclass) implements IServer and OnListenError.
template <typename Transport>
class Server : public IServer<Transport>, public TransportDetail::ServerBase<Transport>::Type {
  public:
    using Client = std::shared_ptr<ClientTransport<Transport>>;
    static constexpr bool kWebSocket = !std::is_same_v<Transport, Tcp>;

    // The failed step of a start attempt.
    enum StartStatus { kSocketFailed = 1, kBindFailed = 2, kListenFailed = 3 };
    using RetryFunction = std::function<std::optional<std::pair<std::string, std::uint16_t>>(StartStatus)>;

    Server(std::string host, std::uint16_t port, RetryFunction retry)
        : m_Host(std::move(host)), m_Port(port), m_Retry(std::move(retry)) {}
    ~Server() override = default;

    // Listens on host:port; after a failed step asks the retry function for
    // another address and tries it at once, until one works or it answers
    // none.
    bool start(uv_loop_s* loop) override {
        std::string host = m_Host;
        std::uint16_t port = m_Port;
        for (;;) {
            StartStatus status;
            if (!BaseTcp::start(loop)) {
                KLOG_ERROR("failed to start server for {}:{}", host, port);
                status = kSocketFailed;
            } else if (!this->Bind(host, port)) {
                KLOG_ERROR("failed to bind for {}:{}", host, port);
                status = kBindFailed;
            } else if (!this->Listen()) {
                KLOG_ERROR("failed to listen for {}:{}", host, port);
                status = kListenFailed;
            } else {
                m_ListeningPort = this->GetLocalPort();
                return true;
            }
            BaseTcp::stop();
            if (!m_Retry) {
                return false;
            }
            const auto next = m_Retry(status);
            if (!next) {
                return false;
            }
            host = next->first;
            port = next->second;
        }
    }
    // Closes the listening socket and every client: their handles belong to
    // the loop, which may stop right after.
    bool stop() override {
        for (const Client& client : OpenClientList()) {
            client->stop();
        }
        m_OpenClients.clear();
        for (const Client& client : m_ClosedClients) {
            client->stop();
        }
        m_ClosedClients.clear();
        return BaseTcp::stop();
    }
    bool isActive() override { return BaseTcp::isActive(); }

    void OnNewConnection(uv_loop_s* loop) override {
        m_ClosedClients.clear();
        auto client = std::make_shared<ClientTransport<Transport>>(this);
        if constexpr (kWebSocket) {
            if (m_OpenClients.size() >= TransportLimits::kMaxClients) {
                // A connection that never finished its upgrade gives way to a
                // new one, so idle sockets cannot lock the launcher out.
                for (const Client& open : OpenClientList()) {
                    if (!open->IsUpgraded()) {
                        KLOG_WARN("client: {} clients open, closing one that never upgraded", m_OpenClients.size());
                        RemoveClient(open);
                        break;
                    }
                }
            }
        }
        if (m_OpenClients.size() >= TransportLimits::kMaxClients) {
            // Taken off the backlog and closed at once, or libuv would keep
            // reporting it.
            ++m_RefusedClients;
            KLOG_WARN("client: {} clients already open, connection refused ({} so far)", m_OpenClients.size(),
                      m_RefusedClients);
            if (StartClient(client, loop)) {
                client->stop();
            }
            return;
        }
        if (!StartClient(client, loop)) {
            // Nothing was opened: release it at once.
            client->stop();
            return;
        }
        m_OpenClients.insert(client);
        if constexpr (kWebSocket) {
            client->OnAccepted();
        } else {
            if (!client->ReadStart()) {
                RemoveClient(client);
                return;
            }
            // Plain clients have no handshake: they are open once accepted.
            this->OnClientTransportOpen(client);
        }
    }

    // Stops the client and keeps it alive until the next connection.
    void RemoveClient(Client client) {
        client->stop();
        if (m_OpenClients.erase(client) > 0) {
            m_ClosedClients.insert(client);
        }
    }

    // Replaces the retry function (before start).
    void SetRetry(RetryFunction retry) { m_Retry = std::move(retry); }
    // WebSocket only: Origins that may open a connection (besides none).
    void SetAllowedOrigins(std::vector<std::string> origins) { m_AllowedOrigins = std::move(origins); }

    std::size_t GetOpenClientCount() const { return m_OpenClients.size(); }
    std::size_t GetRefusedClientCount() const { return m_RefusedClients; }
    std::uint16_t GetListeningPort() const { return m_ListeningPort; }

  protected:
    const std::unordered_set<Client>& OpenClients() const { return m_OpenClients; }
    // A copy, for loops whose sends may remove clients.
    std::vector<Client> OpenClientList() const { return {m_OpenClients.begin(), m_OpenClients.end()}; }

  private:
    bool StartClient(const Client& client, uv_loop_s* loop) {
        if constexpr (kWebSocket) {
            client->SetUpgradePolicy({m_ListeningPort, m_AllowedOrigins});
            return client->start(loop) && this->Accept(client->GetTcpHandle());
        } else {
            return client->BaseTcp::start(loop) && this->Accept(client->GetHandle());
        }
    }

    std::string m_Host;
    std::uint16_t m_Port;
    RetryFunction m_Retry;
    std::unordered_set<Client> m_OpenClients;
    std::unordered_set<Client> m_ClosedClients;
    std::vector<std::string> m_AllowedOrigins;
    std::uint16_t m_ListeningPort = 0;
    std::size_t m_RefusedClients = 0;
};
