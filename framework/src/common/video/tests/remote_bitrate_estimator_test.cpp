// The retransmission requests and counters of the UDP video transport, fed
// datagrams directly, with the requests captured and the clock injected.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "protocols/tests/kufp_test_support.h"
#include "video/src/remote_bitrate_estimator_io_channel.h"
#include "video/src/video_tcp_channel.h"

namespace {

using KufpTest::ChunkSpec;

class RecordingEstimator : public RemoteBitrateEstimatorIOChannel {
  public:
    RecordingEstimator()
        : RemoteBitrateEstimatorIOChannel("Video", "127.0.0.1", 9, {AF_INET}, kVideoConnectConfig, {}, nullptr,
                                          nullptr),
          m_Receiver(5) {
        SetEstimatorClock([this] { return nowUs; });
    }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        sent.emplace_back(data, data + length);
        return true;
    }
    void onChannelStateChanged(State, State) override {}
    void OnReceiveError(std::int32_t) override {}

    void Chunk(std::uint8_t id, std::int16_t type, std::uint16_t number, std::uint16_t max) {
        const auto bytes = KufpTest::Datagram(ChunkSpec{2, type, id, number, max, 1000u * id, false}, {1, 2, 3});
        auto* buffer = new std::uint8_t[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), buffer);
        OnDataReceived(buffer, bytes.size());
    }
    // The "rG" packets: frame id and chunk numbers (empty: whole frame).
    std::vector<std::pair<int, std::vector<int>>> Requests() const {
        std::vector<std::pair<int, std::vector<int>>> out;
        for (const auto& packet : sent) {
            if (packet.size() >= 6 && packet[0] == 0x72 && packet[1] == 0x47) {
                std::vector<int> numbers;
                const int n = packet[4] | (packet[5] << 8);
                for (int i = 0; i < n; ++i) {
                    numbers.push_back(packet[6 + 2 * i] | (packet[7 + 2 * i] << 8));
                }
                out.emplace_back(packet[3], numbers);
            }
        }
        return out;
    }
    std::array<std::uint64_t, 11> Block() {
        std::array<std::uint64_t, 11> block{};
        GetEstimatorMetrics(block);
        return block;
    }

    std::vector<std::vector<std::uint8_t>> sent;
    std::int64_t nowUs = 1'000'000'000;

  protected:
    UdpPacketReceiver& GetPacketReceiver() override { return m_Receiver; }
    void OnErrorReconstructingFrame(int, UdpFrameList&) override {}
    void OnFrameReceived(UdpFrameList&, UdpFrameList&) override {}

  private:
    KufpTest::TestReceiver m_Receiver;
};

enum Block { Received, Unique, Required, Resent, Full, Partial, UniqueResend, Variance, Total, Missing, Expected };

TEST(RemoteBitrateEstimatorTest, NothingTrackedBeforeTheFirstIFrame) {
    RecordingEstimator estimator;
    estimator.Chunk(1, 2, 0, 1);
    const auto block = estimator.Block();
    EXPECT_EQ(block[Received], 1u);
    EXPECT_GT(block[Total], 0u);
    EXPECT_EQ(block[Required], 0u);
    EXPECT_TRUE(estimator.Requests().empty());
}

// Chunk 4 of frame 5 lost: the first later chunk asks for it; the next ones
// within a round trip do not ask again; after a round trip it is asked again.
TEST(RemoteBitrateEstimatorTest, GapAskedOncePerRoundTrip) {
    RecordingEstimator estimator;
    for (std::uint16_t number = 0; number <= 8; ++number) {
        if (number != 4) {
            estimator.Chunk(5, 1, number, 9);
        }
    }
    ASSERT_EQ(estimator.Requests().size(), 1u);
    EXPECT_EQ(estimator.Requests()[0], (std::pair<int, std::vector<int>>{5, {4}}));
    estimator.nowUs += RemoteBitrateEstimatorIOChannel::kDefaultRoundTripUs;
    estimator.Chunk(5, 1, 9, 9);  // the last chunk: the final request counts
    ASSERT_EQ(estimator.Requests().size(), 2u);
    EXPECT_EQ(estimator.Requests()[1], (std::pair<int, std::vector<int>>{5, {4}}));
    auto block = estimator.Block();
    EXPECT_EQ(block[Expected], 10u);
    EXPECT_EQ(block[Missing], 1u);
    estimator.Chunk(5, 1, 4, 9);
    block = estimator.Block();
    EXPECT_EQ(block[Partial], 1u);
    EXPECT_EQ(block[UniqueResend], 1u);
    EXPECT_EQ(block[Resent], 1u);
    // A duplicate only counts as received.
    const auto before = block[Unique];
    estimator.Chunk(5, 1, 4, 9);
    EXPECT_EQ(estimator.Block()[Unique], before);
    EXPECT_EQ(estimator.Block()[Received], 11u);
}

TEST(RemoteBitrateEstimatorTest, ManyMissingChunksSplitIntoPackets) {
    RecordingEstimator estimator;
    estimator.Chunk(7, 1, 0, 801);
    estimator.Chunk(7, 1, 801, 801);
    const auto requests = estimator.Requests();
    ASSERT_GE(requests.size(), 2u);
    const auto& first = requests[requests.size() - 2];
    const auto& second = requests.back();
    EXPECT_EQ(first.second.size(), 733u);
    EXPECT_EQ(second.second.size(), 67u);
    EXPECT_EQ(first.second.front(), 1);
    EXPECT_EQ(second.second.back(), 800);
}

// A frame that never arrives is asked for whole; again only after a round
// trip, and then it counts as a repeated full request.
TEST(RemoteBitrateEstimatorTest, MissingFrameAskedWhole) {
    RecordingEstimator estimator;
    estimator.Chunk(250, 1, 0, 0);
    estimator.Chunk(252, 2, 0, 0);  // 251 never comes; 252 wraps nothing yet
    auto requests = estimator.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), (std::pair<int, std::vector<int>>{251, {}}));
    const std::size_t count = requests.size();
    estimator.Chunk(253, 2, 0, 0);
    EXPECT_EQ(estimator.Requests().size(), count) << "within a round trip";
    estimator.nowUs += RemoteBitrateEstimatorIOChannel::kDefaultRoundTripUs;
    estimator.Chunk(3, 2, 0, 0);  // 9 ahead of 250 across the wrap
    EXPECT_GT(estimator.Requests().size(), count);
    EXPECT_EQ(estimator.Block()[Full], 1u);
}

TEST(RemoteBitrateEstimatorTest, RequestsPerSecondAreCapped) {
    RecordingEstimator estimator;
    estimator.Chunk(0, 1, 0, 0);
    std::uint8_t id = 1;
    for (int i = 0; i < 2000; ++i) {
        // Every frame misses its middle chunk: every last chunk asks.
        estimator.Chunk(id, 2, 0, 2);
        estimator.Chunk(id, 2, 2, 2);
        ++id;
        estimator.nowUs += 100;  // 2000 frames in 0.2 s
    }
    EXPECT_LE(estimator.Requests().size(), RemoteBitrateEstimatorIOChannel::kMaxRequestsPerSecond);
    EXPECT_GT(estimator.GetSuppressedRequests(), 0u);
}

}  // namespace
