#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "core/engine_thread_check.h"
#include "crypto/crypto_factory.h"
#include "kufp_test_channel.h"
#include "utils/defines.h"

namespace {

using KufpTest::ChunkSpec;
using KufpTest::Datagram;
using KufpTest::Feed;
using KufpTest::TestKufpChannel;

TEST(KufpConnectMessageTest, LayoutAndLimit) {
    const ConnectConfig video{0x41430001, 0x70, 1000};
    struct Case {
        std::size_t payloadSize;
        std::vector<std::uint8_t> prefix;
        std::size_t total;
    };
    const Case cases[] = {
        {0, {0x43}, 1},
        {3, {0x41, 0x01, 0x00, 0x03, 0x00, 0, 1, 2}, 8},
        {515, {0x41, 0x01, 0x00, 0x03, 0x02}, 520},
        {516, {}, 0},  // does not fit: refused
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> payload(c.payloadSize);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(i);
        }
        const auto message = KufpUdpIOChannel::BuildConnectMessage(video, payload);
        ASSERT_EQ(message.size(), c.total) << c.payloadSize;
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), message.begin())) << c.payloadSize;
    }
}

TEST(KufpChannelTest, TooLongConnectPayloadNeverStarts) {
    auto channel = std::make_shared<TestKufpChannel>(9, nullptr, std::vector<std::uint8_t>(516, 1));
    EngineThreadCheck::EngineThreadScope engineThread;  // this thread drives the loop
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    EXPECT_FALSE(channel->start(&loop));
    EXPECT_EQ(channel->getChannelState(), Channel::State::Stopped);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(KufpChannelTest, PingsReachThePingHookAndOtherChunksAreDropped) {
    TestKufpChannel channel(9, nullptr);
    Feed(channel, {0x0F, 1, 0, 0, 0, 0, 0x10, 0x27, 0, 0, 0});  // ping packet
    Feed(channel, Datagram({2, 3, 0, 9, 2, 5000}, {}));         // ping chunk, numbers unchecked
    Feed(channel, Datagram({2, 0, 0, 0, 0}, {}));               // type 0: silently dropped
    Feed(channel, Datagram({1, -1, 1, 0, 0}, {1, 2}));          // version 1: no type
    Feed(channel, Datagram({2, 5, 1, 0, 0}, {1, 2}));           // type 5
    Feed(channel, {0x0F, 1, 0, 0, 0, 0, 0x10, 0x27, 0, 0});     // ping packet of 10 bytes
    Feed(channel, {});
    const auto report = channel.report();
    EXPECT_EQ(report.pings, 2);
    EXPECT_TRUE(report.frames.empty());
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(channel.GetDropCounters().unknownType, 2u);
    EXPECT_EQ(channel.GetDropCounters().invalid, 1u);
    EXPECT_TRUE(channel.HasReceivedData());
}

// A flood of invalid chunks is counted in full, but reaches the event report
// once per second at most. Runs on its own thread so that the rate limit
// starts fresh.
TEST(KufpChannelTest, InvalidChunkFloodIsCountedAndReportedAtALimitedRate) {
    std::vector<nlohmann::json> events;
    SetEventReportCallback([&events](const std::string& name, const nlohmann::json& payload) {
        if (name == "invalid_chunk_received") {
            events.push_back(payload);
        }
    });
    TestKufpChannel channel(9, nullptr);
    std::thread([&channel] {
        for (int i = 0; i < 500; ++i) {
            Feed(channel, Datagram({2, 2, 7, 3, 2}, {1}));
        }
    }).join();
    SetEventReportCallback([](const std::string&, const nlohmann::json&) {});
    EXPECT_EQ(channel.GetDropCounters().invalid, 500u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (nlohmann::json{{"number", 3}, {"frame", 7}, {"max", 2}}));
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the heap holds now, as the allocator in use counts it.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Tiny forged chunks of frames that never complete are held compactly: each
// arrives in a full receive buffer, as the UDP transport delivers them.
TEST(KufpChannelTest, PendingTinyChunksHoldAboutTheirOwnSize) {
    constexpr int kChunks = 4000;
    TestKufpChannel channel(9, nullptr);
    const std::size_t before = HeapInUse();
    for (int i = 0; i < kChunks; ++i) {
        const auto bytes = Datagram({2, 1, 1, static_cast<std::uint16_t>(i), 8000}, {1});
        auto* buffer = new std::uint8_t[UdpDataChunk::kDatagramBufferSize];
        std::copy(bytes.begin(), bytes.end(), buffer);
        channel.OnDataReceived(buffer, bytes.size());
    }
    const std::size_t grown = HeapInUse() - before;
    EXPECT_TRUE(channel.report().frames.empty());
    // A receive buffer per chunk would be 8 MB here.
    EXPECT_LT(grown, static_cast<std::size_t>(kChunks) * 300) << grown;
}

TEST(KufpChannelTest, PlainChannelDeliversFramesInOrder) {
    TestKufpChannel channel(9, nullptr);
    Feed(channel, Datagram({2, 1, 1, 1, 1}, {'y'}));
    Feed(channel, Datagram({2, 2, 2, 0, 0}, {1, 'b'}));
    EXPECT_TRUE(channel.report().frames.empty());
    Feed(channel, Datagram({2, 1, 1, 0, 1}, {1, 'x'}));
    const auto report = channel.report();
    EXPECT_EQ(report.frameIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(report.frames, (std::vector<std::vector<std::uint8_t>>{{'x', 'y'}, {'b'}}));
}

// One frame of a batch fails to reconstruct: it is reported lost and the
// other frames of the batch are still delivered.
TEST(KufpChannelTest, FailedFrameDoesNotWithholdTheRestOfTheBatch) {
    TestKufpChannel channel(9, nullptr);
    Feed(channel, Datagram({2, 2, 0, 0, 0}, {1, 'a'}));
    Feed(channel, Datagram({2, 2, 2, 0, 0}, {1, 'c'}));
    Feed(channel, Datagram({2, 2, 1, 0, 0}, {0xFF, 'b'}));  // media header refused
    Feed(channel, Datagram({2, 2, 3, 0, 0}, {0xFF, 'd'}));  // alone in its batch
    Feed(channel, Datagram({2, 2, 4, 0, 0}, {1, 'e'}));
    const auto report = channel.report();
    EXPECT_EQ(report.frameIds, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(report.frames, (std::vector<std::vector<std::uint8_t>>{{'a'}, {'c'}, {'e'}}));
    EXPECT_EQ(report.lostIds, (std::vector<int>{1, 3}));
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(channel.GetDropCounters().unreadable, 2u);
}

class EncryptedChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(factory.GenerateKey());
        const auto& tx = factory.GetTxConfig();
        factory.SetRxConfig({tx.key, tx.nonceLength, tx.tagLength});
        streamer = factory.NewCipher("streamer");
        channel = std::make_unique<TestKufpChannel>(9, factory.NewCipher("client"));
    }
    std::vector<std::uint8_t> Sealed(ChunkSpec fields, const std::vector<std::uint8_t>& payload) {
        return Datagram(fields, payload, streamer.get());
    }

    CryptoFactory factory{CryptoCipherType::ChaCha20Poly1305};
    std::shared_ptr<CryptoCipher> streamer;
    std::unique_ptr<TestKufpChannel> channel;
};

TEST_F(EncryptedChannelTest, PlaintextMediaChunksAreRefused) {
    Feed(*channel, Datagram({2, 2, 1, 0, 0}, {1, 'p'}));
    Feed(*channel, Datagram({3, 2, 1, 0, 0, 0, false}, {1, 'p'}));
    EXPECT_EQ(channel->GetDropCounters().plaintext, 2u);
    Feed(*channel, Sealed({3, 2, 1, 0, 0}, {1, 's'}));
    EXPECT_EQ(channel->report().frames, (std::vector<std::vector<std::uint8_t>>{{'s'}}));
}

// Forged chunks (wrong key, any nonce) never take a slot: the genuine chunks
// behind them complete the frame.
TEST_F(EncryptedChannelTest, ForgedChunksDoNotBlockGenuineOnes) {
    CryptoFactory attacker(CryptoCipherType::ChaCha20Poly1305);
    ASSERT_TRUE(attacker.GenerateKey());
    attacker.SetRxConfig({attacker.GetTxConfig().key, 12, 16});
    auto forger = attacker.NewCipher("forger");

    auto forged = Datagram({3, 2, 1, 0, 1}, {1, 'F'}, forger.get());
    Feed(*channel, forged);
    // A forgery carrying the largest nonce must not raise the bound either.
    std::fill(forged.end() - 28, forged.end() - 16, 0xFF);
    Feed(*channel, forged);
    Feed(*channel, Datagram({3, 1, 1, 1, 1}, {'F'}, forger.get()));  // forged I-frame chunk
    Feed(*channel, Sealed({3, 2, 1, 1, 1}, {'2'}));
    Feed(*channel, Sealed({3, 2, 1, 0, 1}, {1, '1'}));
    EXPECT_EQ(channel->GetDropCounters().undecryptable, 3u);
    EXPECT_EQ(channel->report().frames, (std::vector<std::vector<std::uint8_t>>{{'1', '2'}}));
}

TEST_F(EncryptedChannelTest, ReorderedDatagramAcceptedOnceReplayRefused) {
    const auto first = Sealed({3, 2, 1, 0, 2}, {1, 'a'});
    const auto second = Sealed({3, 2, 1, 1, 2}, {'b'});
    const auto third = Sealed({3, 2, 1, 2, 2}, {'c'});
    Feed(*channel, third);
    Feed(*channel, first);
    Feed(*channel, first);  // replay
    Feed(*channel, second);
    Feed(*channel, second);  // replay
    EXPECT_EQ(channel->GetDropCounters().undecryptable, 2u);
    EXPECT_EQ(channel->report().frames, (std::vector<std::vector<std::uint8_t>>{{'a', 'b', 'c'}}));
}

}  // namespace
