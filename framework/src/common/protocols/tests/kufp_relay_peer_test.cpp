// A real stream over loopback UDP through a relay that drops, reorders and
// duplicates datagrams (tests/peers/kufp_relay.py, plain or sealed with
// python3-cryptography): every frame that gets through whole is delivered
// intact, in order, once.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base_engine.h"
#include "crypto/crypto_factory.h"
#include "kufp_test_channel.h"
#include "network/tests/transport_test_support.h"

namespace {

using KufpTest::TestKufpChannel;
using TransportTest::PythonPeer;

// What the relay reports for one sequence number: the SHA-256 hex of the payload it sent and
// whether every datagram of that frame got through.
struct SentFrame {
    std::string sha;
    bool whole = false;
};

// Lowercase hex of the SHA-256 digest (64 characters), in the same form as the sha field the relay
// prints.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    char pair[3];
    for (unsigned char byte : digest) {
        // The three-byte buffer holds two hex digits plus the terminating NUL.
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        hex += pair;
    }
    return hex;
}

// Encodes the key for the relay's --key argument: 32 bytes become 64 hex characters.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string hex;
    char pair[3];
    for (auto byte : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        hex += pair;
    }
    return hex;
}

// name becomes the test-name suffix, encrypted turns on sealing on both sides, and seed is passed
// to the relay.
struct RelayCase {
    std::string name;
    bool encrypted;
    std::string seed;
};

class KufpRelayTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(KufpRelayTest, EveryWholeFrameArrivesIntact) {
    constexpr int kFrames = 300;
    // With these values the relay reports 310 frames, and the last sequence number the test waits
    // for is 300 + 10 - 1 = 309.
    constexpr int kTail = 10;
    std::vector<std::string> args = {"--frames", std::to_string(kFrames), "--tail", std::to_string(kTail),
                                     "--seed",   GetParam().seed};
    CryptoFactory factory(CryptoCipherType::ChaCha20Poly1305);
    std::shared_ptr<CryptoCipher> cipher;
    if (GetParam().encrypted) {
        ASSERT_TRUE(factory.GenerateKey());
        // A fixed key pattern, i*13+5 truncated to a byte (i=31 gives 408, stored as 152). The
        // same bytes go hex-encoded to the relay, so both sides use one key.
        std::vector<std::uint8_t> streamerKey(32);
        for (std::size_t i = 0; i < streamerKey.size(); ++i) {
            streamerKey[i] = static_cast<std::uint8_t>(i * 13 + 5);
        }
        factory.SetRxConfig({streamerKey, 12, 16});
        cipher = factory.NewCipher("relay");
        ASSERT_NE(cipher, nullptr);
        args.push_back("--key");
        args.push_back(Hex(streamerKey));
    }

    PythonPeer relay("kufp_relay.py", args);
    ASSERT_TRUE(relay.started());
    // The relay's first output line is "PORT <n>". rfind at position 0 tests the prefix, and
    // substr(5) skips "PORT ".
    const std::string portLine = relay.readLine();
    ASSERT_EQ(portLine.rfind("PORT ", 0), 0u) << portLine;
    const auto port = static_cast<std::uint16_t>(std::stoi(portLine.substr(5)));

    auto channel = std::make_shared<TestKufpChannel>(port, cipher);
    std::mutex mutex;
    std::condition_variable changed;
    bool lastArrived = false;
    // Takes the test mutex first and then, inside report(), the channel's mutex. The channel calls
    // this only after releasing its own lock, so the two locks are never taken in the opposite
    // order.
    channel->onReport = [&] {
        std::lock_guard lock(mutex);
        const auto report = channel->report();
        for (const auto& frame : report.frames) {
            // Only the low two little-endian bytes are compared. That is enough here because 309 =
            // 0x0135 fits in 16 bits (frame[0]=0x35, frame[1]=0x01).
            if (frame.size() >= 4 && frame[0] + (frame[1] << 8) == kFrames + kTail - 1) {
                lastArrived = true;
            }
        }
        changed.notify_all();
    };
    auto engine = std::make_shared<BaseEngine>("kufp-relay");
    // The engine is started before the channel is added to it.
    engine->start();
    ASSERT_TRUE(engine->Add(channel));

    std::map<int, SentFrame> sent;
    // One line per sent frame, ending with "DONE"; an empty line means the relay's output ended
    // first.
    for (std::string line = relay.readLine(); line != "DONE"; line = relay.readLine()) {
        ASSERT_FALSE(line.empty()) << "relay ended early";
        std::istringstream fields(line);
        std::string tag;
        int seq = 0;
        int id = 0;
        SentFrame frame;
        int whole = 0;
        // Fields: tag, sequence, id, payload hash, whole flag; tag and id are read but not used.
        fields >> tag >> seq >> id >> frame.sha >> whole;
        frame.whole = whole == 1;
        sent[seq] = frame;
    }
    {
        std::unique_lock lock(mutex);
        // Waits at most kAwaitLimit for the last frame. A timeout fails the expectation, but
        // teardown and the checks below still run.
        EXPECT_TRUE(changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return lastArrived; }));
    }
    // Removing the channel before stopping the engine means the report read next no longer
    // changes.
    engine->Remove(channel);
    engine->stop();
    EXPECT_EQ(relay.wait(), 0);

    const auto report = channel->report();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFrames + kTail));
    int previous = -1;
    std::map<int, bool> delivered;
    for (const auto& payload : report.frames) {
        ASSERT_GE(payload.size(), 4u);
        // The full 32-bit little-endian sequence number at the start of each payload.
        const int seq = payload[0] | (payload[1] << 8) | (payload[2] << 16) | (payload[3] << 24);
        ASSERT_TRUE(sent.count(seq)) << seq;
        // Strictly increasing catches both reordering and duplicate delivery.
        EXPECT_GT(seq, previous) << "out of order or repeated";
        previous = seq;
        EXPECT_EQ(Sha256Hex(payload), sent[seq].sha) << "frame " << seq << " corrupted";
        delivered[seq] = true;
    }
    int whole = 0;
    // Frames the relay broke may be missing, but every frame it marked whole must have been
    // delivered.
    for (const auto& [seq, frame] : sent) {
        if (frame.whole) {
            ++whole;
            EXPECT_TRUE(delivered.count(seq)) << "whole frame " << seq << " not delivered";
        }
    }
    // Together these bounds require the relay to have damaged at least one frame but fewer than
    // 150 of the 310.
    EXPECT_LT(whole, kFrames + kTail) << "the relay lost nothing: the faults were not exercised";
    EXPECT_GT(whole, kFrames / 2);
    EXPECT_EQ(channel->GetDropCounters().plaintext, 0u);
}

// Two cases, named Plain and Encrypted after RelayCase::name, with relay seeds 7 and 11.
INSTANTIATE_TEST_SUITE_P(Streams, KufpRelayTest,
                         ::testing::Values(RelayCase{"Plain", false, "7"},
                                           RelayCase{"Encrypted", true, "11"}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

}  // namespace
