// The QUIC stream on the fake back end: sending through the slot ring,
// receiving in one or several buffers, its events and destruction.
#include <gtest/gtest.h>

#include "platform/quic/fake_quic.h"
#include "network_protocol/quic/mq_client.h"
#include "network_protocol/quic/mq_stream.h"
#include "quic_test_support.h"

namespace Kestro::NetworkProtocol {
namespace {

using Platform::Quic::FakeQuic;
using Testing::ClientObserver;
using Testing::ConnectionRecorder;
using Testing::LogCapture;
using Testing::StreamRecorder;

class QuicStreamTest : public testing::Test {
  protected:
    // Builds a client and one connection, then has the fake report the connection as established
    // so streams can be created on it.
    void SetUp() override {
        client = std::make_unique<MQClient>(ClientConfig{"kestro", 120000, 30000, "", ""}, &clientObserver, "c");
        connection = client->createConnection(ServerAddress{"127.0.0.1", 7050}, &connectionRecorder, "n");
        connectionHandle = fake.lastConnection();
        fake.connect(connectionHandle);
    }
    // Destroys in reverse order of creation: the test's stream and any peer streams the recorder
    // took go before the connection that made them, and the connection goes before its client.
    void TearDown() override {
        stream.reset();
        connectionRecorder.taken.clear();
        connection.reset();
        client.reset();
    }
    // Opens a stream with priority 0x7FFF and runs the fake's queued events, so the start is
    // already reported when the test goes on.
    void open() {
        stream = connection->createStream(StreamOptions{true, 0x7FFF}, &recorder, "s");
        handle = fake.lastStream();
        fake.drain();
    }

    FakeQuic fake;
    LogCapture logs;
    ClientObserver clientObserver;
    ConnectionRecorder connectionRecorder;
    StreamRecorder recorder;
    std::unique_ptr<MQClient> client;
    std::unique_ptr<IConnection> connection;
    std::unique_ptr<IStream> stream;
    HQUIC connectionHandle = nullptr;
    HQUIC handle = nullptr;
};

TEST_F(QuicStreamTest, StartsWithItsPriorityAndReportsTheStart) {
    open();
    EXPECT_EQ(recorder.started, 1);
    const auto params = fake.params(handle);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].first, QUIC_PARAM_STREAM_PRIORITY);
    // 0x7FFF as two little-endian bytes: the low byte 0xFF first, then 0x7F.
    EXPECT_EQ(params[0].second, (std::vector<uint8_t>{0xFF, 0x7F}));
    EXPECT_TRUE(logs.contains("s Stream started\n  Status: 0\n  ID: 0\n  PeerAccepted: false"));
}

TEST_F(QuicStreamTest, StartReportedEvenWhenItFailed) {
    open();
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
    event.START_COMPLETE.Status = QUIC_STATUS_ABORTED;
    // A second start-complete carrying an abort status still reaches the observer: started goes
    // from 1 to 2.
    fake.deliver(handle, event);
    EXPECT_EQ(recorder.started, 2);
    EXPECT_TRUE(logs.contains(fmt::format("Status: {}", QUIC_STATUS_ABORTED)));
}

TEST_F(QuicStreamTest, OpenAndStartFailuresThrowWithTheStatusName) {
    // closes is how many StreamClose calls the failure must cause: none when the open fails, and
    // one when the open succeeded but the start failed, for the handle already opened.
    struct Case {
        const char* operation;
        const char* text;
        int closes;
    } cases[] = {
        {"StreamOpen", "x Failed to create stream : QUIC_STATUS_STREAM_LIMIT_REACHED", 0},
        {"StreamStart", "x Failed to start stream : QUIC_STATUS_STREAM_LIMIT_REACHED", 1},
    };
    for (const auto& c : cases) {
        // Counted before each case, so only the closes of that case are compared.
        const int closes = fake.count("StreamClose");
        fake.failNext(c.operation, QUIC_STATUS_STREAM_LIMIT_REACHED);
        try {
            connection->createStream(StreamOptions{}, &recorder, "x");
            ADD_FAILURE() << c.operation;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(fake.count("StreamClose") - closes, c.closes);
    }
    // A null observer is refused with invalid_argument.
    EXPECT_THROW(connection->createStream(StreamOptions{}, static_cast<IStream::IObserver*>(nullptr), "x"),
                 std::invalid_argument);
}

TEST_F(QuicStreamTest, TheSendBeyondAllSlotsIsRefusedAtOnce) {
    open();
    std::vector<uint8_t> bytes(8, 1);
    int sent = 0;
    // Fills every send slot with no completion yet, so no callback has run.
    for (size_t i = 0; i < kSendSlots; ++i) {
        stream->sendData(bytes, [&] { ++sent; });
    }
    EXPECT_EQ(sent, 0);
    // The send beyond the slots is refused, and its completion runs at once, inside sendData.
    stream->sendData(bytes, [&] { ++sent; });
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(logs.has("s All send data buffers are in use, dropping message"));
    // One completion frees one slot, whichever it is.
    fake.completeSend(handle, 5);
    EXPECT_EQ(sent, 2);
    stream->sendData(bytes, [&] { ++sent; });
    // kSendSlots + 1 sends reached the fake: one per slot plus the one sent after slot 5 was
    // freed; the refused send never did.
    EXPECT_EQ(fake.sends(handle).size(), kSendSlots + 1);
    // Completing indices 0 through kSendSlots, alternating the third argument, leaves every
    // accepted send completed once: the refused one plus kSendSlots + 1 sends gives 2 +
    // kSendSlots.
    for (size_t i = 0; i <= kSendSlots; ++i) {
        fake.completeSend(handle, i, i % 2 == 0);
    }
    EXPECT_EQ(sent, 2 + static_cast<int>(kSendSlots));
    EXPECT_EQ(static_cast<MQStream*>(stream.get())->sendsInFlight(), 0u);
}

TEST_F(QuicStreamTest, ARefusedSendIsDroppedWithItsCompletion) {
    open();
    // The fake makes the next StreamSend fail, so this send is refused: its completion runs once
    // and nothing stays in flight.
    fake.failNext("StreamSend", QUIC_STATUS_INVALID_STATE);
    std::vector<uint8_t> bytes(4, 2);
    int sent = 0;
    stream->sendData(bytes, [&] { ++sent; });
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(logs.has("s Failed to send data : QUIC_STATUS_INVALID_STATE, dropping message"));
    EXPECT_EQ(static_cast<MQStream*>(stream.get())->sendsInFlight(), 0u);
}

TEST_F(QuicStreamTest, ReceivingInOneOrSeveralBuffers) {
    open();
    // pieces is the number of buffers the payload arrives in, with zero meaning an empty payload;
    // keep makes the recorder hold the data; status is what the receive must return.
    struct Case {
        uint32_t pieces;
        bool keep;
        QUIC_STATUS status;
    } cases[] = {
        {1, false, QUIC_STATUS_SUCCESS},
        {1, true, QUIC_STATUS_PENDING},
        {3, false, QUIC_STATUS_SUCCESS},
        {3, true, QUIC_STATUS_CONTINUE},
        {0, false, QUIC_STATUS_SUCCESS},
    };
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const auto& c : cases) {
        recorder.received.clear();
        recorder.releases.clear();
        recorder.keep = c.keep;
        const std::vector<uint8_t> payload = c.pieces == 0 ? std::vector<uint8_t>{} : bytes;
        EXPECT_EQ(fake.receive(handle, payload, c.pieces), c.status) << c.pieces;
        // However many buffers carry it, the observer sees one contiguous copy of the payload.
        ASSERT_EQ(recorder.received.size(), 1u);
        EXPECT_EQ(recorder.received[0], payload);
        // Baseline taken before the releases run, so only receive-completes caused by them are
        // counted.
        const size_t completes = fake.receiveCompletes(handle).size();
        for (auto& release : recorder.releases) {
            release();
        }
        // Only a single held buffer is completed by its release, with all nine bytes; data held
        // across three buffers, and data not held, add no receive-complete.
        if (c.pieces == 1 && c.keep) {
            ASSERT_EQ(fake.receiveCompletes(handle).size(), completes + 1);
            EXPECT_EQ(fake.receiveCompletes(handle).back(), bytes.size());
        } else {
            EXPECT_EQ(fake.receiveCompletes(handle).size(), completes);
        }
    }
}

TEST_F(QuicStreamTest, BytesBeforeAnObserverAreDropped) {
    // A stream opened by the peer: the connection recorder takes it, but it has no observer yet.
    HQUIC peer = fake.peerStream(connectionHandle, QUIC_STREAM_OPEN_FLAG_NONE);
    // These first bytes have no observer and are dropped, yet the receive still returns success.
    EXPECT_EQ(fake.receive(peer, {1, 2, 3}), QUIC_STATUS_SUCCESS);
    ASSERT_EQ(connectionRecorder.taken.size(), 1u);
    StreamRecorder late;
    connectionRecorder.taken[0]->setObserver(&late);
    connectionRecorder.taken[0]->setName("[Unknown]");
    fake.receive(peer, {4});
    ASSERT_EQ(late.received.size(), 1u);
    EXPECT_EQ(late.received[0], std::vector<uint8_t>{4});
    EXPECT_TRUE(logs.has(" Set observer"));
    // The taken stream points at the local late, so it is destroyed here, before late goes out of
    // scope.
    connectionRecorder.taken.clear();
}

TEST_F(QuicStreamTest, AbortsAreReportedOnce) {
    open();
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
    event.PEER_SEND_ABORTED.ErrorCode = 9;
    // Both abort kinds are logged with their error code, but the observer hears of an abort only
    // once.
    fake.deliver(handle, event);
    event.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
    fake.deliver(handle, event);
    EXPECT_EQ(recorder.aborted, 1);
    EXPECT_TRUE(logs.has("s Stream peer send aborted\n  ErrorCode: 9"));
    EXPECT_TRUE(logs.has("s Stream peer receive aborted\n  ErrorCode: 9"));
}

TEST_F(QuicStreamTest, UnknownEventIsNotSupported) {
    open();
    QUIC_STREAM_EVENT event{};
    // A type the stream does not handle is answered with QUIC_STATUS_NOT_SUPPORTED and logged with
    // its number.
    event.Type = static_cast<QUIC_STREAM_EVENT_TYPE>(11);
    EXPECT_EQ(fake.deliver(handle, event), QUIC_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(logs.has("s Unknown stream event 11"));
}

TEST_F(QuicStreamTest, ShutdownAbortsBothDirectionsAndWarnsOnFailure) {
    open();
    // The first shutdown fails and is logged; the second goes through, and draining delivers
    // exactly one shutdown-complete.
    fake.failNext("StreamShutdown", QUIC_STATUS_INVALID_STATE);
    stream->shutdown();
    EXPECT_TRUE(logs.has("s Failed to shutdown stream : QUIC_STATUS_INVALID_STATE"));
    stream->shutdown();
    fake.drain();
    EXPECT_EQ(recorder.complete, 1);
}

TEST_F(QuicStreamTest, DestroyingWithSendsInFlightNeverCallsTheirCompletions) {
    open();
    std::vector<uint8_t> bytes(4, 3);
    int sent = 0;
    for (int i = 0; i < 3; ++i) {
        stream->sendData(bytes, [&] { ++sent; });
    }
    // Three sends are still in flight at destruction: their completions never run, the
    // shutdown-complete is reported once, the handle is closed and no wait timed out.
    stream.reset();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(recorder.complete, 1);
    EXPECT_TRUE(fake.isClosed(handle));
    EXPECT_FALSE(logs.contains("Timeout waiting"));
}

TEST_F(QuicStreamTest, DestroyingAnotherStreamInsideACallbackDoesNotWait) {
    open();
    // With automatic shutdown off, the other stream does not finish shutting down by itself;
    // destroying it from inside the first stream's shutdown-complete callback must still close its
    // handle without waiting for a timeout.
    fake.setAutoShutdown(false);
    StreamRecorder otherRecorder;
    auto other = connection->createStream(StreamOptions{}, &otherRecorder, "o");
    HQUIC otherHandle = fake.lastStream();
    recorder.onComplete = [&] { other.reset(); };
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    fake.deliver(handle, event);
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(fake.isClosed(otherHandle));
    EXPECT_FALSE(logs.contains("Timeout waiting"));
    // Restored before TearDown destroys the first stream.
    fake.setAutoShutdown(true);
}

}  // namespace
}  // namespace Kestro::NetworkProtocol
