/*
 * Tests SingleBitReader, which reads most-significant-bit first from one buffer, and
 * AggregatedBitReader, which chains such readers so a field may span buffer boundaries. The
 * single-reader tests cover several rules: the offsets, the 1 to 32 range of readBits, partial
 * consumption on overrun, and the bounds on moving or resetting the position. The chained tests
 * compare reads with an independent reference. They also check how moveByteOffset, resetOffset,
 * alignToNextByte and markAsDone choose, rewind and drop readers. Failures are detected through
 * the returned optional or bool and through the exact captured log text.
 */
#include "utils/bit_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "testing/log_capture.h"

namespace KestroUtils {
namespace {

// Console-fallback capture of the log lines (the shared ConsoleLog).
class LogCapture : public KestroTest::ConsoleLog {
  public:
    // Makes the base class's take() callable from the tests.
    std::string Take() { return take(); }
};

// Builds a reader over the vector's bytes in the unique_ptr form that addReader takes.
std::unique_ptr<SingleBitReader> Reader(const std::vector<std::uint8_t>& bytes) {
    return std::make_unique<SingleBitReader>(bytes.data(), bytes.size());
}

// Reading 0x12 0x34 as one 16-bit field gives 0x1234, so the first byte supplies the high bits.
// Afterwards the reader sits at byte 2, bit 0, with nothing left.
TEST(SingleBitReaderTest, ReadsMostSignificantBitFirst) {
    const std::vector<std::uint8_t> bytes{0x12, 0x34};
    SingleBitReader reader(bytes.data(), bytes.size());
    EXPECT_EQ(reader.readBits(16), 0x1234u);
    EXPECT_EQ(reader.getByteOffset(), 2u);
    EXPECT_EQ(reader.getBitOffset(), 0u);
    EXPECT_FALSE(reader.hasMoreBits());
}

// Counts of 0, 33 and 64 are each refused with a log line and leave the position at 0, so a full
// 32-bit read still starts from the first byte afterwards.
TEST(SingleBitReaderTest, CountOutsideOneToThirtyTwoConsumesNothing) {
    const std::vector<std::uint8_t> bytes{0xff, 0xff, 0xff, 0xff, 0xff};
    SingleBitReader reader(bytes.data(), bytes.size());
    for (std::uint64_t count : {0ull, 33ull, 64ull}) {
        LogCapture capture;
        EXPECT_FALSE(reader.readBits(count).has_value());
        EXPECT_NE(
            capture.Take().find("Number of bits to read must be between 1 and 32 (" + std::to_string(count)),
            std::string::npos);
        EXPECT_EQ(reader.getByteOffset(), 0u);
        EXPECT_EQ(reader.getBitOffset(), 0u);
    }
    EXPECT_EQ(reader.readBits(32), 0xffffffffu);
}

// 0xA5 is 10100101, so the first 3 bits are 101 = 5. With 5 bits left, readableBits caps a request
// of 10 at 5. bytesLeft still counts the partly read byte as 1.
TEST(SingleBitReaderTest, PartialByteBookkeeping) {
    const std::vector<std::uint8_t> bytes{0xA5};
    SingleBitReader reader(bytes.data(), bytes.size());
    EXPECT_EQ(reader.readBits(3), 5u);
    EXPECT_EQ(reader.getBitOffset(), 3u);
    EXPECT_EQ(reader.readableBits(10), 5u);
    EXPECT_EQ(reader.readableBits(2), 2u);
    EXPECT_EQ(reader.bytesLeft(), 1u);
    // Aligning skips the remaining 5 bits and moves to byte 1, bit 0, which is the end of this
    // one-byte buffer.
    reader.alignToNextByte();
    EXPECT_EQ(reader.getByteOffset(), 1u);
    EXPECT_EQ(reader.getBitOffset(), 0u);
    EXPECT_EQ(reader.bytesLeft(), 0u);
    EXPECT_EQ(reader.readableBits(10), 0u);
}

// Asking 12 bits of a 1-byte buffer fails, yet the 8 bits that existed stay consumed: the position
// ends at byte 1, not back at 0.
TEST(SingleBitReaderTest, OverrunKeepsTheBitsAlreadyConsumed) {
    const std::vector<std::uint8_t> bytes{0xF0};
    SingleBitReader reader(bytes.data(), bytes.size());
    LogCapture capture;
    EXPECT_FALSE(reader.readBits(12).has_value());
    EXPECT_NE(capture.Take().find("Read attempted to read past the end of the stream 1 >= 1."),
              std::string::npos);
    EXPECT_EQ(reader.getByteOffset(), 1u);
    EXPECT_EQ(reader.getBitOffset(), 0u);
}

TEST(SingleBitReaderTest, MoveAndResetStayInsideTheBuffer) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
    SingleBitReader reader(bytes.data(), bytes.size());
    ASSERT_EQ(reader.readBits(4), 0u);
    // A partly read byte is dropped: the distance counts from its start.
    EXPECT_FALSE(reader.moveByteOffset(5));
    EXPECT_EQ(reader.getBitOffset(), 4u);
    // Counting from the start of the partly read byte 0, a move of 1 lands on byte 1, so the next
    // 8 bits read 2.
    EXPECT_TRUE(reader.moveByteOffset(1));
    EXPECT_EQ(reader.readBits(8), 2u);
    // From byte 2, a move of 2 lands exactly on the end (4 of 4), which is allowed; one byte
    // further is refused.
    EXPECT_TRUE(reader.moveByteOffset(2));
    EXPECT_EQ(reader.getByteOffset(), 4u);
    EXPECT_FALSE(reader.moveByteOffset(1));

    // Offset 5 lies past the 4-byte buffer and leaves the position at 4. Offset 2 rewinds, so the
    // next byte read is 3.
    reader.resetOffset(5);
    EXPECT_EQ(reader.getByteOffset(), 4u);
    reader.resetOffset(4);
    EXPECT_EQ(reader.getByteOffset(), 4u);
    reader.resetOffset(2);
    EXPECT_EQ(reader.readBits(8), 3u);
}

// A null, zero-length buffer has no bits and fails any read, but a move of zero bytes is still
// accepted.
TEST(SingleBitReaderTest, EmptyBufferHasNothingToRead) {
    SingleBitReader reader(nullptr, 0);
    EXPECT_FALSE(reader.hasMoreBits());
    EXPECT_EQ(reader.readableBits(32), 0u);
    EXPECT_FALSE(reader.readBits(1).has_value());
    EXPECT_TRUE(reader.moveByteOffset(0));
}

// Reference values computed independently (Python, treating the buffers as one
// bit string): 16 bytes cut into buffers of 3, 1, 5, 2 and 5 bytes, read as
// fields of the listed widths. Several fields span two buffers.
TEST(AggregatedBitReaderTest, MatchesReferenceAcrossBuffers) {
    const std::vector<std::uint8_t> bytes{0x23, 0x7c, 0xcd, 0xdd, 0x87, 0x94, 0x91, 0x55,
                                          0xef, 0xf7, 0xec, 0xb7, 0xa5, 0x9e, 0x05, 0x3d};
    const std::vector<std::size_t> cuts{3, 1, 5, 2, 5};
    // The widths add up to 128 bits, exactly the 16 bytes, so every bit is consumed and bytesLeft
    // ends at 0.
    const struct {
        std::uint64_t bits;
        std::uint32_t value;
    } reads[] = {
        {5, 0x4}, {1, 0x0},      {6, 0x37},    {1, 0x1},   {18, 0x266EE}, {27, 0x61E5245}, {22, 0x15EFF7},
        {1, 0x1}, {20, 0xD96F4}, {13, 0x1678}, {10, 0x53}, {2, 0x3},      {2, 0x1},
    };
    AggregatedBitReader reader;
    std::size_t at = 0;
    // Slices the 16 bytes into consecutive readers of 3, 1, 5, 2 and 5 bytes. at advances by each
    // cut, so the slices cover the buffer once with no gap.
    for (std::size_t cut : cuts) {
        reader.addReader(std::make_unique<SingleBitReader>(bytes.data() + at, cut));
        at += cut;
    }
    EXPECT_EQ(reader.getSize(), bytes.size());
    std::uint64_t position = 0;
    // Before each read, readableBits with a large cap must equal all remaining bits across the
    // readers. After each read, the byte and bit offsets must add up to the running bit count, so
    // offsets are relative to the whole chain, not to the current buffer.
    for (const auto& read : reads) {
        EXPECT_EQ(reader.readableBits(1000), bytes.size() * 8 - position);
        const auto value = reader.readBits(read.bits);
        ASSERT_TRUE(value.has_value()) << "at bit " << position;
        EXPECT_EQ(*value, read.value) << "at bit " << position;
        position += read.bits;
        EXPECT_EQ(reader.getByteOffset() * 8 + reader.getBitOffset(), position);
    }
    EXPECT_EQ(reader.bytesLeft(), 0u);
}

// After 4 bits of 0xAB, a 32-bit read takes the first reader's remaining 12 bits (B, CD) and 20
// bits of the second (EF, 01, 2), giving 0xBCDEF012. The 36 bits end at byte 4, bit 4.
TEST(AggregatedBitReaderTest, FullWidthReadsAcrossABoundary) {
    const std::vector<std::uint8_t> first{0xAB, 0xCD};
    const std::vector<std::uint8_t> second{0xEF, 0x01, 0x23, 0x45, 0x67};
    AggregatedBitReader reader;
    reader.addReader(Reader(first));
    reader.addReader(Reader(second));
    EXPECT_EQ(reader.readBits(4), 0xAu);
    EXPECT_EQ(reader.readBits(32), 0xBCDEF012u);
    EXPECT_EQ(reader.getByteOffset(), 4u);
    EXPECT_EQ(reader.getBitOffset(), 4u);

    // A drained current reader: the whole 32-bit field comes from the next one.
    const std::vector<std::uint8_t> one{0xAB};
    const std::vector<std::uint8_t> four{0x01, 0x02, 0x03, 0x04};
    AggregatedBitReader drained;
    drained.addReader(Reader(one));
    drained.addReader(Reader(four));
    EXPECT_EQ(drained.readBits(8), 0xABu);
    EXPECT_EQ(drained.readBits(32), 0x01020304u);
}

// The 8-bit field is the low nibble B of 0xAB followed by the high nibble C of 0xCD, which leaves
// the position at byte 1, bit 4 of the chain.
TEST(AggregatedBitReaderTest, TwoSmallBuffers) {
    const std::vector<std::uint8_t> a{0xAB}, b{0xCD};
    AggregatedBitReader reader;
    reader.addReader(Reader(a));
    reader.addReader(Reader(b));
    EXPECT_EQ(reader.readBits(4), 0xAu);
    EXPECT_EQ(reader.readBits(8), 0xBCu);
    EXPECT_EQ(reader.getByteOffset(), 1u);
    EXPECT_EQ(reader.getBitOffset(), 4u);
}

// With no next reader, a read that would cross the end fails with a log and, unlike the
// single-reader overrun, consumes nothing. The bit offset stays 3, and the remaining 01011 of 0xAB
// still reads as 0xB.
TEST(AggregatedBitReaderTest, ReadPastTheOnlyReaderConsumesNothing) {
    const std::vector<std::uint8_t> a{0xAB};
    AggregatedBitReader reader;
    reader.addReader(Reader(a));
    ASSERT_EQ(reader.readBits(3), 5u);
    LogCapture capture;
    EXPECT_FALSE(reader.readBits(6).has_value());
    EXPECT_NE(capture.Take().find("missing next reader"), std::string::npos);
    EXPECT_EQ(reader.getBitOffset(), 3u);
    EXPECT_EQ(reader.readBits(5), 0xBu);
}

// Moving to 3, the end of the first reader, keeps that reader current, and the next read continues
// into the second reader with 4. Moving to 4 puts the second reader at its byte 1. Moving to 9
// exceeds the 8 total bytes, fails, and leaves the position at 0.
TEST(AggregatedBitReaderTest, MoveByteOffsetWalksTheReaders) {
    const std::vector<std::uint8_t> three{1, 2, 3}, five{4, 5, 6, 7, 8};
    const struct {
        std::uint64_t count;
        bool ok;
        std::uint64_t position;
        std::uint32_t nextByte;  // 0 when nothing follows in the current reader
    } cases[] = {
        {3, true, 3, 4},  // first reader moved to its end stays current
        {4, true, 4, 5},  // second reader current at byte 1
        {8, true, 8, 0},
        {9, false, 0, 1},
    };
    // Each case builds a fresh two-reader chain, so moves do not accumulate between cases.
    for (const auto& c : cases) {
        AggregatedBitReader reader;
        reader.addReader(Reader(three));
        reader.addReader(Reader(five));
        EXPECT_EQ(reader.moveByteOffset(c.count), c.ok) << c.count;
        EXPECT_EQ(reader.getByteOffset(), c.position) << c.count;
        if (c.nextByte != 0) {
            EXPECT_EQ(reader.readBits(8), c.nextByte) << c.count;
        }
    }
}

TEST(AggregatedBitReaderTest, ResetOffsetSelectsTheReaderHoldingThePosition) {
    const std::vector<std::uint8_t> three{1, 2, 3}, five{4, 5, 6, 7, 8};
    AggregatedBitReader reader;
    reader.addReader(Reader(three));
    reader.addReader(Reader(five));
    ASSERT_TRUE(reader.moveByteOffset(6));
    // Offset 1 falls in the first reader. The later reader is rewound too, so a 32-bit read
    // crosses into it from its start and gives bytes 2, 3, 4, 5; 7 of the 8 bytes remain.
    reader.resetOffset(1);
    EXPECT_EQ(reader.getByteOffset(), 1u);
    EXPECT_EQ(reader.bytesLeft(), 7u);
    // Everything after the selected reader was rewound.
    EXPECT_EQ(reader.readBits(32), 0x02030405u);
    reader.resetOffset(3);  // the end of the first reader, not the start of the second
    EXPECT_EQ(reader.getByteOffset(), 3u);
    reader.resetOffset(9);  // beyond the end: nothing changes
    EXPECT_EQ(reader.getByteOffset(), 3u);
    // At offset 7 only the last byte, 8, is ahead, so 8 bits are readable.
    reader.resetOffset(7);
    // Only what is ahead of the position counts as readable.
    EXPECT_EQ(reader.readableBits(1000), 8u);
    EXPECT_EQ(reader.readBits(8), 8u);

    // A forward reset from the start leaves the first reader unread; its bits
    // are behind the position and cannot be read, so they do not count.
    reader.markAsDone(0);
    // Offset 4 is one byte into the second reader, and the byte offset still counts the first
    // reader's 3 bytes.
    reader.resetOffset(4);
    EXPECT_EQ(reader.getByteOffset(), 4u);
    EXPECT_EQ(reader.readableBits(1000), 32u);
    EXPECT_EQ(reader.readBits(32), 0x05060708u);
    EXPECT_EQ(reader.readableBits(1000), 0u);
}

// markAsDone(n) drops every leading reader that lies wholly within the first n bytes and positions
// the chain at byte n, counted afterwards from the first kept reader. Marking 4 drops the unread
// 3-byte reader with a warning and leaves offset 1, so the next byte is 5. Marking 0 drops nothing
// and returns the chain to its start.
TEST(AggregatedBitReaderTest, MarkAsDoneDropsConsumedReaders) {
    const std::vector<std::uint8_t> three{1, 2, 3}, five{4, 5, 6, 7, 8};
    {
        AggregatedBitReader reader;
        reader.addReader(Reader(three));
        reader.addReader(Reader(five));
        LogCapture capture;
        reader.markAsDone(4);
        EXPECT_NE(capture.Take().find("Removing a reader that has still bytes to be read"),
                  std::string::npos);
        EXPECT_EQ(reader.getSize(), 5u);
        EXPECT_EQ(reader.getByteOffset(), 1u);
        EXPECT_EQ(reader.readBits(8), 5u);
    }
    {
        AggregatedBitReader reader;
        reader.addReader(Reader(three));
        reader.addReader(Reader(five));
        ASSERT_TRUE(reader.moveByteOffset(3));
        LogCapture capture;
        reader.markAsDone(3);  // fully read: dropped without a warning
        EXPECT_EQ(capture.Take().find("Removing"), std::string::npos);
        EXPECT_EQ(reader.getSize(), 5u);
        EXPECT_EQ(reader.readBits(8), 4u);
    }
    {
        AggregatedBitReader reader;
        reader.addReader(Reader(three));
        reader.addReader(Reader(five));
        ASSERT_TRUE(reader.moveByteOffset(6));
        reader.markAsDone(0);
        EXPECT_EQ(reader.getSize(), 8u);
        EXPECT_EQ(reader.getByteOffset(), 0u);
        EXPECT_EQ(reader.readBits(32), 0x01020304u);
        EXPECT_EQ(reader.readBits(32), 0x05060708u);
    }
}

// Reading 16 bits drains both readers. Aligning then has no reader to move to, and the next read
// fails, each with its own log line. Only markAsDone(0), which keeps both readers and restarts at
// byte 0, makes 0xAB readable again.
TEST(AggregatedBitReaderTest, AlignPastTheLastReaderNeedsMarkAsDone) {
    const std::vector<std::uint8_t> a{0xAB}, b{0xCD};
    AggregatedBitReader reader;
    reader.addReader(Reader(a));
    reader.addReader(Reader(b));
    ASSERT_EQ(reader.readBits(16), 0xABCDu);
    LogCapture capture;
    reader.alignToNextByte();
    EXPECT_FALSE(reader.readBits(1).has_value());
    const auto log = capture.Take();
    EXPECT_NE(log.find("No more readers to align to next byte."), std::string::npos);
    EXPECT_NE(log.find("No readers to read bits from."), std::string::npos);
    reader.markAsDone(0);
    EXPECT_EQ(reader.readBits(8), 0xABu);
}

// With no readers, every call fails or returns zero. Eight methods each log one line, while
// bytesLeft, getSize and markAsDone log nothing, which the newline count of 8 confirms.
TEST(AggregatedBitReaderTest, EmptyReaderRefusesEverything) {
    AggregatedBitReader reader;
    LogCapture capture;
    EXPECT_FALSE(reader.readBits(1).has_value());
    EXPECT_EQ(reader.getBitOffset(), 0u);
    EXPECT_EQ(reader.getByteOffset(), 0u);
    EXPECT_FALSE(reader.hasMoreBits());
    EXPECT_EQ(reader.readableBits(8), 0u);
    EXPECT_FALSE(reader.moveByteOffset(0));
    reader.alignToNextByte();
    reader.resetOffset(0);
    EXPECT_EQ(reader.bytesLeft(), 0u);
    EXPECT_EQ(reader.getSize(), 0u);
    reader.markAsDone(5);
    const auto log = capture.Take();
    for (const char* message : {"No readers to read bits from.", "No readers to get bit offset from.",
                                "No readers to get byte offset from.", "No readers to check for more bits.",
                                "No readers to check for readable bits.", "No readers to move byte offset.",
                                "No readers to align to next byte.", "No readers to reset offset."}) {
        EXPECT_NE(log.find(message), std::string::npos) << message;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
}

}  // namespace
}  // namespace KestroUtils
