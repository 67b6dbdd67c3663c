// The five-byte audio header, the frame classes over KTFP and KUFP, and the
// statistics record that travels with a frame.
#include <gtest/gtest.h>

#include "audio_test_support.h"
#include "testing/log_capture.h"

namespace {

using AudioTest::Bytes;

// One row of the header table: the input bytes, the return value expected from parse_frame_header
// (5 on success, -1 on refusal), the fields read back afterwards, the kind text, and a log
// fragment that must appear when it is not empty.
struct HeaderCase {
    std::string name;
    Bytes bytes;
    std::int64_t result;
    std::uint8_t version;
    std::int16_t kind;
    std::uint32_t timestamp;
    const char* kindName;
    std::string log;
};

class AudioHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(AudioHeaderTest, ParsesOrRefuses) {
    const auto& c = GetParam();
    // The frame is built over a null argument, so only header parsing is exercised here.
    AudioTcpFrame frame(nullptr);
    std::int64_t result = 0;
    const std::string log =
        KestroTest::CaptureLog([&] { result = frame.parse_frame_header(c.bytes.data(), c.bytes.size(), true); });
    EXPECT_EQ(result, c.result);
    // The version is checked on refusals too: the parser keeps the low nibble of the first byte
    // even when it then refuses the header, as the short and wrong-version rows show.
    EXPECT_EQ(frame.GetVersion(), c.version);
    // Kind, timestamp and kind name are only defined after a successful parse, so refused rows
    // skip them.
    if (c.result == 5) {
        EXPECT_EQ(frame.GetKind(), c.kind);
        EXPECT_EQ(frame.GetAudioTimestamp(), c.timestamp);
        EXPECT_STREQ(AudioFrameKindToString(frame), c.kindName);
    }
    if (!c.log.empty()) {
        EXPECT_TRUE(KestroTest::Contains(log, c.log)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AudioHeaderTest,
    ::testing::Values(
        HeaderCase{"ExactlyFiveBytes", {0x02, 0, 0, 0, 0}, 5, 2, 0, 0, "Header", ""},
        HeaderCase{"V2Data", {0x12, 1, 0, 0, 0}, 5, 2, 1, 1, "Data", ""},
        HeaderCase{"V2Mute", {0x22, 0x80, 0xBB, 0, 0, 9, 9}, 5, 2, 2, 48000, "Mute", ""},
        HeaderCase{"V1HasNoKind", {0x01, 1, 0, 0, 0}, 5, 1, -1, 1, "Unknown", ""},
        HeaderCase{"V1IgnoresHighNibble", {0xF1, 0, 0, 0, 1}, 5, 1, -1, 0x01000000, "Unknown", ""},
        HeaderCase{"UnknownKindParses", {0x72, 0, 0, 0, 0}, 5, 2, 7, 0, "???", ""},
        HeaderCase{"V2Short", {0x12, 0, 0, 0}, -1, 2, 0, 0, "", "audio: invalid proto V2 header size 4 vs 5"},
        HeaderCase{"V1Short", {0x01, 0, 0, 0}, -1, 1, 0, 0, "", "audio: invalid proto V1 header size 4 vs 5"},
        HeaderCase{"WrongVersion", {0x03, 0, 0, 0, 0}, -1, 3, 0, 0, "", "audio: wrong header format version: 3"},
        HeaderCase{"Empty", {}, -1, 0, 0, 0, "", "audio: wrong header format version: 0"}),
    [](const auto& info) { return info.param.name; });

// The body carries a two-byte payload and timestamp 48000. ToString yields only the audio text,
// while toString prefixes it with the transport frame's own text.
TEST(AudioFrameTest, DescriptionJoinsTransportAndAudioText) {
    auto frame = AudioTest::TcpFrameOf(AudioTest::Body(kAudioFrameData, {1, 2}, 48000));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->ToString(), " version: 2 timestamp: 48000");
    EXPECT_EQ(frame->toString(), frame->TcpFrame::toString() + " version: 2 timestamp: 48000");
    EXPECT_EQ(frame->GetPayloadSize(), 2u);
    EXPECT_TRUE(frame->IsData());
}

TEST(AudioFrameTest, RefusedHeaderDropsTheKtfpBlock) {
    // Three bytes cannot hold the five-byte header, so no frame is produced for the block.
    EXPECT_EQ(AudioTest::TcpFrameOf({0x12, 0, 0}), nullptr);
}

// Without a StatsBuilder no record is attached, so every stats accessor on both the TCP and the
// UDP frame returns null.
TEST(AudioFrameTest, WithoutBuilderEveryStatsAccessorIsNull) {
    auto frame = AudioTest::TcpFrameOf(AudioTest::Body(kAudioFrameData, {}));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetFrameStats(), nullptr);
    EXPECT_EQ(frame->GetAudioStats(), nullptr);
    EXPECT_EQ(frame->GetStats(), nullptr);
    AudioUdpFrame udp(1, 0, 1, nullptr);
    EXPECT_EQ(udp.GetAudioStats(), nullptr);
    EXPECT_EQ(udp.GetTimingStats(), nullptr);
    EXPECT_EQ(udp.Describe(), "audio");
}

// Records built for frames sharing one builder reach the sink only when their frames are
// destroyed, here at the end of the inner scope.
TEST(AudioFrameTest, RecordsAreIndexedAndReachTheSinkWhenTheFrameDies) {
    auto sink = std::make_shared<AudioTest::KeepingSink>();
    auto builder = std::make_shared<AudioTcpFrame::StatsBuilder>(sink);
    {
        auto first = AudioTest::TcpFrameOf(AudioTest::Body(kAudioFrameData, {}), builder);
        auto second = AudioTest::TcpFrameOf(AudioTest::Body(kAudioFrameData, {}), builder);
        ASSERT_NE(second, nullptr);
        second->GetAudioStats()->decode_start = 7;
        // Both frames are still alive at this point, so nothing has been delivered yet.
        EXPECT_EQ(sink->Count(), 0u);
    }
    ASSERT_EQ(sink->Count(), 2u);
    auto* a = dynamic_cast<AudioTcpFrameStats*>(sink->records[0].get());
    auto* b = dynamic_cast<AudioTcpFrameStats*>(sink->records[1].get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->index, b->index);
    // The order in which the two records arrive is not asserted, so the edited field is checked on
    // either record.
    EXPECT_TRUE(a->decode_start == 7 || b->decode_start == 7);
    // The completion time is stamped by the time the record reaches the sink.
    EXPECT_NE(a->completed.time_since_epoch().count(), 0);

    // clone must copy both the index and the measured fields.
    auto copy = b->clone();
    auto* c = dynamic_cast<AudioTcpFrameStats*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->index, b->index);
    EXPECT_EQ(c->decode_start, b->decode_start);
}

TEST(AudioPacketReceiverTest, ReassemblesAudioFramesWithRecords) {
    auto sink = std::make_shared<AudioTest::KeepingSink>();
    auto builder = std::make_shared<AudioUdpFrame::StatsBuilder>(sink);
    AudioPacketReceiver receiver(builder);
    UdpFrameList completed;
    UdpFrameList lost;

    // The body is a header-kind frame with 1500 payload bytes and timestamp 960, cut into two
    // datagrams at byte 1000. The two datagrams differ only in their third argument and their
    // part.
    const Bytes body = AudioTest::Body(kAudioFrameHeader, Bytes(1500, 0x5A), 960);
    const Bytes part0(body.begin(), body.begin() + 1000);
    const Bytes part1(body.begin() + 1000, body.end());
    // With only the first part received, the receiver reports kNothingYet and completes nothing.
    EXPECT_EQ(receiver.OnChunk(AudioTest::Chunk(AudioTest::Datagram(4, 1, 0, 1, 77, part0)), completed, lost),
              UdpPacketReceiver::kNothingYet);
    // The second part completes the frame, which is moved into `completed`; the return value 0 is
    // what this test expects.
    ASSERT_EQ(receiver.OnChunk(AudioTest::Chunk(AudioTest::Datagram(4, 1, 1, 1, 77, part1)), completed, lost), 0);
    ASSERT_EQ(completed.size(), 1u);
    auto* frame = dynamic_cast<AudioUdpFrame*>(completed.front().get());
    ASSERT_NE(frame, nullptr);
    // Reconstruct parses the reassembled bytes. Afterwards the header kind also counts as a key
    // frame, and write copies out exactly the 1500 payload bytes.
    ASSERT_TRUE(frame->Reconstruct(nullptr));
    EXPECT_TRUE(frame->IsHeader());
    EXPECT_TRUE(frame->IsKeyFrame());
    EXPECT_EQ(frame->GetAudioTimestamp(), 960u);
    EXPECT_EQ(frame->GetPayloadSize(), 1500u);
    Bytes payload(1500);
    EXPECT_EQ(frame->write(payload.data(), payload.size()), 1500);
    EXPECT_EQ(payload, Bytes(1500, 0x5A));
    ASSERT_NE(frame->GetStats(), nullptr);
    // Clearing the list destroys the last owner of the frame, which is what delivers its record to
    // the sink.
    completed.clear();
    EXPECT_EQ(sink->Count(), 1u);
}

}  // namespace
