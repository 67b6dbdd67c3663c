// The QUIC connection on the fake back end: its events, peer streams and
// destruction.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>

#include "platform/quic/fake_quic.h"
#include "network_protocol/quic/mq_client.h"
#include "network_protocol/quic/mq_connection.h"
#include "quic_test_support.h"

namespace Kestro::NetworkProtocol {
namespace {

using Platform::Quic::FakeQuic;
using Testing::ClientObserver;
using Testing::ConnectionRecorder;
using Testing::LogCapture;
using Testing::StreamRecorder;

class QuicConnectionTest : public testing::Test {
  protected:
    void SetUp() override {
        client = std::make_unique<MQClient>(ClientConfig{"kestro", 120000, 30000, "", ""}, &clientObserver, "c");
        connection = client->createConnection(ServerAddress{"127.0.0.1", 7050}, &recorder, "n");
        handle = fake.lastConnection();
    }
    // Destroys the connection, then the streams the recorder took, then the client, which is the
    // reverse of their creation.
    void TearDown() override {
        connection.reset();
        recorder.taken.clear();
        client.reset();
    }

    FakeQuic fake;
    LogCapture logs;
    ClientObserver clientObserver;
    ConnectionRecorder recorder;
    std::unique_ptr<MQClient> client;
    std::unique_ptr<IConnection> connection;
    HQUIC handle = nullptr;
};

// A failing ConnectionOpen leaves no handle, so zero closes are expected; a failing
// ConnectionStart happens after the open, so the handle must be closed once. Both texts carry the
// new connection's name "m".
TEST_F(QuicConnectionTest, OpenAndStartFailuresThrowWithTheStatusName) {
    struct Case {
        const char* operation;
        const char* text;
        int closes;
    } cases[] = {
        {"ConnectionOpen", "m Failed to create connection : QUIC_STATUS_OUT_OF_MEMORY", 0},
        {"ConnectionStart", "m Failed to start connection : QUIC_STATUS_OUT_OF_MEMORY", 1},
    };
    for (const auto& c : cases) {
        const int closes = fake.count("ConnectionClose");
        fake.failNext(c.operation, QUIC_STATUS_OUT_OF_MEMORY);
        ConnectionRecorder other;
        try {
            client->createConnection(ServerAddress{}, &other, "m");
            ADD_FAILURE() << c.operation;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(fake.count("ConnectionClose") - closes, c.closes) << c.operation;
    }
}

// Each case pairs an event, filled in by a lambda, with the exact log lines it must produce: a
// header line with the connection name, then detail lines indented four spaces. Fields that are
// not set stay zero from value-initialisation and print as 0.
TEST_F(QuicConnectionTest, EventsLogTheirLinesAndReachTheObserver) {
    // The ALPN is passed as bytes plus a length with no terminator, so the log must use the length
    // of 6 to print "kestro".
    static const uint8_t kAlpn[] = {'k', 'e', 's', 't', 'r', 'o'};
    struct Case {
        QUIC_CONNECTION_EVENT event;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases;
    auto add = [&](QUIC_CONNECTION_EVENT_TYPE type, auto fill, std::vector<std::string> lines) {
        QUIC_CONNECTION_EVENT event{};
        event.Type = type;
        fill(event);
        cases.push_back({event, std::move(lines)});
    };
    add(QUIC_CONNECTION_EVENT_CONNECTED,
        [](auto& e) {
            e.CONNECTED.NegotiatedAlpn = kAlpn;
            e.CONNECTED.NegotiatedAlpnLength = 6;
        },
        {"n Connection connected", "    negotiatedAlpn: kestro"});
    add(QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE,
        [](auto& e) {
            e.STREAMS_AVAILABLE.BidirectionalCount = 5;
            e.STREAMS_AVAILABLE.UnidirectionalCount = 2;
        },
        {"n Connection streams available", "    bidirectionalCount: 5", "    unidirectionalCount: 2"});
    add(QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS, [](auto& e) { e.PEER_NEEDS_STREAMS.Bidirectional = true; },
        {"n Connection peer needs streams", "    bidirectional: true"});
    add(QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED, [](auto&) {}, {"n Connection datagram received"});
    // The resumption state is logged only by its size, here "(2 bytes)", never by its content.
    add(QUIC_CONNECTION_EVENT_RESUMED,
        [](auto& e) {
            static const uint8_t kState[] = {0xde, 0xad};
            e.RESUMED.ResumptionState = kState;
            e.RESUMED.ResumptionStateLength = 2;
        },
        {"n Connection resumed", "    resumptionState: (2 bytes)"});
    add(QUIC_CONNECTION_EVENT_NETWORK_STATISTICS,
        [](auto& e) {
            e.NETWORK_STATISTICS.SmoothedRTT = 250;
            e.NETWORK_STATISTICS.Bandwidth = 9;
        },
        {"n Connection network statistics", "    bytesInFlight: 0", "    postedBytes: 0", "    idealBytes: 0",
         "    smoothedRTT: 250", "    congestionWindow: 0", "    bandwidth: 9"});
    add(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT,
        [](auto& e) {
            e.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = QUIC_STATUS_CONNECTION_TIMEOUT;
            e.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = 7;
        },
        {"n Connection shutdown initiated by transport", "    status: QUIC_STATUS_CONNECTION_TIMEOUT",
         "    errorCode: 7"});
    add(QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER, [](auto& e) { e.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = 3; },
        {"n Connection shutdown initiated by peer", "    errorCode: 3"});
    for (auto& c : cases) {
        logs.clear();
        // Every listed event must return success; logs are cleared first, so each case compares
        // only its own lines.
        EXPECT_EQ(fake.deliver(handle, c.event), QUIC_STATUS_SUCCESS);
        std::vector<std::string> texts;
        for (const auto& line : logs.lines()) {
            texts.push_back(line.text);
        }
        EXPECT_EQ(texts, c.lines);
    }
    // Across all cases only CONNECTED and the two shutdown-initiated events reach the observer,
    // once each; no shutdown-complete event was delivered, so complete stays 0.
    EXPECT_EQ(recorder.connected, 1);
    EXPECT_EQ(recorder.byTransport, 1);
    EXPECT_EQ(recorder.byPeer, 1);
    EXPECT_EQ(recorder.complete, 0);
}

// An event type the connection does not handle returns NOT_SUPPORTED and logs its numeric type.
TEST_F(QuicConnectionTest, UnknownEventIsNotSupported) {
    QUIC_CONNECTION_EVENT event{};
    event.Type = static_cast<QUIC_CONNECTION_EVENT_TYPE>(19);
    EXPECT_EQ(fake.deliver(handle, event), QUIC_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(logs.has("n Unknown connection event : 19"));
}

// Shutdown complete reaches the observer at most once; a repeated event is still logged, giving
// two log lines but only one observer call.
TEST_F(QuicConnectionTest, SecondShutdownCompleteOnlyLogs) {
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    fake.deliver(handle, event);
    fake.deliver(handle, event);
    EXPECT_EQ(recorder.complete, 1);
    EXPECT_EQ(logs.count("n Connection shutdown complete"), 2);
}

// AddressToString brackets an IPv6 address only when a port is present and leaves out ":port" when
// the port is 0, so "::1" with 443 gives "[::1]:443". Ports are stored in network order through
// htons, as in a sockaddr.
TEST(QuicAddressTextTest, FormsOfBothFamilies) {
    struct Case {
        int family;
        const char* address;
        uint16_t port;
        const char* text;
    } cases[] = {
        {AF_INET, "192.0.2.1", 443, "192.0.2.1:443"},
        {AF_INET, "10.0.0.1", 0, "10.0.0.1"},
        {AF_INET6, "::1", 443, "[::1]:443"},
        {AF_INET6, "2001:db8::5", 0, "2001:db8::5"},
    };
    for (const auto& c : cases) {
        QUIC_ADDR address{};
        address.Ip.sa_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET) {
            inet_pton(AF_INET, c.address, &address.Ipv4.sin_addr);
            address.Ipv4.sin_port = htons(c.port);
        } else {
            inet_pton(AF_INET6, c.address, &address.Ipv6.sin6_addr);
            address.Ipv6.sin6_port = htons(c.port);
        }
        EXPECT_EQ(AddressToString(address), c.text);
    }
}

// A peer stream reaches the observer with bidirectional false for the unidirectional flag and true
// for no flag; the flags are logged in hex, and a stream the recorder takes stays open.
TEST_F(QuicConnectionTest, PeerStreamsReachTheObserverWithTheirDirection) {
    HQUIC uni = fake.peerStream(handle, QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL);
    EXPECT_EQ(recorder.newStreams, 1);
    EXPECT_FALSE(recorder.lastBidirectional);
    EXPECT_TRUE(logs.has("    flags: 0x1"));
    EXPECT_FALSE(fake.isClosed(uni));
    fake.peerStream(handle, QUIC_STREAM_OPEN_FLAG_NONE);
    EXPECT_TRUE(recorder.lastBidirectional);
}

// When the observer leaves the stream in the unique_ptr, the connection shuts the stream down once
// and closes its handle.
TEST_F(QuicConnectionTest, AStreamNobodyTakesIsAbortedAndClosed) {
    recorder.takeStreams = false;
    HQUIC stream = fake.peerStream(handle, QUIC_STREAM_OPEN_FLAG_NONE);
    EXPECT_EQ(recorder.newStreams, 1);
    EXPECT_TRUE(fake.isClosed(stream));
    EXPECT_EQ(fake.count("StreamShutdown"), 1);
}

// After the fake connects, destroying the connection yields exactly one completion and no
// shutdown-initiated call, the handle is closed, and no timeout is logged.
TEST_F(QuicConnectionTest, DestroyingWaitsForTheCompletionAndReportsItOnce) {
    fake.connect(handle);
    connection.reset();
    EXPECT_EQ(recorder.complete, 1);
    EXPECT_EQ(recorder.byTransport + recorder.byPeer, 0);
    EXPECT_TRUE(fake.isClosed(handle));
    EXPECT_FALSE(logs.contains("Timeout waiting"));
}

// With automatic shutdown off, completion never arrives, so the destructor logs the timeout and
// closes the handle anyway; a later completion event is then refused with INVALID_STATE and never
// reaches the recorder.
TEST_F(QuicConnectionTest, DestroyingWithoutCompletionTimesOutAndCloses) {
    fake.setAutoShutdown(false);
    connection.reset();
    EXPECT_TRUE(logs.has("n Timeout waiting for connection shutdown complete - callbacks may still be active"));
    EXPECT_TRUE(fake.isClosed(handle));
    // No callback after the close.
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    EXPECT_EQ(fake.deliver(handle, event), QUIC_STATUS_INVALID_STATE);
    EXPECT_EQ(recorder.complete, 0);
}

// The observer resets the owning pointer from inside its completion call; the handle must still
// end up closed, and no timeout may be logged.
TEST_F(QuicConnectionTest, ObserverMayDestroyTheConnectionOnCompletion) {
    recorder.onComplete = [this] { connection.reset(); };
    fake.transportShutdown(handle, QUIC_STATUS_CONNECTION_IDLE);
    EXPECT_EQ(connection, nullptr);
    EXPECT_TRUE(fake.isClosed(handle));
    EXPECT_FALSE(logs.contains("Timeout waiting"));
}

TEST_F(QuicConnectionTest, DestructionInsideAnotherCallbackDoesNotWait) {
    // A stream's completion on the worker destroys the connection (which has
    // not completed): the worker must not wait for itself.
    fake.setAutoShutdown(false);
    StreamRecorder streamRecorder;
    auto stream = connection->createStream(StreamOptions{true, 0}, &streamRecorder, "s");
    HQUIC streamHandle = fake.lastStream();
    streamRecorder.onComplete = [this] { connection.reset(); };
    const auto start = std::chrono::steady_clock::now();
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    fake.deliver(streamHandle, event);
    // The 500 ms bound shows that the destructor, running on the worker inside the stream
    // callback, returned without waiting out its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(logs.contains("Timeout waiting"));
    EXPECT_TRUE(fake.isClosed(handle));
    // The stream is destroyed last, after its connection is already gone.
    stream.reset();
}

// An exception from an observer call is caught, logged with its message and returned to the back
// end as INTERNAL_ERROR; the recorder is restored before the throwing object goes out of scope, so
// the connection does not keep a pointer to a destroyed observer during teardown.
TEST_F(QuicConnectionTest, ACallbackExceptionIsLoggedAndReported) {
    class Throwing : public ConnectionRecorder {
        void onConnected() override { throw std::runtime_error("boom"); }
    } throwing;
    connection->setObserver(&throwing);
    EXPECT_EQ(fake.connect(handle), QUIC_STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(logs.has("n Exception in connection callback: boom"));
    connection->setObserver(&recorder);
}

}  // namespace
}  // namespace Kestro::NetworkProtocol
