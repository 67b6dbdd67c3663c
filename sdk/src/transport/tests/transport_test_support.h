/*
 * Test helpers for the transports. EchoServer is a Server on an ephemeral loopback port that
 * counts opens and closes, records errors and messages in an Awaited value, and sends each message
 * back. Closing and failing clients go through RemoveClient. RawSocket is a blocking loopback
 * client whose reads append to one buffer across calls.
 */
#pragma once

// Helpers of the transport tests: a server that echoes what its clients send,
// and a blocking loopback socket for byte-exact exchanges.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/tests/transport_test_support.h"
#include "transport/framework/server.h"

namespace SdkTransportTest {

using TransportTest::Awaited;

struct ServerEvents {
    int opened = 0;
    int closed = 0;
    std::vector<std::string> errors;
    std::vector<std::string> messages;
};

// Echoes every message back to its sender; records what happened.
template <typename Transport>
class EchoServer : public Server<Transport> {
  public:
    using Client = typename Server<Transport>::Client;
    // Port 0 leaves the choice to the system, so tests read GetListeningPort; with no retry
    // function, start gives up after the first failed step.
    EchoServer() : Server<Transport>("127.0.0.1", 0, nullptr) {}

    Awaited<ServerEvents> events;

    void OnClientTransportOpen(Client) override {
        events.update([](ServerEvents& e) { ++e.opened; });
    }
    // RemoveClient keeps the client alive until the next connection, so the shared pointer is
    // still valid after this returns.
    void OnClientTransportClose(Client client) override {
        this->RemoveClient(client);
        events.update([](ServerEvents& e) { ++e.closed; });
    }
    // The bytes are copied before recording because they are only valid during the call; the echo
    // may itself close the client if its write queue is full.
    void OnClientTransportDataReceived(Client client, const std::uint8_t* data, std::size_t length) override {
        const std::string text(reinterpret_cast<const char*>(data), length);
        events.update([&](ServerEvents& e) { e.messages.push_back(text); });
        client->SendMessage(text);
    }
    // Routes WebSocket text through the same path as bytes, so both kinds are recorded and echoed
    // alike.
    void OnClientTransportTextReceived(Client client, const std::string& text) override {
        OnClientTransportDataReceived(client, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // Only the context string is recorded; the error code is dropped.
    void OnClientTransportError(Client client, const std::string& context, std::int32_t) override {
        this->RemoveClient(client);
        events.update([&](ServerEvents& e) { e.errors.push_back(context); });
    }
    void OnListenError(std::int32_t) override {}
    void onChannelStateChanged(Channel::State, Channel::State) override {}
    std::size_t openCount() { return this->OpenClients().size(); }
};

// A blocking client socket on 127.0.0.1.
class RawSocket {
  public:
    // A failed connect closes the descriptor and leaves -1, which connected() reports as false.
    explicit RawSocket(std::uint16_t port) {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(m_Fd);
            m_Fd = -1;
        }
    }
    ~RawSocket() {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return m_Fd >= 0; }
    bool Write(const std::string& bytes) {
        // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE; a partial
        // send also counts as failure.
        return m_Fd >= 0 && send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `done` holds over what arrived, the peer closes or the
    // limit passes. `closed` tells whether the peer closed.
    template <typename Done>
    std::string ReadUntil(Done done, bool* closed = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Example: a 10 s limit with 3 s already spent leaves 7000 ms for poll. `done` is checked
        // before each wait, so bytes kept from an earlier call can satisfy it at once. A timeout
        // or poll error returns what arrived without setting `closed`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done(m_Received)) {
                return m_Received;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{m_Fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return m_Received;
            }
            char buffer[65536];
            const ssize_t count = recv(m_Fd, buffer, sizeof(buffer), 0);
            // recv returning 0 is an orderly close; an error is treated the same way.
            if (count <= 0) {
                if (closed != nullptr) {
                    *closed = true;
                }
                return m_Received;
            }
            m_Received.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // Everything until the peer closes.
    std::string ReadToClose(bool* closed) {
        // The predicate never holds, so this returns only on close or after the default 10 s
        // limit.
        return ReadUntil([](const std::string&) { return false; }, closed);
    }
    int fd() const { return m_Fd; }

  private:
    int m_Fd = -1;
    std::string m_Received;
};

}  // namespace SdkTransportTest
