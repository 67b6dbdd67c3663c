/*
 * Tests KTFP framing without sockets. Frame builds wire blocks with Ktfp::AppendHeader, a
 * DataBlockFactory with a 1024-byte buffer feeds them to the Receiver observer, and the tests read
 * back the pings and frames it collected. Receiver fixes its clock at 100 s and gives each frame a
 * TestFrame whose media header length is set per test, so header sizes, timestamps and receive
 * times are exact. Other tests check connect messages, the inclusive body size limit, and stream
 * faults that must fail the factory without allocating.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "network/data_block_factory.h"
#include "protocols/src/ktfp/ktfp_data_block_observer.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "protocols/src/ktfp/tcp_frame.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A media frame whose media header is a fixed number of bytes (or refused).
class TestFrame : public TcpFrame {
  public:
    // The value parse_frame_header reports is the number of body bytes taken as media header, or a
    // negative refusal. With 2, body {0xAA, 0xBB, 1, 2, 3, 4} leaves data {1, 2, 3, 4}.
    explicit TestFrame(std::int64_t mediaHeader) : m_MediaHeader(mediaHeader) {}
    StatsBase* GetFrameStats() override { return nullptr; }
    std::int64_t parse_frame_header(const std::uint8_t*, std::size_t, bool) override { return m_MediaHeader; }
    bool NeedsHeaderContinuation() const override { return false; }

  private:
    std::int64_t m_MediaHeader;
};

class Receiver : public KtfpDataBlockObserver {
  public:
    void OnPingReceived(Clock::time_point sentAt) override { pings.push_back(sentAt); }
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override { frames.push_back(std::move(frame)); }
    std::unique_ptr<TcpFrame> CreateFrame() override { return std::make_unique<TestFrame>(mediaHeader); }
    Clock::time_point SteadyNow() override { return now; }

    Clock::time_point now = Clock::time_point(std::chrono::seconds(100));
    std::int64_t mediaHeader = 2;
    std::vector<Clock::time_point> pings;
    std::vector<std::unique_ptr<TcpFrame>> frames;
};

Bytes Frame(std::uint8_t firstByte, std::uint8_t number, const Bytes& body, std::uint32_t timestamp = 0) {
    Bytes block;
    Ktfp::AppendHeader(
        block, {static_cast<std::uint8_t>(firstByte & 0x0F), static_cast<std::uint8_t>(firstByte >> 4),
                number, static_cast<std::uint32_t>(body.size()), timestamp});
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

using KestroTest::CaptureLog;

TEST(KtfpWireTest, ConnectMessages) {
    struct Case {
        std::uint32_t connectId;
        Bytes payload;
        Bytes expected;
    };
    // An empty payload gives a one-byte message. Otherwise a 16-bit little-endian length follows,
    // so 300 = 0x012C appears as 0x2C, 0x01. 65536 exceeds the 16-bit maximum of 65535, so the
    // result is empty.
    const std::vector<Case> cases = {
        {0x41430001, {0x01, 0x02}, {0x41, 0x01, 0x00, 0x02, 0x00, 0x01, 0x02}},
        {0x41430001, {}, {0x43}},
        {0x41470001, {}, {0x47}},
        {0x41471234, Bytes(300, 0xAB),
         [] {
             Bytes m{0x41, 0x34, 0x12, 0x2C, 0x01};
             m.insert(m.end(), 300, 0xAB);
             return m;
         }()},
        // A payload its 16-bit length cannot describe is refused.
        {0x41430001, Bytes(65536, 1), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ktfp::BuildConnectMessage({c.connectId, 0x70, 1000}, c.payload), c.expected);
    }
}

TEST(KtfpFramingTest, BlocksByKind) {
    Receiver receiver;
    DataBlockFactory factory(&receiver, 1024);
    Bytes stream;
    // The timestamp 5000 must come back as a send time 5 ms before the receiver's fixed clock.
    const Bytes ping = Frame(0x32, 0, {}, 5000);
    const Bytes skipped = Frame(0x02, 0, {1, 2, 3});
    const Bytes unknown = Frame(0x42, 0, {4, 5});
    const Bytes iframe = Frame(0x12, 7, {0xAA, 0xBB, 1, 2, 3, 4}, 123456);
    const Bytes pframe = Frame(0x22, 8, {0xAA, 0xBB, 9});
    for (const auto* part : {&ping, &skipped, &unknown, &iframe, &pframe}) {
        stream.insert(stream.end(), part->begin(), part->end());
    }
    const std::string log = CaptureLog([&] { ASSERT_TRUE(factory.pushData(stream.data(), stream.size())); });
    // The unknown kind is logged; neither it nor the kind-0 block reaches the receiver as a frame.
    EXPECT_NE(log.find("Unknown header type : 4"), std::string::npos) << log;

    ASSERT_EQ(receiver.pings.size(), 1u);
    EXPECT_EQ(receiver.now - receiver.pings[0], std::chrono::milliseconds(5));
    ASSERT_EQ(receiver.frames.size(), 2u);

    const TcpFrame& key = *receiver.frames[0];
    EXPECT_TRUE(key.IsKeyFrame());
    EXPECT_EQ(key.GetFrameNumber(), 7);
    EXPECT_EQ(key.GetCaptureTimestamp(), 123456u);
    // 12 is the 10-byte KTFP header (GetHeaderSize(0x12) below) plus the 2-byte media header.
    // toString's 16 is the whole block: 10 header bytes plus the 6-byte body.
    EXPECT_EQ(key.GetHeaderSize(), 12u);
    EXPECT_EQ(Bytes(key.GetData(), key.GetData() + key.GetDataSize()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(key.GetPayloadSize(), 4u);
    EXPECT_EQ(key.toString(), "#7 @123456 (16)");
    // The receive time is the fixed 100 s clock expressed in microseconds.
    EXPECT_EQ(key.GetReceiveTime(), 100'000'000);
    Bytes out(2);
    // write copies at most the requested number of data bytes and returns 0 for a null buffer.
    EXPECT_EQ(key.write(out.data(), out.size()), 2);
    EXPECT_EQ(out, (Bytes{1, 2}));
    EXPECT_EQ(key.write(nullptr, 10), 0);

    EXPECT_FALSE(receiver.frames[1]->IsKeyFrame());
    EXPECT_EQ(receiver.frames[1]->GetFrameNumber(), 8);
}

TEST(KtfpFramingTest, StreamFaultsFailTheReassembler) {
    struct Case {
        const char* name;
        Bytes stream;
        std::int64_t mediaHeader;
        const char* logged;
    };
    // Both lengths must be refused from the header alone, before any body arrives.
    Bytes huge;
    Ktfp::AppendHeader(huge, {2, 1, 0, 0xFFFFFFF0u, 0});
    Bytes justAbove;
    Ktfp::AppendHeader(justAbove, {2, 1, 0, Ktfp::kMaxBodySize + 1, 0});
    const std::vector<Case> cases = {
        {"version 1 header", Frame(0x11, 0, {1, 2}), 0, nullptr},
        {"body length 0xFFFFFFF0", huge, 0, "above the limit"},
        {"body just above the limit", justAbove, 0, "above the limit"},
        {"media header refused", Frame(0x12, 0, {1, 2}), -1, "failed to parse frame header"},
        {"media header longer than the body", Frame(0x12, 0, {1, 2}), 3, "failed to parse frame header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        receiver.mediaHeader = c.mediaHeader;
        DataBlockFactory factory(&receiver, 1024);
        bool ok = true;
        const std::string log = CaptureLog([&] { ok = factory.pushData(c.stream.data(), c.stream.size()); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(receiver.frames.empty());
        // Nothing was allocated for the announced body.
        EXPECT_EQ(factory.bufferSize(), 1024u);
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

// A body of exactly kMaxBodySize is accepted, while one byte more fails in the previous test; a
// version 1 first byte gives no header size.
TEST(KtfpFramingTest, BodySizeLimitIsInclusive) {
    Receiver receiver;
    Bytes header;
    Ktfp::AppendHeader(header, {2, 1, 0, Ktfp::kMaxBodySize, 0});
    EXPECT_EQ(receiver.GetBodySize(header.data(), header.size()),
              static_cast<std::int64_t>(Ktfp::kMaxBodySize));
    EXPECT_EQ(receiver.GetHeaderSize(0x12), 10);
    EXPECT_EQ(receiver.GetHeaderSize(0x11), -1);
}

TEST(KtfpFramingTest, FrameInsertRefusesWhatTheStreamRefuses) {
    TestFrame frame(0);
    // 11 is the 10 header bytes plus the 1-byte body. insert returns the bytes consumed or -1, and
    // the 3-byte block is shorter than a header.
    EXPECT_EQ(frame.insert(Frame(0x11, 0, {1}).data(), 11), -1);  // version 1
    const Bytes shortBlock = {0x12, 0, 0};
    EXPECT_EQ(frame.insert(shortBlock.data(), shortBlock.size()), -1);
    const Bytes good = Frame(0x12, 3, {1});
    EXPECT_EQ(frame.insert(good.data(), good.size()), 11);
    EXPECT_FALSE(frame.HasNoFrameType());
    EXPECT_TRUE(frame.IsIFrame());
}

}  // namespace
