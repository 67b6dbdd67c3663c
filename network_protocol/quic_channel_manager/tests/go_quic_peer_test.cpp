// The channel manager over the ngtcp2 back end against quic-go on loopback:
// handshake, ALPN and SNI, the streamer trust, the ways a connection ends, and
// channels in both directions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "go_peer_support.h"
#include "platform/quic/ngtcp2_backend.h"
#include "protocols/deserialize.h"
#include "quic/log_sink.h"
#include "quic_channel_manager/client.h"

namespace Kestro::ChannelManager {
namespace {

namespace CT = Protocols::ChannelType;
using namespace std::chrono_literals;

class Session : public Client::Observer {
  public:
    void OnInputPosition(const Protocols::Inputs::Client::Position&) override {}
    void OnCursor(const Protocols::Cursor::Client::Shape&) override {}
    void OnControllerMessage1(const Protocols::Controller::Client::ServerMessage1&) override {}
    void OnReply(const Protocols::Controller::Client::Reply&) override { add("reply"); }
    void OnVibrationEffect(const Protocols::Controller::Client::VibrationEffect&) override {}
    void OnVibrationValue(const Protocols::Controller::Client::VibrationValue&) override {}
    void OnVrControllerHaptic(const Protocols::Controller::Client::VrHaptic&) override {}
    void OnClipboardMessage1(const Protocols::Clipboard::Client::ServerMessage1&) override {}
    void OnClipboardUpdate(const Protocols::Clipboard::Client::Update&) override {}
    void OnMicroValue(const Protocols::Micro::Client::ServerValue&) override {}
    void OnMicroFlag(const Protocols::Micro::Client::ServerFlag&) override {}

    void onConnectionReady() override { add("ready"); }
    void onConnectionError(const std::string& message) override { add("error: " + message); }
    void onChannelError(CT::TypeName type, uint32_t, const std::string& message) override {
        add(fmt::format("channel error {}: {}", CT::ToString(type), message));
    }

    void add(const std::string& event) {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, limit, [&] {
            for (const auto& e : m_Events) {
                if (e.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }
    int count(const std::string& prefix) {
        std::lock_guard lock(m_Mutex);
        int n = 0;
        for (const auto& e : m_Events) {
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    void clear() {
        std::lock_guard lock(m_Mutex);
        m_Events.clear();
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Events;
};

std::vector<std::vector<uint8_t>> SplitMessages(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> out;
    size_t offset = 0;
    while (offset + 4 <= bytes.size()) {
        const uint32_t size = bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                              static_cast<uint32_t>(bytes[offset + 3]) << 24;
        if (offset + 4 + size > bytes.size()) {
            break;
        }
        out.emplace_back(bytes.begin() + offset, bytes.begin() + offset + 4 + size);
        offset += 4 + size;
    }
    return out;
}

std::optional<CT::ChannelTypeMessage> ChannelTypeOf(const std::vector<uint8_t>& message) {
    struct Catch : CT::DeserializeCallbacks {
        std::optional<CT::ChannelTypeMessage> got;
        void OnChannelTypeMessage(const CT::ChannelTypeMessage& m) override { got = m; }
    } receiver;
    Protocols::Deserialize(message.data(), message.size(), static_cast<CT::DeserializeCallbacks*>(&receiver));
    return receiver.got;
}

Protocols::Inputs::Client::VirtualKey Key(uint16_t code, bool pressed) {
    Protocols::Inputs::Client::VirtualKey key;
    key.code = code;
    key.pressed = pressed ? 1 : 0;
    return key;
}

class GoQuicPeerTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_Peer = Testing::GoPeer();
        s_Dir = std::make_unique<PeerTest::ScratchDir>();
        PeerTest::MakeTestCa(*s_Dir);
    }
    static void TearDownTestSuite() { s_Dir.reset(); }

    void SetUp() override {
        ASSERT_FALSE(s_Peer.empty()) << "the Go peer could not be built";
        NetworkProtocol::setLogFunction([](NetworkProtocol::LogLevel, const std::string&) {});
    }
    void TearDown() override {
        client.reset();
        peer.reset();
        Platform::Quic::SetHandshakeTimeoutMs(Platform::Quic::kDefaultHandshakeTimeoutMs);
        NetworkProtocol::setLogFunction(nullptr);
    }

    static std::string File(const std::string& name) { return s_Dir->File(name); }

    // Starts the peer with the named certificate; returns its port.
    uint16_t startPeer(const std::string& address, const std::string& certificate, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{s_Peer, "-addr", address, "-cert", File(certificate + ".pem"), "-key",
                                      File(certificate + ".key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer = std::make_unique<PeerTest::PeerProcess>(argv);
        bool found = false;
        const std::string port = peer->WaitForLine("PORT ", &found);
        EXPECT_TRUE(found);
        return found ? static_cast<uint16_t>(std::stoi(port)) : 0;
    }

    void connect(const std::string& host, uint16_t port, const StreamerTrust& trust) {
        client = std::make_unique<Client>(&session, host, port, trust);
    }

    StreamerTrust Ca() { return StreamerTrust{File("ca.pem"), ""}; }

    // The connection ended: one error, and the client dropped it.
    void expectOneEnd(const std::string& error) {
        ASSERT_TRUE(session.waitFor("error: ")) << ::testing::PrintToString(session.events());
        EXPECT_EQ(session.count("error: "), 1);
        EXPECT_TRUE(session.waitFor("error: " + error, 0ms)) << ::testing::PrintToString(session.events());
        for (int i = 0; i < 500 && client->connection() != nullptr; ++i) {
            std::this_thread::sleep_for(10ms);  // the drop follows the error on the worker
        }
        EXPECT_EQ(client->connection(), nullptr);
        EXPECT_EQ(session.count("ready"), 0);
    }

    static inline std::string s_Peer;
    static inline std::unique_ptr<PeerTest::ScratchDir> s_Dir;
    Session session;
    std::unique_ptr<PeerTest::PeerProcess> peer;
    std::unique_ptr<Client> client;
};

TEST_F(GoQuicPeerTest, ConnectsWithAlpnAndSniOverBothFamilies) {
    struct Case {
        const char* listen;
        const char* host;
        const char* serverName;
    } cases[] = {
        {"127.0.0.1:0", "127.0.0.1", "-"},
        {"[::1]:0", "::1", "-"},
        {"127.0.0.1:0", "localhost", "localhost"},
    };
    for (const auto& c : cases) {
        session.clear();
        const uint16_t port = startPeer(c.listen, "server", {"-mode", "sink"});
        connect(c.host, port, Ca());
        ASSERT_TRUE(session.waitFor("ready")) << c.host << ::testing::PrintToString(session.events());
        bool found = false;
        EXPECT_EQ(peer->WaitForLine("CONNECTED ", &found), std::string("kestro ") + c.serverName);
        client.reset();
        peer.reset();
    }
}

TEST_F(GoQuicPeerTest, TrustMatrix) {
    const std::string serverPin = Testing::Fingerprint(File("server.pem"));
    const std::string otherPin = Testing::Fingerprint(File("self_signed.pem"));
    ASSERT_EQ(serverPin.size(), 64u);
    struct Case {
        std::string certificate;
        StreamerTrust trust;
        bool accepted;
    } cases[] = {
        {"server", Ca(), true},
        {"server", {"", serverPin}, true},
        {"wrong_name", Ca(), false},
        {"self_signed", Ca(), false},
        {"expired", Ca(), false},
        {"server", {"", otherPin}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate + " " + c.trust.pinnedSha256);
        session.clear();
        const uint16_t port = startPeer("127.0.0.1:0", c.certificate, {"-mode", "sink"});
        connect("localhost", port, c.trust);
        if (c.accepted) {
            EXPECT_TRUE(session.waitFor("ready"));
        } else {
            expectOneEnd("Connection shutdown initiated by transport");
            client->sendMessage(Key(1, true));
            EXPECT_EQ(peer->Output().find("STREAM"), std::string::npos);
        }
        client.reset();
        peer.reset();
    }
}

TEST_F(GoQuicPeerTest, WrongAlpnEndsOnce) {
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-alpn", "other"});
    connect("127.0.0.1", port, Ca());
    expectOneEnd("Connection shutdown initiated by transport");
}

TEST_F(GoQuicPeerTest, NoListenerIsRefusedAtOnce) {
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    const auto start = std::chrono::steady_clock::now();
    connect("127.0.0.1", ntohs(address.sin_port), Ca());
    expectOneEnd("Connection shutdown initiated by transport");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(GoQuicPeerTest, ASilentServerMeetsTheHandshakeTimeout) {
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    Platform::Quic::SetHandshakeTimeoutMs(500);
    connect("127.0.0.1", ntohs(address.sin_port), Ca());
    expectOneEnd("Connection shutdown initiated by transport");
    close(silent);
}

TEST_F(GoQuicPeerTest, MessagesArriveOnTheirChannelInOrder) {
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink"});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    const int keys = 50;
    for (int i = 0; i < keys; ++i) {
        client->sendMessage(Key(static_cast<uint16_t>(i), i % 2 == 0));
    }
    client->sendMessage(Protocols::Cursor::Client::Connect{});
    // Every message reached the peer: wait for the bytes of all of them.
    std::map<uint64_t, std::vector<uint8_t>> streams;
    for (int i = 0; i < 200; ++i) {
        peer->WaitForLine("NEVER", nullptr);  // reads whatever came within the limit
        streams = Testing::StreamData(peer->Output());
        if (streams.size() == 2 && SplitMessages(streams[0]).size() == keys + 1u) {
            break;
        }
    }
    ASSERT_EQ(streams.size(), 2u);
    const auto inputs = SplitMessages(streams[0]);
    ASSERT_EQ(inputs.size(), keys + 1u);
    auto first = ChannelTypeOf(inputs[0]);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, CT::kInputs);
    const auto cursor = SplitMessages(streams[4]);
    ASSERT_EQ(cursor.size(), 2u);
    EXPECT_EQ(ChannelTypeOf(cursor[0])->type, CT::kCursor);
}

}  // namespace
}  // namespace Kestro::ChannelManager
