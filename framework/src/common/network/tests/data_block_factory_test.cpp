#include "network/data_block_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A small format: a 3-byte header 'H', body length (u16 LE); then the body.
// Failures can be switched on per call to show how the factory reports them.
class RecordingObserver : public DataBlockFactory::Observer {
  public:
    std::int64_t GetHeaderSize(std::uint8_t firstByte) override {
        ++headerSizeCalls;
        if (headerSizeOverride) {
            return *headerSizeOverride;
        }
        return firstByte == 'H' ? 3 : -1;
    }
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t) override {
        ++bodySizeCalls;
        if (bodySizeOverride) {
            return *bodySizeOverride;
        }
        return header[1] | header[2] << 8;
    }
    bool IsHeaderValid(const std::uint8_t* header, std::size_t size) override {
        ++headerValidCalls;
        return size == 3 && header[0] == 'H' && !refuseHeader;
    }
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t size) override {
        blocks.emplace_back(block, block + size);
        where.push_back(block);
        return refuseBlockNumber != blocks.size();
    }

    std::vector<Bytes> blocks;
    std::vector<const std::uint8_t*> where;
    int headerSizeCalls = 0;
    int bodySizeCalls = 0;
    int headerValidCalls = 0;
    std::optional<std::int64_t> headerSizeOverride;
    std::optional<std::int64_t> bodySizeOverride;
    bool refuseHeader = false;
    std::size_t refuseBlockNumber = 0;  // 1-based; 0 = accept every block
};

Bytes Block(std::size_t bodySize, std::uint8_t fill) {
    Bytes block{'H', static_cast<std::uint8_t>(bodySize), static_cast<std::uint8_t>(bodySize >> 8)};
    for (std::size_t i = 0; i < bodySize; ++i) {
        block.push_back(static_cast<std::uint8_t>(fill + i));
    }
    return block;
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Feeds `stream` in pieces of the given sizes (cycled) in place: every piece
// is written into the tail the factory offers, never beyond it.
bool WriteInPlace(DataBlockFactory& factory, const Bytes& stream, const std::vector<std::size_t>& pieces) {
    std::size_t offset = 0;
    std::size_t i = 0;
    while (offset < stream.size()) {
        std::uint8_t* tail = nullptr;
        std::size_t room = 0;
        factory.getWriteBuffer(tail, room);
        EXPECT_GT(room, 0u) << "no room offered at offset " << offset;
        const std::size_t count = std::min({pieces[i++ % pieces.size()], room, stream.size() - offset});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count, tail);
        if (!factory.onDataWritten(count)) {
            return false;
        }
        offset += count;
    }
    return true;
}

bool Push(DataBlockFactory& factory, const Bytes& stream, const std::vector<std::size_t>& pieces) {
    std::size_t offset = 0;
    std::size_t i = 0;
    while (offset < stream.size()) {
        const std::size_t count = std::min(pieces[i++ % pieces.size()], stream.size() - offset);
        if (!factory.pushData(stream.data() + offset, count)) {
            return false;
        }
        offset += count;
    }
    return true;
}

// A stream mixing empty bodies, small blocks and blocks far larger than the
// initial buffer.
std::vector<Bytes> MixedBlocks() {
    return {Block(0, 0), Block(5, 10),    Block(2000, 1), Block(0, 0),
            Block(1, 7), Block(60000, 3), Block(17, 9)};
}

TEST(DataBlockFactoryTest, EveryPieceSizeGivesTheSameBlocksInBothModes) {
    const auto expected = MixedBlocks();
    const Bytes stream = Concat(expected);
    const std::vector<std::vector<std::size_t>> pieceTables = {
        {1}, {2}, {3}, {4}, {7, 1, 13}, {1000}, {1024}, {65536}, {stream.size()}};
    for (const auto& pieces : pieceTables) {
        SCOPED_TRACE(::testing::Message() << "first piece " << pieces.front());
        RecordingObserver pushObserver;
        DataBlockFactory pushFactory(&pushObserver, 1024);
        ASSERT_TRUE(Push(pushFactory, stream, pieces));
        EXPECT_EQ(pushObserver.blocks, expected);
        EXPECT_EQ(pushFactory.bufferedBytes(), 0u);

        RecordingObserver placeObserver;
        DataBlockFactory placeFactory(&placeObserver, 1024);
        ASSERT_TRUE(WriteInPlace(placeFactory, stream, pieces));
        EXPECT_EQ(placeObserver.blocks, expected);
        EXPECT_EQ(placeFactory.bufferedBytes(), 0u);
        // Each block's header is validated once and its sizes asked once.
        EXPECT_EQ(placeObserver.headerValidCalls, static_cast<int>(expected.size()));
        EXPECT_EQ(placeObserver.bodySizeCalls, static_cast<int>(expected.size()));
        EXPECT_EQ(placeObserver.headerSizeCalls, static_cast<int>(expected.size()));
    }
}

TEST(DataBlockFactoryTest, RandomPiecesGiveTheSameBlocks) {
    std::mt19937 random(1234);
    std::vector<Bytes> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back(Block(random() % 3000, static_cast<std::uint8_t>(i)));
    }
    const Bytes stream = Concat(expected);
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 500; ++i) {
        pieces.push_back(1 + random() % 4000);
    }
    RecordingObserver pushObserver;
    DataBlockFactory pushFactory(&pushObserver, 1024);
    ASSERT_TRUE(Push(pushFactory, stream, pieces));
    EXPECT_EQ(pushObserver.blocks, expected);

    RecordingObserver placeObserver;
    DataBlockFactory placeFactory(&placeObserver, 1024);
    ASSERT_TRUE(WriteInPlace(placeFactory, stream, pieces));
    EXPECT_EQ(placeObserver.blocks, expected);
}

TEST(DataBlockFactoryTest, PushedWholeBlocksAreDeliveredFromTheCallersMemory) {
    const Bytes stream = Concat({Block(4, 1), Block(0, 0), Block(9, 2)});
    RecordingObserver observer;
    DataBlockFactory factory(&observer, 1024);
    ASSERT_TRUE(factory.pushData(stream.data(), stream.size()));
    ASSERT_EQ(observer.where.size(), 3u);
    EXPECT_EQ(observer.where[0], stream.data());
    EXPECT_EQ(observer.where[1], stream.data() + 7);
    EXPECT_EQ(observer.where[2], stream.data() + 10);
    EXPECT_EQ(factory.bufferSize(), 1024u);
}

TEST(DataBlockFactoryTest, BlockSpanningCallsIsDeliveredFromTheBufferAndKeepsTheNextHalf) {
    const Bytes first = Block(6, 1);
    const Bytes second = Block(6, 2);
    RecordingObserver observer;
    DataBlockFactory factory(&observer, 1024);
    ASSERT_TRUE(factory.pushData(first.data(), 2));  // part of the header
    Bytes rest(first.begin() + 2, first.end());
    rest.insert(rest.end(), second.begin(), second.begin() + 4);
    ASSERT_TRUE(factory.pushData(rest.data(), rest.size()));
    ASSERT_EQ(observer.blocks.size(), 1u);
    EXPECT_EQ(observer.blocks[0], first);
    EXPECT_EQ(observer.where[0], factory.bufferData());
    EXPECT_EQ(factory.bufferedBytes(), 4u);
    EXPECT_EQ(Bytes(factory.bufferData(), factory.bufferData() + 4),
              Bytes(second.begin(), second.begin() + 4));
}

TEST(DataBlockFactoryTest, InPlaceLargeBlockAlwaysGetsRoomForTheRest) {
    const Bytes block = Block(60000, 5);
    RecordingObserver observer;
    DataBlockFactory factory(&observer, 1024);
    std::size_t offset = 0;
    while (offset < block.size()) {
        std::uint8_t* tail = nullptr;
        std::size_t room = 0;
        factory.getWriteBuffer(tail, room);
        if (offset >= 3) {
            // Once the header is known the buffer holds the whole block.
            EXPECT_GE(room, block.size() - offset);
        }
        const std::size_t count = std::min<std::size_t>({room, 1000, block.size() - offset});
        std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(offset), count, tail);
        ASSERT_TRUE(factory.onDataWritten(count));
        offset += count;
    }
    ASSERT_EQ(observer.blocks.size(), 1u);
    EXPECT_EQ(observer.blocks[0], block);
}

TEST(DataBlockFactoryTest, InPlacePartialThirdBlockMovesToTheFront) {
    const Bytes third = Block(30, 3);
    Bytes stream = Concat({Block(2, 1), Block(5, 2)});
    stream.insert(stream.end(), third.begin(), third.begin() + 8);
    RecordingObserver observer;
    DataBlockFactory factory(&observer, 1024);
    ASSERT_TRUE(WriteInPlace(factory, stream, {stream.size()}));
    EXPECT_EQ(observer.blocks.size(), 2u);
    EXPECT_EQ(factory.bufferedBytes(), 8u);
    EXPECT_EQ(Bytes(factory.bufferData(), factory.bufferData() + 8), Bytes(third.begin(), third.begin() + 8));
    std::uint8_t* tail = nullptr;
    std::size_t room = 0;
    factory.getWriteBuffer(tail, room);
    EXPECT_EQ(tail, factory.bufferData() + 8);
}

TEST(DataBlockFactoryTest, RejectionsEndTheCallAndResetStartsAfresh) {
    struct Case {
        const char* name;
        std::function<void(RecordingObserver&)> arrange;
        std::size_t deliveredBeforeFailure;
    };
    const std::vector<Case> cases = {
        {"negative header size", [](RecordingObserver& o) { o.headerSizeOverride = -1; }, 0},
        {"zero header size", [](RecordingObserver& o) { o.headerSizeOverride = 0; }, 0},
        {"refused header", [](RecordingObserver& o) { o.refuseHeader = true; }, 0},
        {"negative body size", [](RecordingObserver& o) { o.bodySizeOverride = -5; }, 0},
        {"body no allocation can hold",
         [](RecordingObserver& o) { o.bodySizeOverride = std::numeric_limits<std::int64_t>::max(); }, 0},
        {"second block refused", [](RecordingObserver& o) { o.refuseBlockNumber = 2; }, 2},
    };
    const Bytes stream = Concat({Block(3, 1), Block(3, 2), Block(3, 3)});
    for (bool inPlace : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (inPlace ? " in place" : " pushed"));
            RecordingObserver observer;
            c.arrange(observer);
            DataBlockFactory factory(&observer, 1024);
            const bool ok = inPlace ? WriteInPlace(factory, stream, {stream.size()})
                                    : factory.pushData(stream.data(), stream.size());
            EXPECT_FALSE(ok);
            EXPECT_EQ(observer.blocks.size(), c.deliveredBeforeFailure);

            // After reset the next byte starts a block again.
            factory.reset();
            observer = RecordingObserver{};
            const Bytes next = Block(4, 9);
            ASSERT_TRUE(inPlace ? WriteInPlace(factory, next, {1})
                                : factory.pushData(next.data(), next.size()));
            ASSERT_EQ(observer.blocks.size(), 1u);
            EXPECT_EQ(observer.blocks[0], next);
        }
    }
}

TEST(DataBlockFactoryTest, MisuseIsRefused) {
    RecordingObserver observer;
    DataBlockFactory factory(&observer, 16);
    EXPECT_FALSE(factory.pushData(nullptr, 4));
    EXPECT_TRUE(factory.pushData(reinterpret_cast<const std::uint8_t*>("x"), 0));
    EXPECT_TRUE(factory.onDataWritten(0));
    // More bytes than the tail can hold were claimed.
    EXPECT_FALSE(factory.onDataWritten(17));
    EXPECT_EQ(observer.headerSizeCalls, 0);
}

TEST(DataBlockFactoryTest, AnAnnouncedBodyIsNotAllocatedBeforeItArrives) {
    constexpr std::size_t kClaimed = 60u << 20;
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "pushed");
        RecordingObserver observer;
        observer.bodySizeOverride = static_cast<std::int64_t>(kClaimed);
        DataBlockFactory factory(&observer, 1024);
        const Bytes start = Block(7, 1);  // header and a few body bytes
        ASSERT_TRUE(inPlace ? WriteInPlace(factory, start, {start.size()})
                            : factory.pushData(start.data(), start.size()));
        EXPECT_LE(factory.bufferSize(), 1024 + DataBlockFactory::kMaxReadAhead);
        EXPECT_EQ(factory.bufferedBytes(), start.size());
    }
}

TEST(DataBlockFactoryTest, ABufferGrownForALargeBlockIsGivenBackAfterIt) {
    constexpr std::size_t kBody = 3u << 20;
    Bytes large(3 + kBody, 7);
    large[0] = 'H';
    const Bytes small = Block(10, 2);
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "pushed");
        RecordingObserver observer;
        observer.bodySizeOverride = static_cast<std::int64_t>(kBody);
        DataBlockFactory factory(&observer, 1024);
        // Split so the block is assembled in the factory's buffer.
        ASSERT_TRUE(inPlace ? WriteInPlace(factory, large, {65536})
                            : factory.pushData(large.data(), 100) &&
                                  factory.pushData(large.data() + 100, large.size() - 100));
        ASSERT_EQ(observer.blocks.size(), 1u);
        EXPECT_EQ(observer.blocks[0], large);
        EXPECT_LE(factory.bufferSize(), DataBlockFactory::kRetainedBufferSize);

        // Small blocks after it still arrive whole.
        observer.bodySizeOverride.reset();
        ASSERT_TRUE(inPlace ? WriteInPlace(factory, small, {4}) : factory.pushData(small.data(), small.size()));
        ASSERT_EQ(observer.blocks.size(), 2u);
        EXPECT_EQ(observer.blocks[1], small);
    }
}

TEST(DataBlockFactoryTest, ResetMidBlockKeepsTheBufferSize) {
    const Bytes big = Block(5000, 1);
    RecordingObserver observer;
    DataBlockFactory factory(&observer, 1024);
    ASSERT_TRUE(WriteInPlace(factory, Bytes(big.begin(), big.begin() + 100), {100}));
    const std::size_t grown = factory.bufferSize();
    EXPECT_GE(grown, big.size());
    factory.reset();
    EXPECT_EQ(factory.bufferSize(), grown);
    EXPECT_EQ(factory.bufferedBytes(), 0u);
    const Bytes small = Block(1, 1);
    ASSERT_TRUE(WriteInPlace(factory, small, {small.size()}));
    ASSERT_EQ(observer.blocks.size(), 1u);
    EXPECT_EQ(observer.blocks[0], small);
}

}  // namespace
