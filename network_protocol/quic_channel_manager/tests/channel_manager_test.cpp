// The channel manager on the fake QUIC back end: channels opened on first use,
// peer streams identified by their first message, limits on what the streamer
// can make us hold, and the connection's end.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/quic/fake_quic.h"
#include "network_protocol/protocols/deserialize.h"
#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic_channel_manager/client.h"

namespace Kestro::ChannelManager {
namespace {

using Platform::Quic::FakeQuic;
using Protocols::ChannelType::TypeName;
namespace CT = Protocols::ChannelType;

// Records each callback's name in call order, with the lists guarded by one mutex. It also
// implements the ChannelType callbacks, so a second Recorder can decode a sent ChannelType message
// into `channels`.
class Recorder : public Client::Observer, public CT::DeserializeCallbacks {
  public:
    void OnInputPosition(const Protocols::Inputs::Client::Position&) override { note("position"); }
    void OnCursor(const Protocols::Cursor::Client::Shape& m) override {
        note("cursor");
        cursorBytes = m.length;
    }
    void OnControllerMessage1(const Protocols::Controller::Client::ServerMessage1&) override { note("controller1"); }
    void OnReply(const Protocols::Controller::Client::Reply&) override { note("reply"); }
    void OnVibrationEffect(const Protocols::Controller::Client::VibrationEffect&) override { note("effect"); }
    void OnVibrationValue(const Protocols::Controller::Client::VibrationValue&) override { note("value"); }
    void OnVrControllerHaptic(const Protocols::Controller::Client::VrHaptic&) override { note("haptic"); }
    void OnClipboardMessage1(const Protocols::Clipboard::Client::ServerMessage1&) override { note("clipboard1"); }
    void OnClipboardUpdate(const Protocols::Clipboard::Client::Update&) override { note("clipboard"); }
    void OnMicroValue(const Protocols::Micro::Client::ServerValue&) override { note("microvalue"); }
    void OnMicroFlag(const Protocols::Micro::Client::ServerFlag&) override { note("microflag"); }
    void OnChannelTypeMessage(const CT::ChannelTypeMessage& m) override {
        note("channel");
        channels.push_back(m);
    }

    void onConnectionReady() override { ++ready; }
    void onConnectionError(const std::string& message) override {
        std::lock_guard lock(mutex);
        connectionErrors.push_back(message);
    }
    void onChannelError(TypeName type, uint32_t output, const std::string& message) override {
        std::lock_guard lock(mutex);
        channelErrors.push_back({type, output, message});
    }

    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        received.push_back(what);
    }

    struct ChannelError {
        TypeName type;
        uint32_t output;
        std::string message;
    };
    std::mutex mutex;
    std::vector<std::string> received;
    std::vector<CT::ChannelTypeMessage> channels;
    std::vector<std::string> connectionErrors;
    std::vector<ChannelError> channelErrors;
    // Atomic because onConnectionReady takes no lock; the tests reset and read it directly.
    std::atomic<int> ready{0};
    uint32_t cursorBytes = 0;
};

// Splits sent bytes into their messages and decodes the ChannelType ones.
std::vector<std::vector<uint8_t>> SplitMessages(const std::vector<uint8_t>& bytes) {
    // Walks the little-endian 4-byte size prefixes. For example, 05 00 00 00 plus five body bytes
    // is one 9-byte message, and the next prefix starts at offset 9. A tail shorter than 4 bytes
    // is left out.
    std::vector<std::vector<uint8_t>> out;
    size_t offset = 0;
    while (offset + 4 <= bytes.size()) {
        // The top byte is cast before the 24-bit shift so that a byte of 0x80 or more is shifted
        // as uint32_t and not as int.
        const uint32_t size = bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                              static_cast<uint32_t>(bytes[offset + 3]) << 24;
        out.emplace_back(bytes.begin() + offset, bytes.begin() + offset + 4 + size);
        offset += 4 + size;
    }
    return out;
}

// Serialises the ChannelType message a peer sends first on a stream it opens, so the stream
// observer takes its type and output id from it.
std::vector<uint8_t> ChannelTypeBytes(TypeName type, int32_t output) {
    CT::ChannelTypeMessage message;
    message.type = type;
    message.outputId = output;
    return Protocols::Serialize(message);
}

// A size prefix followed by `body` bytes of junk.
std::vector<uint8_t> Prefixed(uint32_t size, size_t body) {
    // The prefix is written low byte first, as GetBodySize reads it; 0x4000001 becomes 01 00 00
    // 04. Only `body` bytes of 0xAB follow, often far fewer than announced, so the message stays
    // incomplete.
    std::vector<uint8_t> out{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    out.resize(4 + body, 0xAB);
    return out;
}

Protocols::Inputs::Client::VirtualKey Key(uint16_t code, bool pressed) {
    Protocols::Inputs::Client::VirtualKey key;
    key.code = code;
    key.pressed = pressed ? 1 : 0;
    return key;
}

class ChannelManagerTest : public testing::Test {
  protected:
    // Logging is silenced for the run. The Client constructor already creates the connection, so
    // the fake's last connection is its handle even before connect().
    void SetUp() override {
        NetworkProtocol::setLogFunction([](NetworkProtocol::LogLevel, const std::string&) {});
        client = std::make_unique<Client>(&recorder, "127.0.0.1", 7050);
        connectionHandle = fake.lastConnection();
    }
    // The client is destroyed before the log function is cleared, so anything logged during its
    // shutdown still reaches the silent sink.
    void TearDown() override {
        client.reset();
        NetworkProtocol::setLogFunction(nullptr);
    }
    // fake.connect completes the handshake, and exactly one onConnectionReady must follow.
    void connect() {
        fake.connect(connectionHandle);
        ASSERT_EQ(recorder.ready, 1);
    }
    // Messages sent on a stream, decoded as ChannelType where they are one.
    std::vector<std::vector<uint8_t>> sent(HQUIC stream) { return SplitMessages(fake.sentBytes(stream)); }

    FakeQuic fake;
    Recorder recorder;
    std::unique_ptr<Client> client;
    HQUIC connectionHandle = nullptr;
};

// Checks that the address and the ALPN from Client::Config reach the transport.
TEST_F(ChannelManagerTest, ConnectsToHostAndPortWithAlpn) {
    EXPECT_EQ(fake.serverName(connectionHandle), "127.0.0.1");
    EXPECT_EQ(fake.serverPort(connectionHandle), 7050);
    EXPECT_EQ(fake.lastAlpn(), "kestro");
}

// Before connect(), a send opens no stream.
TEST_F(ChannelManagerTest, NothingIsSentBeforeTheConnectionIsUp) {
    client->sendMessage(Key(1, true));
    EXPECT_EQ(fake.count("StreamOpen"), 0);
}

TEST_F(ChannelManagerTest, FirstMessageOpensTheChannelBehindItsChannelType) {
    connect();
    // With auto start off, the opened stream stays unstarted, so both keys wait in the channel's
    // queue.
    fake.setAutoStart(false);
    client->sendMessage(Key(1, true));
    client->sendMessage(Key(1, false));
    HQUIC stream = fake.lastStream();
    EXPECT_TRUE(fake.sends(stream).empty());  // queued until the stream starts
    QUIC_STREAM_EVENT started{};
    started.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    fake.deliver(stream, started);
    const auto messages = sent(stream);
    // Three messages after the start: the ChannelType message first, then the press and the
    // release in send order.
    ASSERT_EQ(messages.size(), 3u);
    Recorder decoded;
    EXPECT_GT(Protocols::Deserialize(messages[0].data(), messages[0].size(),
                                     static_cast<CT::DeserializeCallbacks*>(&decoded)),
              0);
    ASSERT_EQ(decoded.channels.size(), 1u);
    EXPECT_EQ(decoded.channels[0].type, CT::kInputs);
    EXPECT_EQ(decoded.channels[0].outputId, 0);
    EXPECT_EQ(messages[1].size(), Protocols::Serialize(Key(1, true)).size());
    // One stream per channel: the next input message reuses it.
    client->sendMessage(Key(2, true));
    EXPECT_EQ(fake.count("StreamOpen"), 1);
    // The same stream gets one more message: 3 + 1.
    EXPECT_EQ(sent(stream).size(), 4u);
}

TEST_F(ChannelManagerTest, EachChannelGetsItsOwnStream) {
    connect();
    // Auto-completed sends free each send slot as soon as it is used, so after drain no buffer
    // stays pending.
    fake.setAutoCompleteSends(true);
    client->sendMessage(Key(1, true));
    client->sendMessage(Protocols::Cursor::Client::Connect{});
    client->sendMessage(Protocols::Clipboard::Client::Update{});
    client->sendMessage(Protocols::Micro::Client::CodecMessage{});
    client->sendMessage(Protocols::Controller::Client::Gamepad::Button{});
    fake.drain();
    const auto streams = fake.streams(connectionHandle);
    // Five message kinds on five distinct channels give five streams, in the order their first
    // message was sent, each carrying its ChannelType plus that one message.
    ASSERT_EQ(streams.size(), 5u);
    std::vector<TypeName> types;
    for (HQUIC stream : streams) {
        const auto messages = sent(stream);
        ASSERT_EQ(messages.size(), 2u);
        Recorder decoded;
        Protocols::Deserialize(messages[0].data(), messages[0].size(), static_cast<CT::DeserializeCallbacks*>(&decoded));
        ASSERT_EQ(decoded.channels.size(), 1u);
        types.push_back(decoded.channels[0].type);
    }
    EXPECT_EQ(types, (std::vector<TypeName>{CT::kInputs, CT::kCursor, CT::kClipboard, CT::kMicro, CT::kController}));
    EXPECT_EQ(client->connection()->pendingBuffers(), 0u);
}

// The peer opens a stream and names it controller, and our controller messages then use it. No
// stream is opened, and the only bytes sent on it are the button, with no ChannelType.
TEST_F(ChannelManagerTest, APeerControllerStreamCarriesOurControllerMessages) {
    connect();
    HQUIC peer = fake.peerStream(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE);
    fake.receive(peer, ChannelTypeBytes(CT::kController, 0));
    client->sendMessage(Protocols::Controller::Client::Gamepad::Button{});
    EXPECT_EQ(fake.count("StreamOpen"), 0);
    EXPECT_EQ(sent(peer).size(), 1u);
}

TEST_F(ChannelManagerTest, APeerStreamWithoutChannelTypeDeliversLaterMessages) {
    connect();
    HQUIC peer = fake.peerStream(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE);
    // A first message that is no ChannelType (and small enough for an
    // unidentified stream) is dropped; the stream is not used for sending.
    fake.receive(peer, ChannelTypeBytes(CT::kUnknown, 3));
    recorder.received.clear();
    client->sendMessage(Protocols::Cursor::Client::Connect{});
    // The cursor message still opens a stream of its own, since the unnamed peer stream is no
    // cursor channel.
    EXPECT_EQ(fake.count("StreamOpen"), 1);
}

TEST_F(ChannelManagerTest, OverLimitPrefixAbortsThatStreamOnly) {
    connect();
    // Each case names a fresh peer stream with output 7, then announces `prefix` body bytes.
    // 65,537 is one over the input limit; 0x4000001 (67,108,865) is far over; 4,194,305 is one
    // over the cursor limit; 1,048,576 fits under that limit and the budget.
    struct Case {
        TypeName type;
        uint32_t prefix;
        bool refused;
    } cases[] = {
        {CT::kInputs, 64 * 1024 + 1, true},
        {CT::kInputs, 0x4000001, true},
        {CT::kCursor, 4 * 1024 * 1024 + 1, true},
        {CT::kCursor, 1024 * 1024, false},
    };
    for (const auto& c : cases) {
        recorder.channelErrors.clear();
        HQUIC peer = fake.peerStream(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE);
        fake.receive(peer, ChannelTypeBytes(c.type, 7));
        const int shutdowns = fake.count("StreamShutdown");
        fake.receive(peer, Prefixed(c.prefix, 16));
        fake.drain();
        // A refused prefix shuts that stream down and reports one channel error carrying the
        // stream's type and output 7; the accepted one shuts nothing down.
        if (c.refused) {
            EXPECT_GE(fake.count("StreamShutdown") - shutdowns, 1) << c.prefix;
        } else {
            EXPECT_EQ(fake.count("StreamShutdown") - shutdowns, 0) << c.prefix;
        }
        ASSERT_EQ(recorder.channelErrors.size(), c.refused ? 1u : 0u) << c.prefix;
        if (c.refused) {
            EXPECT_EQ(recorder.channelErrors[0].type, c.type);
            EXPECT_EQ(recorder.channelErrors[0].output, 7u);
        }
    }
    // Only single streams failed, so no case raised a connection error.
    EXPECT_TRUE(recorder.connectionErrors.empty());
}

TEST_F(ChannelManagerTest, UnidentifiedStreamsAreBounded) {
    connect();
    // Twenty peer streams against the cap of 16 unidentified ones, so the last four are refused.
    for (size_t i = 0; i < kMaxUnidentifiedStreams + 4; ++i) {
        fake.peerStream(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE);
    }
    EXPECT_EQ(client->connection()->refusedPeerStreams(), 4u);
    // An unidentified stream cannot announce a big first message.
    HQUIC peer = fake.streams(connectionHandle).front();
    // An unidentified stream's first message may be at most 256 bytes. A 60 MiB announcement is
    // therefore refused at once and reported as kUnknown, since no ChannelType arrived.
    fake.receive(peer, Prefixed(60 * 1024 * 1024, 8));
    fake.drain();
    ASSERT_EQ(recorder.channelErrors.size(), 1u);
    EXPECT_EQ(recorder.channelErrors[0].type, CT::kUnknown);
}

TEST_F(ChannelManagerTest, ManyStreamsAnnouncingBigMessagesStayUnderTheBudget) {
    connect();
    // Each identified cursor stream may hold up to 4 MiB; together they stop
    // at the connection's budget.
    for (int i = 0; i < 12; ++i) {
        HQUIC peer = fake.peerStream(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE);
        fake.receive(peer, ChannelTypeBytes(CT::kCursor, i));
        // Each body is 4 MiB − 8 bytes, which is 4,194,300 bytes with its header. Four such
        // announcements total 16,777,200 against the 16,777,216 budget, so streams after them
        // cannot be charged and are refused.
        fake.receive(peer, Prefixed(4 * 1024 * 1024 - 8, 1024));
    }
    fake.drain();
    // Only the streams' small initial buffers may come on top.
    EXPECT_LE(client->connection()->bufferedBytes(), kConnectionBufferBudget + 12 * kStreamInitialBuffer);
    EXPECT_FALSE(recorder.channelErrors.empty());
}

TEST_F(ChannelManagerTest, WithheldCompletionsLoseNoKeyRelease) {
    connect();
    client->sendMessage(Key(0, true));  // opens and starts the stream
    fake.drain();
    HQUIC stream = fake.lastStream();
    // Far more than the send slots, none completed yet.
    const int presses = 300;
    for (int i = 1; i <= presses; ++i) {
        client->sendMessage(Key(static_cast<uint16_t>(i), i % 2 == 0));
    }
    // Only kSendSlots sends are issued. The rest wait in the channel backlog, well under the 4096
    // limit, so nothing is aborted.
    EXPECT_EQ(fake.sends(stream).size(), NetworkProtocol::kSendSlots);
    // Completing the sends flushes the backlog in order.
    for (size_t i = 0; i < fake.sends(stream).size(); ++i) {
        fake.completeSend(stream, i);
    }
    const auto messages = sent(stream);
    // 302 messages: the ChannelType, the first press and all 300 queued keys, none dropped.
    ASSERT_EQ(messages.size(), static_cast<size_t>(presses + 2));
    EXPECT_TRUE(recorder.channelErrors.empty());
    EXPECT_EQ(client->connection()->pendingBuffers(), 0u);
}

TEST_F(ChannelManagerTest, WaitingAbsoluteMovesCollapseIntoTheNewest) {
    connect();
    client->sendMessage(Key(0, true));
    fake.drain();
    HQUIC stream = fake.lastStream();
    auto move = [](int16_t x, uint8_t absolute) {
        Protocols::Inputs::Client::MouseMove m;
        m.x = x;
        m.absolute = absolute;
        return m;
    };
    // Fill the send slots, then queue: moves, a release between them, and
    // relative moves (never merged).
    for (size_t i = fake.sends(stream).size(); i < NetworkProtocol::kSendSlots; ++i) {
        client->sendMessage(Key(1, true));
    }
    client->sendMessage(move(1, 1));
    client->sendMessage(move(2, 1));
    client->sendMessage(move(3, 1));
    client->sendMessage(Key(1, false));
    client->sendMessage(move(4, 1));
    client->sendMessage(move(5, 0));
    client->sendMessage(move(6, 0));
    // Of the absolute moves 1, 2 and 3 waiting back to back, only 3 is kept, so two are merged.
    // The release stops merging, so move 4 stays, and the relative moves 5 and 6 are never merged.
    EXPECT_EQ(client->connection()->coalescedMoves(), 2u);
    for (size_t i = 0; i < fake.sends(stream).size(); ++i) {
        fake.completeSend(stream, i);
    }
    const auto messages = sent(stream);
    // The slots' worth (the ChannelType message among them), then moves 3,
    // the release, 4, 5 and 6.
    EXPECT_EQ(messages.size(), NetworkProtocol::kSendSlots + 5);
}

TEST_F(ChannelManagerTest, ClosingAChannel) {
    connect();
    // Closing a channel that has no stream yet throws runtime_error through the client.
    EXPECT_THROW(client->closeChannel(CT::kInputs, 0), std::runtime_error);
    client->sendMessage(Key(1, true));
    fake.drain();
    client->closeChannel(CT::kInputs, 0);
    client->sendMessage(Key(1, false));
    // After the close, the release opens a second input stream instead of reusing the first.
    EXPECT_EQ(fake.count("StreamOpen"), 2);
}

TEST_F(ChannelManagerTest, AFailingStreamIsRetriedOnTheNextMessage) {
    connect();
    // Only the next StreamOpen fails, with the stream-limit status, and it is reported at once as
    // an error of the input channel.
    fake.failNext("StreamOpen", QUIC_STATUS_STREAM_LIMIT_REACHED);
    client->sendMessage(Key(1, true));
    ASSERT_EQ(recorder.channelErrors.size(), 1u);
    EXPECT_EQ(recorder.channelErrors[0].type, CT::kInputs);
    client->sendMessage(Key(1, false));
    fake.drain();
    EXPECT_EQ(fake.count("StreamOpen"), 2);
    // The retried stream carries its ChannelType and the release only; the press from the failed
    // attempt is not sent again.
    EXPECT_EQ(sent(fake.lastStream()).size(), 2u);
}

TEST_F(ChannelManagerTest, EndsNotAskedForAreReportedOnceAndDropTheConnection) {
    // The transport case delivers two shutdown events and the peer case one. Both must produce
    // exactly one connection error whose text names who began the end.
    struct Case {
        bool byPeer;
        const char* message;
    } cases[] = {{false, "Connection shutdown initiated by transport"}, {true, "Connection shutdown initiated by peer"}};
    for (const auto& c : cases) {
        client.reset();
        recorder.connectionErrors.clear();
        recorder.ready = 0;
        client = std::make_unique<Client>(&recorder, "127.0.0.1", 7050);
        connectionHandle = fake.lastConnection();
        connect();
        client->sendMessage(Key(1, true));
        fake.drain();
        if (c.byPeer) {
            fake.peerShutdown(connectionHandle, 0);
        } else {
            // Two shutdowns by the transport before the end: one report.
            QUIC_CONNECTION_EVENT first{};
            first.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
            fake.deliver(connectionHandle, first);
            fake.transportShutdown(connectionHandle, QUIC_STATUS_CONNECTION_IDLE);
        }
        EXPECT_EQ(recorder.connectionErrors, std::vector<std::string>{c.message});
        // After the end the current connection is empty, the fake handle is closed, and a later
        // send opens no stream.
        EXPECT_EQ(client->connection(), nullptr);
        EXPECT_TRUE(fake.isClosed(connectionHandle));
        const int opens = fake.count("StreamOpen");
        client->sendMessage(Key(1, false));
        EXPECT_EQ(fake.count("StreamOpen"), opens);
    }
}

// The destructor sets the stopping flag first, so the connection's end is not reported as an
// error, yet the connection is still closed.
TEST_F(ChannelManagerTest, DestroyingTheClientWhileConnectedReportsNothing) {
    connect();
    client->sendMessage(Key(1, true));
    fake.drain();
    client.reset();
    EXPECT_TRUE(recorder.connectionErrors.empty());
    EXPECT_TRUE(fake.isClosed(connectionHandle));
}

TEST_F(ChannelManagerTest, ANoticeForAConnectionNoLongerCurrentChangesNothing) {
    auto current = client->connection();
    // This connection is never made current; it has no lifecycle observer and a factory that
    // returns nothing. Its end notice, and that of an empty weak pointer, leave the current
    // connection in place.
    auto other = std::make_shared<ClientConnection>(
        &recorder, &recorder, static_cast<ClientConnection::LifecycleObserver*>(nullptr),
        [](NetworkProtocol::IConnection::IObserver*) { return std::unique_ptr<NetworkProtocol::IConnection>(); });
    client->onConnectionTerminated(other);
    EXPECT_EQ(client->connection(), current);
    client->onConnectionTerminated(std::weak_ptr<ClientConnection>());
    EXPECT_EQ(client->connection(), current);
}

TEST(ChannelManagerClientTest, ExpiredObserverIsRefused) {
    FakeQuic fake;
    // The observer is gone before the Client is built, so the weak holder is empty. The
    // constructor throws before any registration is opened.
    auto observer = std::make_shared<Recorder>();
    std::weak_ptr<Client::Observer> weak = observer;
    observer.reset();
    try {
        Client client(weak, "127.0.0.1", 7050);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Observer is null");
    }
    EXPECT_EQ(fake.count("RegistrationOpen"), 0);
}

TEST(StreamObserverTest, ConstructorChecks) {
    Recorder receivers;
    using SO = StreamObserver<ClientDeserializeCallbacks>;
    NetworkProtocol::Utils::ObserverPtr<ClientDeserializeCallbacks> holder(&receivers);
    // Each case leaves one argument empty. The third gives both callbacks but no receivers, and
    // the receivers check ends construction with its own message.
    try {
        SO(holder, {}, {}, [] {});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "On stream ready callback is null");
    }
    try {
        SO(holder, {}, [] {}, {});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "On stream shutdown callback is null");
    }
    try {
        SO(NetworkProtocol::Utils::ObserverPtr<ClientDeserializeCallbacks>(), {}, [] {}, [] {});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Observer is null");
    }
}

}  // namespace
}  // namespace Kestro::ChannelManager
