/*
 * Drives the reassembly receiver one chunk at a time and checks the code it returns and the
 * completed and lost frame lists it fills on each call. Scripted scenarios pair each chunk with
 * its expected result under a test clock that the scenario moves, covering window overrun, expiry,
 * id wraparound and key-frame resynchronisation. A long stream of shuffled and duplicated chunks
 * checks that every frame comes out once and intact. A random flood checks that frames in progress
 * stay within the window. FrameTest builds single frames directly to check insertion,
 * reconstruction and copying out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto_factory.h"
#include "kufp_test_support.h"

namespace {

using namespace std::chrono_literals;
using KufpTest::Chunk;
using KufpTest::TestReceiver;

constexpr std::int16_t I = 1;
constexpr std::int16_t P = 2;

// One chunk offered to the receiver, after the clock advanced by `after`, and
// what must come out. Lost ids written as negative numbers are placeholders
// for frames never seen (-256 stands for id 0).
struct Event {
    std::uint8_t id;
    std::int16_t type;
    std::uint16_t number;
    std::uint16_t max;
    // In the scenarios below, code 0 comes with deliveries, -1 with a chunk held or ignored, -3
    // with an old chunk, -4 with losses but no delivery, -5 with a chunk that discarded its frame,
    // and -1001 with a frame refused before a key frame.
    int code;
    std::vector<int> delivered = {};
    std::vector<int> lost = {};
    // Moves the test clock before the chunk is offered; the expiry scenarios use it.
    std::chrono::milliseconds after = 0ms;
};

struct Scenario {
    std::string name;
    std::uint8_t window;
    std::vector<Event> events;
    // When set, the receiver refuses frames until an I-frame arrives.
    bool waitForKeyFrame = false;
};

std::vector<int> Ids(const UdpFrameList& frames) {
    std::vector<int> ids;
    for (const auto& frame : frames) {
        const int id = frame->GetFrameNumber();
        // -256 stands for 0 because -0 would read as frame 0 itself.
        ids.push_back(frame->HasNoFrameType() ? (id == 0 ? -256 : -id) : id);
    }
    return ids;
}

class ReassemblyTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReassemblyTest, DeliversInOrderAndReportsLosses) {
    // A fixed starting point that only each event's after moves, so expiry timing repeats exactly.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    TestReceiver receiver(
        GetParam().window, [&now] { return now; }, GetParam().waitForKeyFrame);
    UdpFrameList completed;
    UdpFrameList lost;
    for (std::size_t i = 0; i < GetParam().events.size(); ++i) {
        const Event& e = GetParam().events[i];
        now += e.after;
        // The lists are not cleared here, so the per-event expectations need OnChunk to leave in
        // them only what this one call produced.
        const int code = receiver.OnChunk(Chunk(e.id, e.type, e.number, e.max), completed, lost);
        EXPECT_EQ(code, e.code) << "event " << i << " (frame " << int(e.id) << ")";
        EXPECT_EQ(Ids(completed), e.delivered) << "event " << i;
        EXPECT_EQ(Ids(lost), e.lost) << "event " << i;
    }
}

// Hands frame `id` over as a one-chunk P-frame.
Event Deliver(std::uint8_t id) {
    // Chunk 0 of max 0 completes the frame at once, and code 0 must hand out exactly this id.
    return {id, P, 0, 0, 0, {id}};
}

// With 8-bit ids, 140 is 129 ahead of the next id 11 and counts as old (-3), while 139, at 128
// ahead, is held. When frame 16 overruns a window of 5, the unseen 11 becomes a placeholder, while
// a partial frame that is given up keeps its own positive id. An I-frame far ahead resynchronises
// and drops the partial frame 11 without listing it. An age of 299 ms keeps a partial frame, where
// 301 ms and 310 ms expire it.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ReassemblyTest,
    ::testing::Values(
        Scenario{"FirstFrameWaitsUntilComplete",
                 5,
                 {{7, P, 1, 2, -1}, {7, P, 0, 2, -1}, {7, P, 2, 2, 0, {7}}, Deliver(8)}},
        Scenario{"RepeatedChunkDoesNotCount",
                 5,
                 {{5, P, 0, 2, -1}, {5, P, 0, 2, -1}, {5, P, 2, 2, -1}, {5, P, 1, 2, 0, {5}}}},
        Scenario{"LaterFrameWaitsForTheEarlierOne",
                 5,
                 {Deliver(10), {12, P, 0, 0, -1}, {11, P, 1, 1, -1}, {11, P, 0, 1, 0, {11, 12}}}},
        Scenario{"ChunkOfTheLastFrameIsOld", 5, {Deliver(10), {10, P, 0, 0, -3}, Deliver(11)}},
        Scenario{"OldBoundaryIs129AheadOfTheNext", 5, {Deliver(10), {140, P, 0, 0, -3}, {139, P, 0, 1, -1}}},
        Scenario{"IFrameZeroFollows255", 5, {Deliver(255), {0, I, 0, 0, 0, {0}}, Deliver(1)}},
        Scenario{"IFrameFarAheadResynchronises",
                 5,
                 {Deliver(10), {11, P, 0, 1, -1}, {30, I, 0, 0, 0, {30}}, Deliver(31), {11, P, 1, 1, -3}}},
        Scenario{"LateIFrameChunkDoesNotResynchronise",
                 5,
                 {Deliver(10), {11, P, 0, 0, 0, {11}}, {6, I, 0, 0, -3}, Deliver(12)}},
        Scenario{"MissingFrameBecomesAPlaceholderWhenTheWindowOverruns",
                 5,
                 {Deliver(10),
                  {12, P, 0, 0, -1},
                  {13, P, 0, 0, -1},
                  {14, P, 0, 0, -1},
                  {15, P, 0, 0, -1},
                  {16, P, 0, 0, 0, {12, 13, 14, 15, 16}, {-11}},
                  {11, P, 0, 0, -3}}},
        Scenario{"IncompleteFrameGivenUpWhenTheWindowOverruns",
                 2,
                 {Deliver(10),
                  {11, P, 0, 1, -1},
                  {12, P, 0, 0, -1},
                  {13, P, 0, 0, 0, {12, 13}, {11}},
                  {11, P, 1, 1, -3}}},
        Scenario{"OverrunGivesUpOnlyWhatTheWindowNeeds",
                 2,
                 {Deliver(10),
                  {11, P, 0, 1, -1},
                  {12, P, 0, 1, -1},
                  {13, P, 0, 1, -4, {}, {11}},
                  {13, P, 1, 1, -1},
                  {12, P, 1, 1, 0, {12, 13}}}},
        Scenario{"ExpiredFrameIsLostButNotTheCompleteOneAfterIt",
                 5,
                 {Deliver(10),
                  {11, P, 0, 1, -1},
                  {12, P, 0, 0, -1, {}, {}, 10ms},
                  {13, P, 0, 1, 0, {12}, {11}, 300ms},
                  {13, P, 1, 1, 0, {13}}}},
        Scenario{"FrameYoungerThanTheExpiryStays",
                 5,
                 {Deliver(10), {11, P, 0, 1, -1}, {12, P, 0, 1, -1, {}, {}, 299ms}, {11, P, 1, 1, 0, {11}}}},
        Scenario{"ExpiryFillsTheIdsNeverSeen",
                 5,
                 {Deliver(10), {13, P, 0, 1, -1}, {14, P, 0, 1, -4, {}, {-11, -12, 13}, 301ms}}},
        Scenario{"ChunkThatDoesNotFitDiscardsItsFrame",
                 5,
                 {Deliver(10), {11, P, 0, 2, -1}, {11, P, 1, 3, -5}, {11, P, 0, 0, 0, {11}}}},
        Scenario{"RefusedFramesAreReportedUntilAKeyFrame",
                 5,
                 {{1, P, 0, 0, -1001, {}, {1}}, {2, I, 0, 0, 0, {2}}, Deliver(3)},
                 true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Three chunks count as packets, and the repeat of frame 1 after that frame was delivered counts
// as the one old packet; a ping returns -1 and adds no packet.
TEST(ReassemblyStatsTest, CountsPacketsAndOldPackets) {
    TestReceiver receiver(5);
    UdpFrameList completed;
    UdpFrameList lost;
    receiver.OnChunk(Chunk(1, P, 0, 0), completed, lost);
    receiver.OnChunk(Chunk(1, P, 0, 0), completed, lost);
    receiver.OnChunk(Chunk(2, P, 0, 1), completed, lost);
    EXPECT_EQ(receiver.GetPacketCounters(), std::make_pair(std::uint64_t{3}, std::uint64_t{1}));
    EXPECT_EQ(receiver.OnChunk(Chunk(0, 3, 0, 0), completed, lost), -1) << "pings are not frames";
    EXPECT_EQ(receiver.GetPacketCounters().first, 3u);
}

// Random reordering (within a few frames) and duplication of every chunk of a
// stream: every frame comes out exactly once, in order, with its bytes.
TEST(ReassemblyShuffleTest, ShuffledAndDuplicatedChunksDeliverEveryFrameOnce) {
    // Fixed seed, so the payloads, duplicates and shuffle are the same on every run.
    std::mt19937 random(1234);
    struct Sent {
        std::uint8_t id;
        std::vector<std::uint8_t> payload;
        std::vector<std::unique_ptr<UdpDataChunk>> chunks;
    };
    std::vector<std::unique_ptr<UdpDataChunk>> wire;
    std::vector<std::vector<std::uint8_t>> payloads;
    const int frames = 600;  // wraps the 8-bit id twice
    for (int f = 0; f < frames; ++f) {
        // Payloads of 1 to 4000 bytes in parts of 1189 give one to four chunks per frame; every
        // 50th frame is an I-frame.
        std::vector<std::uint8_t> payload(1 + random() % 4000);
        for (auto& byte : payload) {
            byte = static_cast<std::uint8_t>(random());
        }
        payloads.push_back(payload);
        const auto parts = KufpTest::SplitPayload(payload, 1189);
        std::vector<std::unique_ptr<UdpDataChunk>> chunks;
        for (std::size_t c = 0; c < parts.size(); ++c) {
            const KufpTest::ChunkSpec fields{2, f % 50 == 0 ? I : P, static_cast<std::uint8_t>(f),
                                             static_cast<std::uint16_t>(c),
                                             static_cast<std::uint16_t>(parts.size() - 1)};
            const auto bytes = KufpTest::Datagram(fields, parts[c]);
            wire.push_back(KufpTest::Parse(bytes));
            // About one chunk in five goes out twice, as a second parsed copy.
            if (random() % 5 == 0) {
                wire.push_back(KufpTest::Parse(bytes));
            }
        }
    }
    // Local shuffle: each datagram moves by fewer than 4 places, so no frame
    // gets beyond the window of 5 before the chunks of an older one arrive.
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // The original index breaks ties in the sort, so equal keys keep their sending order.
        keys.emplace_back(i + random() % 4, i);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::unique_ptr<UdpDataChunk>> shuffled;
    for (const auto& key : keys) {
        shuffled.push_back(std::move(wire[key.second]));
    }
    wire = std::move(shuffled);

    TestReceiver receiver(5);
    UdpFrameList completed;
    UdpFrameList lost;
    std::vector<std::vector<std::uint8_t>> delivered;
    int lostCount = 0;
    for (auto& chunk : wire) {
        const int code = receiver.OnChunk(std::move(chunk), completed, lost);
        // Repeats of delivered frames come back as old (-3), and held or repeated chunks as -1.
        EXPECT_TRUE(code == 0 || code == -1 || code == -3) << code;
        lostCount += static_cast<int>(lost.size());
        for (auto& frame : completed) {
            // The chunks are plaintext, so no cipher is needed, and write must copy the whole
            // payload.
            ASSERT_TRUE(frame->Reconstruct(nullptr));
            std::vector<std::uint8_t> bytes(frame->GetPayloadSize());
            ASSERT_EQ(frame->write(bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
            delivered.push_back(bytes);
        }
    }
    EXPECT_EQ(lostCount, 0);
    ASSERT_EQ(delivered.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_EQ(delivered[i], payloads[i]) << "frame " << i;
    }
}

// Chunks with random ids, types and the largest chunk counts, as a spoofing
// sender would make them: the frames in progress, and so the slot tables and
// chunks held, stay bounded by the window.
TEST(ReassemblyFloodTest, RandomChunksKeepFewFramesInProgress) {
    // Windows 2 and 5, each with its own clock and receiver.
    std::mt19937 random(99);
    for (std::uint8_t window : {std::uint8_t{2}, std::uint8_t{5}}) {
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        TestReceiver receiver(window, [&now] { return now; });
        UdpFrameList completed;
        UdpFrameList lost;
        std::size_t most = 0;
        for (int i = 0; i < 20000; ++i) {
            // Steps of under 1 ms per chunk, so over 20000 chunks partial frames can also age out.
            now += std::chrono::microseconds(random() % 1000);
            // Max lies within 4 of the per-frame chunk limit, so every frame claims close to the
            // largest slot table; number is any value up to max.
            const auto max = static_cast<std::uint16_t>(UdpDataChunk::kMaxChunksPerFrame - 1 - random() % 4);
            const auto number = static_cast<std::uint16_t>(random() % (max + 1U));
            receiver.OnChunk(
                Chunk(static_cast<std::uint8_t>(random()), random() % 8 == 0 ? I : P, number, max), completed,
                lost);
            most = std::max(most, receiver.GetFramesInProgress());
        }
        // At most the window plus 2 frames may be held at once, checked after every call.
        EXPECT_LE(most, std::size_t{window} + 2) << "window " << int(window);
    }
}

class FrameTest : public ::testing::Test {
  protected:
    std::unique_ptr<KufpTest::TestFrame> Frame(const std::vector<std::vector<std::uint8_t>>& parts,
                                               CryptoCipher* cipher = nullptr,
                                               bool encryptFirstOnly = false) {
        // Frame 4 of type P with one chunk per part; insert must take every chunk.
        auto frame =
            std::make_unique<KufpTest::TestFrame>(4, static_cast<std::uint16_t>(parts.size() - 1), P);
        for (std::size_t c = 0; c < parts.size(); ++c) {
            const KufpTest::ChunkSpec fields{2, P, 4, static_cast<std::uint16_t>(c),
                                             static_cast<std::uint16_t>(parts.size() - 1)};
            // With encryptFirstOnly set, only chunk 0 is sealed and the rest stay plaintext.
            CryptoCipher* use = (encryptFirstOnly && c > 0) ? nullptr : cipher;
            auto chunk = KufpTest::Parse(KufpTest::Datagram(fields, parts[c], use));
            EXPECT_EQ(frame->insert(chunk), 0);
        }
        return frame;
    }
};

TEST_F(FrameTest, WriteCopiesEveryChunkPayloadAndTruncatesToTheCapacity) {
    // The first byte 3 makes (3, 9, 9) the media header, so the payload is the 6 bytes abcdef and
    // GetDataSize counts the 2 bytes after the length byte; toString shows received over total
    // chunks.
    auto frame = Frame({{3, 9, 9, 'a', 'b'}, {'c', 'd', 'e'}, {'f'}});
    ASSERT_TRUE(frame->IsComplete());
    ASSERT_TRUE(frame->Reconstruct(nullptr));
    EXPECT_EQ(frame->GetPayloadSize(), 6u);
    EXPECT_EQ(frame->GetDataSize(), 2u);
    EXPECT_EQ(frame->toString(), "fid: 4 [3/3]");
    struct Case {
        std::size_t capacity;
        std::string expected;
    };
    // write copies up to the capacity and returns the count, so a capacity of 4 gives abcd.
    for (const Case& c : {Case{6, "abcdef"}, Case{100, "abcdef"}, Case{4, "abcd"}, Case{1, "a"}}) {
        std::string out(c.capacity, '\0');
        const auto written = frame->write(reinterpret_cast<std::uint8_t*>(out.data()), c.capacity);
        EXPECT_EQ(out.substr(0, static_cast<std::size_t>(written)), c.expected) << c.capacity;
    }
    std::uint8_t byte = 0;
    // A null buffer or a zero capacity gives -1.
    EXPECT_EQ(frame->write(nullptr, 10), -1);
    EXPECT_EQ(frame->write(&byte, 0), -1);
}

TEST_F(FrameTest, InsertRefusesChunksOfAnotherFrame) {
    KufpTest::TestFrame frame(4, 2, P);
    struct Case {
        std::uint8_t id;
        std::uint16_t number;
        std::uint16_t max;
        int result;
        bool taken;
    };
    // insert takes the chunk, leaving the pointer null, only when it stores it; a repeat still
    // returns 0 but leaves the chunk with the caller.
    const Case cases[] = {
        {5, 0, 2, -1, false},  // other frame id
        {4, 0, 3, -1, false},  // other chunk count
        {4, 1, 2, 0, true},    // fits
        {4, 1, 2, 0, false},   // repeat: left with the caller
    };
    for (const Case& c : cases) {
        auto chunk = Chunk(c.id, P, c.number, c.max);
        EXPECT_EQ(frame.insert(chunk), c.result);
        EXPECT_EQ(chunk == nullptr, c.taken);
    }
    // One of the three chunks is stored, so two remain.
    EXPECT_EQ(frame.GetRemainingChunks(), 2);
    EXPECT_EQ(frame.toString(), "fid: 4 [1/3]");
}

TEST_F(FrameTest, ReconstructionFailures) {
    CryptoFactory factory(CryptoCipherType::ChaCha20Poly1305);
    ASSERT_TRUE(factory.GenerateKey());
    const auto& tx = factory.GetTxConfig();
    factory.SetRxConfig({tx.key, tx.nonceLength, tx.tagLength});
    auto sender = factory.NewCipher("tx");

    // Encrypted frame, decrypted with a fresh cipher of the same keys.
    auto encrypted = Frame({{1, 'x'}, {'y'}}, sender.get());
    // A fresh rx cipher from the same factory opens the chunks, because the receive config mirrors
    // the sending one.
    EXPECT_TRUE(encrypted->Reconstruct(factory.NewCipher("rx")));
    EXPECT_EQ(encrypted->GetPayloadSize(), 2u);

    // Each case fails a different check: a sealed chunk with no cipher, a plaintext chunk behind a
    // sealed one, media header byte 0xFF, a header length of 5 beyond a two-byte chunk, and a
    // frame missing both of its chunks.
    EXPECT_FALSE(Frame({{1, 'x'}}, sender.get())->Reconstruct(nullptr)) << "encrypted without a cipher";
    EXPECT_FALSE(Frame({{1, 'x'}, {'y'}}, sender.get(), true)->Reconstruct(factory.NewCipher("rx")))
        << "plaintext chunk on an encrypted channel";
    EXPECT_FALSE(Frame({{0xFF, 'x'}})->Reconstruct(nullptr)) << "media header refused";
    EXPECT_FALSE(Frame({{5, 'x'}})->Reconstruct(nullptr)) << "media header longer than the chunk";
    KufpTest::TestFrame incomplete(4, 1, P);
    EXPECT_FALSE(incomplete.Reconstruct(nullptr));
}

}  // namespace
