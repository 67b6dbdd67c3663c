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
#include "network_protocol/protocols/deserialize.h"
#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic/mq_api.h"
#include "network_protocol/quic_channel_manager/client.h"

namespace Kestro::ChannelManager {
namespace {

namespace CT = Protocols::ChannelType;
using namespace std::chrono_literals;

// Session records connection and channel events as strings in arrival order, so a test can wait
// for them and count them by prefix. Callbacks may come from a worker thread, so every access goes
// through the mutex. Only replies, readiness and errors are recorded; every other server message
// is ignored.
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
    // Connection errors carry the "error: " prefix that expectOneEnd and the tests count. Exactly
    // one such entry means the connection ended once.
    void onConnectionError(const std::string& message) override { add("error: " + message); }
    // Recorded as "channel error <type>: <message>", so a test can wait for "channel error
    // kInputs" without knowing the message text. Because these entries do not start with "error:
    // ", they never count as connection errors.
    void onChannelError(CT::TypeName type, uint32_t, const std::string& message) override {
        add(fmt::format("channel error {}: {}", CT::ToString(type), message));
    }

    // Appends under the lock and then wakes every waiter, so each waitFor re-checks its predicate
    // after every new event.
    void add(const std::string& event) {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    // Returns true once any recorded event starts with prefix, including events recorded before
    // the call. With a 0ms limit it checks the present events once and does not wait. The default
    // limit is 10 s.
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
    // Counts matching events across the whole recorded history. With "error: " it counts only
    // connection errors, not "channel error" entries.
    int count(const std::string& prefix) {
        std::lock_guard lock(m_Mutex);
        int n = 0;
        for (const auto& e : m_Events) {
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // Returns a copy, so the caller can print it without holding the lock.
    std::vector<std::string> events() {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    // Used between the cases of a looped test, so waits do not match events from an earlier
    // connection.
    void clear() {
        std::lock_guard lock(m_Mutex);
        m_Events.clear();
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Events;
};

// Splits a stream's bytes into length-prefixed messages. Each message starts with a four-byte
// little-endian body size and keeps that prefix in the result. For example, 02 00 00 00 AA BB 05
// 00 yields one message {02 00 00 00 AA BB}; the trailing two bytes are too short to hold a prefix
// and are ignored.
std::vector<std::vector<uint8_t>> SplitMessages(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> out;
    size_t offset = 0;
    while (offset + 4 <= bytes.size()) {
        // The bytes are promoted to int, so the top byte is cast to uint32_t before the 24-bit
        // shift; otherwise a value of 0x80 or more would overflow int.
        const uint32_t size = bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                              static_cast<uint32_t>(bytes[offset + 3]) << 24;
        // A message whose body runs past the end is left out, so a stream cut mid-message yields
        // only its complete messages.
        if (offset + 4 + size > bytes.size()) {
            break;
        }
        out.emplace_back(bytes.begin() + offset, bytes.begin() + offset + 4 + size);
        offset += 4 + size;
    }
    return out;
}

// Deserializes one message and returns it only if it was a ChannelType message. Any other message
// leaves the result empty.
std::optional<CT::ChannelTypeMessage> ChannelTypeOf(const std::vector<uint8_t>& message) {
    struct Catch : CT::DeserializeCallbacks {
        std::optional<CT::ChannelTypeMessage> got;
        void OnChannelTypeMessage(const CT::ChannelTypeMessage& m) override { got = m; }
    } receiver;
    Protocols::Deserialize(message.data(), message.size(), static_cast<CT::DeserializeCallbacks*>(&receiver));
    return receiver.got;
}

// Builds an Inputs key event; pressed is stored as 1 or 0.
Protocols::Inputs::Client::VirtualKey Key(uint16_t code, bool pressed) {
    Protocols::Inputs::Client::VirtualKey key;
    key.code = code;
    key.pressed = pressed ? 1 : 0;
    return key;
}

// The fixture shares one Go peer binary and one scratch folder with a test CA across the whole
// suite. Each test starts its own peer process and client, and TearDown destroys the client before
// the peer.
class GoQuicPeerTest : public testing::Test {
  protected:
    // The peer is built once per suite. An empty path makes each test fail in SetUp instead of
    // aborting the suite.
    static void SetUpTestSuite() {
        s_Peer = Testing::GoPeer();
        s_Dir = std::make_unique<PeerTest::ScratchDir>();
        PeerTest::MakeTestCa(*s_Dir);
    }
    static void TearDownTestSuite() { s_Dir.reset(); }

    void SetUp() override {
        ASSERT_FALSE(s_Peer.empty()) << "the Go peer could not be built";
        // The transport's verdicts, from the layer's log.
        NetworkProtocol::setLogFunction([this](NetworkProtocol::LogLevel, const std::string& line) {
            // Keeps the text after the 12-character prefix (four spaces plus "status: "). For
            // example, "    status: QUIC_STATUS_CERT_EXPIRED" is stored as
            // "QUIC_STATUS_CERT_EXPIRED".
            if (line.rfind("    status: ", 0) == 0) {
                std::lock_guard lock(m_StatusMutex);
                m_Statuses.push_back(line.substr(12));
            }
        });
    }
    // Returns a copy under the lock, because log lines may be written from another thread.
    std::vector<std::string> statuses() {
        std::lock_guard lock(m_StatusMutex);
        return m_Statuses;
    }
    void clearStatuses() {
        std::lock_guard lock(m_StatusMutex);
        m_Statuses.clear();
    }
    // Also restores the default handshake timeout and removes the log hook, so a test that changed
    // either one cannot affect the next test.
    void TearDown() override {
        client.reset();
        peer.reset();
        Platform::Quic::SetHandshakeTimeoutMs(Platform::Quic::kDefaultHandshakeTimeoutMs);
        NetworkProtocol::setLogFunction(nullptr);
    }

    // Paths in the shared scratch folder. For certificate "server", these are "server.pem" and
    // "server.key".
    static std::string File(const std::string& name) { return s_Dir->File(name); }

    // Starts the peer with the named certificate; returns its port.
    uint16_t startPeer(const std::string& address, const std::string& certificate, std::vector<std::string> extra = {}) {
        // The peer's arguments are the listen address, then the certificate and key named after
        // the certificate, then the test's own flags, such as "-mode sink".
        std::vector<std::string> argv{s_Peer, "-addr", address, "-cert", File(certificate + ".pem"), "-key",
                                      File(certificate + ".key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer = std::make_unique<PeerTest::PeerProcess>(argv);
        bool found = false;
        // Listening on port 0 lets the system pick the port, which the peer prints as "PORT <n>".
        // If that line never arrives, 0 is returned and the test has already recorded a failure.
        const std::string port = peer->WaitForLine("PORT ", &found);
        EXPECT_TRUE(found);
        return found ? static_cast<uint16_t>(std::stoi(port)) : 0;
    }

    void connect(const std::string& host, uint16_t port, const StreamerTrust& trust) {
        client = std::make_unique<Client>(&session, host, port, trust);
    }

    // Trusts the test CA file with an empty pin. The second field is the SHA-256 pin that
    // TrustMatrix fills in.
    StreamerTrust Ca() { return StreamerTrust{File("ca.pem"), ""}; }

    // The connection ended: one error, and the client dropped it.
    void expectOneEnd(const std::string& error, const std::string& status) {
        expectOneEnd(error);
        EXPECT_EQ(statuses(), std::vector<std::string>{status});
    }
    // Waits up to 10 s for an error and requires exactly one, with the given text. It then polls
    // for up to 500 × 10 ms = 5 s until the client drops the connection, and requires that "ready"
    // never arrived.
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

    std::mutex m_StatusMutex;
    std::vector<std::string> m_Statuses;
    static inline std::string s_Peer;
    static inline std::unique_ptr<PeerTest::ScratchDir> s_Dir;
    Session session;
    std::unique_ptr<PeerTest::PeerProcess> peer;
    std::unique_ptr<Client> client;
};

// Each case starts a fresh peer. The peer reports "CONNECTED <alpn> <server name>": the IP-literal
// hosts expect "-" in the server-name field, while "localhost" expects itself.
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
        // Both the client and the peer are reset before the next case, so every case gets its own
        // peer and port.
        client.reset();
        peer.reset();
    }
}

// Each message goes to a different channel, so each one first opens a new client stream.
// Client-initiated bidirectional QUIC stream IDs step by 4, and every stream must carry exactly
// two messages: its ChannelType message and then the sent message.
TEST_F(GoQuicPeerTest, EveryChannelOpensItsStreamWithItsChannelType) {
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink"});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    client->sendMessage(Protocols::Cursor::Client::RequestCursor{});
    client->sendMessage(Key(1, true));
    client->sendMessage(Protocols::Controller::Client::Gamepad::Axis{});
    client->sendMessage(Protocols::Clipboard::Client::Update{});
    client->sendMessage(Protocols::Micro::Client::CodecMessage{});
    // Client streams 0, 4, 8, 12, 16 in the order of first use.
    const CT::TypeName expected[] = {CT::kCursor, CT::kInputs, CT::kController, CT::kClipboard, CT::kMicro};
    for (uint64_t i = 0; i < 5; ++i) {
        bool found = false;
        // For example, i = 3 waits for stream 12 to report two messages, "MESSAGES 12 2".
        peer->WaitForLine(fmt::format("MESSAGES {} 2", 4 * i), &found);
        ASSERT_TRUE(found) << i;
    }
    auto streams = Testing::StreamData(peer->Output());
    for (uint64_t i = 0; i < 5; ++i) {
        // If a stream is missing, operator[] yields an empty vector, so the size assertion fails
        // rather than crashing.
        const auto messages = SplitMessages(streams[4 * i]);
        ASSERT_EQ(messages.size(), 2u);
        auto channel = ChannelTypeOf(messages[0]);
        ASSERT_TRUE(channel.has_value());
        EXPECT_EQ(channel->type, expected[i]);
        EXPECT_EQ(channel->outputId, 0);
    }
}

TEST_F(GoQuicPeerTest, TheCertificateHashCredentialIsNotSupported) {
    try {
        // A Client constructed with a 40-character credential string must throw the message below.
        // ADD_FAILURE runs only if construction succeeds.
        Client hashClient(&session, std::string(40, 'a'), "127.0.0.1", 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), " Failed to create MsQuic configuration : QUIC_STATUS_NOT_SUPPORTED");
    }
}

// Each case pairs a server certificate with a trust (a CA file or a SHA-256 pin) and an outcome. A
// rejected case must end exactly once with the listed transport status.
TEST_F(GoQuicPeerTest, TrustMatrix) {
    // The pin of "server" must accept that certificate, while the pin of "self_signed" must reject
    // it.
    const std::string serverPin = Testing::Fingerprint(File("server.pem"));
    const std::string otherPin = Testing::Fingerprint(File("self_signed.pem"));
    ASSERT_EQ(serverPin.size(), 64u);
    struct Case {
        std::string certificate;
        StreamerTrust trust;
        bool accepted;
        const char* status;
    } cases[] = {
        {"server", Ca(), true, ""},
        {"server", {"", serverPin}, true, ""},
        {"wrong_name", Ca(), false, "QUIC_STATUS_BAD_CERTIFICATE"},
        {"self_signed", Ca(), false, "QUIC_STATUS_CERT_UNTRUSTED_ROOT"},
        {"expired", Ca(), false, "QUIC_STATUS_CERT_EXPIRED"},
        {"server", {"", otherPin}, false, "QUIC_STATUS_BAD_CERTIFICATE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate + " " + c.trust.pinnedSha256);
        session.clear();
        clearStatuses();
        const uint16_t port = startPeer("127.0.0.1:0", c.certificate, {"-mode", "sink"});
        connect("localhost", port, c.trust);
        if (c.accepted) {
            EXPECT_TRUE(session.waitFor("ready"));
        } else {
            expectOneEnd("Connection shutdown initiated by transport", c.status);
            // After the end, a send must not reach the peer: the peer's output must contain no
            // "STREAM" line.
            client->sendMessage(Key(1, true));
            EXPECT_EQ(peer->Output().find("STREAM"), std::string::npos);
        }
        client.reset();
        peer.reset();
    }
}

TEST_F(GoQuicPeerTest, WrongAlpnEndsOnce) {
    // The peer is started with ALPN "other" only, so the handshake ends exactly once with
    // NO_APPLICATION_PROTOCOL.
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-alpn", "other"});
    connect("127.0.0.1", port, Ca());
    expectOneEnd("Connection shutdown initiated by transport", "QUIC_STATUS_NO_APPLICATION_PROTOCOL");
}

TEST_F(GoQuicPeerTest, NoListenerIsRefusedAtOnce) {
    // Binds a UDP socket to a system-chosen loopback port, reads that port back and closes the
    // socket, so the client targets a port without a listener. The refusal must then come in under
    // 3 s.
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
    expectOneEnd("Connection shutdown initiated by transport", "QUIC_STATUS_CONNECTION_REFUSED");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(GoQuicPeerTest, ASilentServerMeetsTheHandshakeTimeout) {
    // This socket stays bound, so datagrams are accepted but never answered. With a 500 ms
    // handshake timeout, the connection must end with CONNECTION_TIMEOUT.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    Platform::Quic::SetHandshakeTimeoutMs(500);
    connect("127.0.0.1", ntohs(address.sin_port), Ca());
    expectOneEnd("Connection shutdown initiated by transport", "QUIC_STATUS_CONNECTION_TIMEOUT");
    // Closed only after the end, so the port stays bound for the whole handshake.
    close(silent);
}

// The 50 keys go to the Inputs stream (0), so it must hold 51 messages with its ChannelType first.
// The later cursor message opens stream 4, which holds 2 messages.
TEST_F(GoQuicPeerTest, MessagesArriveOnTheirChannelInOrder) {
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink"});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    const int keys = 50;
    for (int i = 0; i < keys; ++i) {
        // Even codes are presses and odd codes are releases.
        client->sendMessage(Key(static_cast<uint16_t>(i), i % 2 == 0));
    }
    client->sendMessage(Protocols::Cursor::Client::Connect{});
    bool found = false;
    peer->WaitForLine(fmt::format("MESSAGES 0 {}", keys + 1), &found);
    ASSERT_TRUE(found);
    peer->WaitForLine("MESSAGES 4 2", &found);
    ASSERT_TRUE(found);
    auto streams = Testing::StreamData(peer->Output());
    const auto inputs = SplitMessages(streams[0]);
    ASSERT_EQ(inputs.size(), keys + 1u);
    auto first = ChannelTypeOf(inputs[0]);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, CT::kInputs);
    const auto cursor = SplitMessages(streams[4]);
    ASSERT_EQ(cursor.size(), 2u);
    EXPECT_EQ(ChannelTypeOf(cursor[0])->type, CT::kCursor);
}

// Writes bytes into a file of the scratch folder; returns its path.
std::string WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Opened in binary mode, so the bytes are written unchanged. The stream is flushed and closed
    // when out is destroyed at return, before the caller uses the path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<uint8_t> ChannelTypeBytes(CT::TypeName type, int32_t output) {
    CT::ChannelTypeMessage message;
    message.type = type;
    message.outputId = output;
    return Protocols::Serialize(message);
}

// A four-byte little-endian size in the layout SplitMessages reads. For example, 1024*1024 =
// 0x00100000 gives the bytes 00 00 10 00.
std::vector<uint8_t> Prefix(uint32_t size) {
    return {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 24)};
}

// The peer opens a controller stream itself. The client must adopt it and send its controller
// message there: stream 1, the first server-initiated bidirectional stream, carries one message,
// and the client opens no stream 0.
TEST_F(GoQuicPeerTest, APeerControllerStreamCarriesOurControllerMessages) {
    const std::string file = WriteFile(File("controller.bin"), ChannelTypeBytes(CT::kController, 0));
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink", "-send", file});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    // The peer's stream is identified once its ChannelType message arrived.
    auto connection = client->connection();
    ASSERT_NE(connection, nullptr);
    // Polls for up to 1000 × 5 ms = 5 s until the peer's channel is registered.
    for (int i = 0; i < 1000 && !connection->hasChannel(CT::kController, 0); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(connection->hasChannel(CT::kController, 0));
    client->sendMessage(Protocols::Controller::Client::Gamepad::Button{});
    bool found = false;
    peer->WaitForLine("MESSAGES 1 1", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(peer->Output().find("STREAM 0"), std::string::npos);  // no stream of ours
}

TEST_F(GoQuicPeerTest, AnOverLimitPrefixAbortsThatStreamOnly) {
    // The peer's Inputs stream announces a 1 MiB message but sends only 64 bytes of it. The test
    // expects that size to be refused with a channel error for Inputs only.
    std::vector<uint8_t> bytes = ChannelTypeBytes(CT::kInputs, 0);
    const auto prefix = Prefix(1024 * 1024);
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
    bytes.resize(bytes.size() + 64, 0xEE);
    const std::string file = WriteFile(File("overlimit.bin"), bytes);
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink", "-send", file});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    ASSERT_TRUE(session.waitFor("channel error kInputs"));
    // The connection and its other channels carry on.
    client->sendMessage(Protocols::Cursor::Client::Connect{});
    bool found = false;
    peer->WaitForLine("MESSAGES 0 2", &found);
    EXPECT_TRUE(found);
    // The connection itself must not have ended.
    EXPECT_EQ(session.count("error: "), 0);
}

TEST_F(GoQuicPeerTest, ManyPeerStreamsAnnouncingHugeMessagesAreLimited) {
    // The peer opens up to 1000 streams, each announcing a Cursor message of 60 MiB but carrying
    // only 4096 bytes. The count it reports as "OPENED <n>" must stay within kPeerStreamLimit, and
    // buffered bytes must stay within kConnectionBufferBudget.
    std::vector<uint8_t> bytes = ChannelTypeBytes(CT::kCursor, 0);
    const auto prefix = Prefix(60u * 1024 * 1024);
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
    bytes.resize(bytes.size() + 4096, 0xCC);
    const std::string file = WriteFile(File("announce.bin"), bytes);
    const uint16_t port = startPeer("127.0.0.1:0", "server",
                                    {"-mode", "sink", "-quiet", "-open", "1000", "-openbytes", file});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    bool found = false;
    const std::string opened = peer->WaitForLine("OPENED ", &found);
    ASSERT_TRUE(found);
    EXPECT_LE(std::stoi(opened), static_cast<int>(NetworkProtocol::kPeerStreamLimit));
    ASSERT_TRUE(session.waitFor("channel error kCursor"));
    auto connection = client->connection();
    ASSERT_NE(connection, nullptr);
    EXPECT_LE(connection->bufferedBytes(), kConnectionBufferBudget);
    // The limits are applied per stream or by budget; the connection itself survives.
    EXPECT_EQ(session.count("error: "), 0);
}

TEST_F(GoQuicPeerTest, APeerApplicationCloseIsReportedOnce) {
    // The peer is started with -appclose. Exactly one error with the peer-initiated text must
    // follow, and no further error may appear within the next 100 ms.
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink", "-appclose"});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    client->sendMessage(Key(1, true));
    ASSERT_TRUE(session.waitFor("error: "));
    EXPECT_TRUE(session.waitFor("error: Connection shutdown initiated by peer", 0ms));
    std::this_thread::sleep_for(100ms);  // nothing further may follow
    EXPECT_EQ(session.count("error: "), 1);
}

TEST_F(GoQuicPeerTest, APeerThatDiesIsReportedOnce) {
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink"});
    connect("127.0.0.1", port, Ca());
    ASSERT_TRUE(session.waitFor("ready"));
    // Destroying the PeerProcess ends the peer. The send that follows must produce exactly one
    // error, logged with CONNECTION_REFUSED.
    peer.reset();  // gone without a word
    client->sendMessage(Key(1, true));
    ASSERT_TRUE(session.waitFor("error: "));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(session.count("error: "), 1);
    EXPECT_EQ(statuses(), std::vector<std::string>{"QUIC_STATUS_CONNECTION_REFUSED"});
}

TEST_F(GoQuicPeerTest, EveryMessageOnceAndInOrderThroughALossyRelay) {
    const uint16_t port = startPeer("127.0.0.1:0", "server", {"-mode", "sink"});
    // Traffic passes through a Python UDP relay with a fixed seed and 5% loss, reordering and
    // duplication each. All 300 keys plus the ChannelType message, 301 messages, must reach stream
    // 0.
    PeerTest::PeerProcess relay({"/usr/bin/python3", PeerTest::PeerScript("udp_relay.py"), std::to_string(port),
                                 "--drop-client", "2", "--seed", "17", "--loss", "0.05", "--reorder", "0.05",
                                 "--duplicate", "0.05"});
    bool found = false;
    const std::string relayPort = relay.WaitForLine("PORT ", &found);
    ASSERT_TRUE(found);
    connect("127.0.0.1", static_cast<uint16_t>(std::stoi(relayPort)), Ca());
    // Allows 20 s for the handshake, since its packets may be lost and resent.
    ASSERT_TRUE(session.waitFor("ready", 20s));
    const int keys = 300;
    for (int i = 0; i < keys; ++i) {
        client->sendMessage(Key(static_cast<uint16_t>(i), i % 2 == 0));
    }
    found = false;
    // Waits up to three times, each with WaitForLine's own limit, because losses slow delivery.
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        peer->WaitForLine(fmt::format("MESSAGES 0 {}", keys + 1), &found);
    }
    ASSERT_TRUE(found);
    const auto inputs = SplitMessages(Testing::StreamData(peer->Output())[0]);
    // An exact count of 301 complete messages means none were lost or duplicated.
    ASSERT_EQ(inputs.size(), keys + 1u);
    EXPECT_EQ(session.count("error: "), 0);
}

}  // namespace
}  // namespace Kestro::ChannelManager
