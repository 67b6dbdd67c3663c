// The binary input records of every kind and version, the aggregate, and the
// position record the streamer sends back.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/src/aggregated_input_model.h"
#include "input/src/input_records.h"
#include "input/src/position_record.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Bytes that a record skips keep this value, so tests can tell written bytes from untouched ones.
constexpr std::uint8_t kFill = 0x30;

// Writes `record` into a buffer pre-filled as the TCP channel does and
// returns the bytes written.
Bytes Write(BaseMessage& record, std::size_t capacity = 64) {
    Bytes buffer(capacity, kFill);
    const std::int64_t n = record.write(buffer.data(), buffer.size(), 0);
    // A record that writes nothing, or fails, yields an empty result.
    if (n <= 0) {
        return {};
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// Little-endian: the lowest byte comes first.
Bytes U32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// An 18-byte version-0 record of kind 0 from its MOUSEINPUT fields.
Bytes Mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    // Byte 0 is version 0 and byte 1 is kind 0, followed by dx, dy, data and flags as four
    // little-endian words, 2 + 16 = 18 bytes.
    Bytes out{0, 0};
    for (auto v : {static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy), data, flags}) {
        const Bytes b = U32(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Kind 1, with the key code in byte 2, flags in byte 3 and the rest zero.
Bytes Key(std::uint8_t code, std::uint8_t flags) {
    Bytes out(18, 0);
    out[1] = 1;
    out[2] = code;
    out[3] = flags;
    return out;
}

struct RecordCase {
    std::string name;
    std::function<std::unique_ptr<BaseMessage>()> make;
    Bytes expected;
    bool discrete;
};

class InputRecordV0Test : public ::testing::TestWithParam<RecordCase> {};

// Checks the exact bytes and whether the record counts as discrete, which is what decides if the
// UDP channel repeats it.
TEST_P(InputRecordV0Test, WritesTheBody) {
    auto record = GetParam().make();
    EXPECT_EQ(Write(*record), GetParam().expected);
    EXPECT_EQ(dynamic_cast<InputModel&>(*record).IsDiscreteEvent(), GetParam().discrete);
}

// Kind 2, with the code point in bytes 2-5 and the down flag in byte 6.
Bytes Unicode(std::uint32_t code, bool down) {
    Bytes out(18, 0);
    out[1] = 2;
    const Bytes b = U32(code);
    std::copy(b.begin(), b.end(), out.begin() + 2);
    out[6] = down ? 1 : 0;
    return out;
}

Bytes Kind(std::uint8_t kind) {
    Bytes out(18, 0);
    out[1] = kind;
    return out;
}

// Only the low byte 0x1D of scancode 0x11D is written; the extended form sets flags 0x03 down and
// 0x01 up, and the plain form 0x02 down. Absolute moves zero-extend 65535 and carry flags 0x8001,
// relative moves 0x0001. Button 7 gets no flag beyond 0x8000, and X1 and X2 put 1 or 2 in the data
// word. Wheel amounts truncate toward zero (−2.7 to −2, 0.4 to 0 but still sent) and saturate
// (1e300 to 0x7FFFFFFF). Buttons, keys, text and wheels are discrete; moves, connect and ping are
// not.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InputRecordV0Test,
    ::testing::Values(
        RecordCase{"Connect", [] { return std::make_unique<ConnectInputV0Model>(); }, Kind(16), false},
        RecordCase{"Ping", [] { return std::make_unique<PingInputV0Model>(); }, Kind(17), false},
        RecordCase{"VirtualKeyDown", [] { return std::make_unique<VirtualKeyInputV0Model>(1, 0x41, true); },
                   Key(0x41, 0x06), true},
        RecordCase{"VirtualKeyUp", [] { return std::make_unique<VirtualKeyInputV0Model>(1, 0x41, false); },
                   Key(0x41, 0x04), true},
        RecordCase{"ExtendedScancodeDown", [] { return std::make_unique<ScancodeInputV0Model>(1, 0x11D, true); },
                   Key(0x1D, 0x03), true},
        RecordCase{"ExtendedScancodeUp", [] { return std::make_unique<ScancodeInputV0Model>(1, 0x11D, false); },
                   Key(0x1D, 0x01), true},
        RecordCase{"ScancodeDown", [] { return std::make_unique<ScancodeInputV0Model>(1, 0x1E, true); },
                   Key(0x1E, 0x02), true},
        RecordCase{"Unicode", [] { return std::make_unique<UnicodeInputV0Model>(1, 0x1F600, true); },
                   Unicode(0x1F600, true), true},
        RecordCase{"AbsoluteMoveZeroExtends",
                   [] { return std::make_unique<AbsoluteMouseInputV0Model>(1, 65535, 7, 3); },
                   Mouse(0xFFFF, 7, 0, 0x8001), false},
        RecordCase{"FingerMove", [] { return std::make_unique<FingerMoveInputV0Model>(1, 10, 20); },
                   Mouse(10, 20, 0, 0x8001), false},
        RecordCase{"RelativeMove", [] { return std::make_unique<RelativeMouseInputV0Model>(1, -5, 9); },
                   Mouse(-5, 9, 0, 0x0001), false},
        RecordCase{"LeftDown",
                   [] { return std::make_unique<MouseButtonInputV0Model>(1, kMouseButtonLeft, 4, 5, true); },
                   Mouse(4, 5, 0, 0x8002), true},
        RecordCase{"RightUp",
                   [] { return std::make_unique<MouseButtonInputV0Model>(1, kMouseButtonRight, 0, 0, false); },
                   Mouse(0, 0, 0, 0x8010), true},
        RecordCase{"MiddleDown",
                   [] { return std::make_unique<MouseButtonInputV0Model>(1, kMouseButtonMiddle, 0, 0, true); },
                   Mouse(0, 0, 0, 0x8020), true},
        RecordCase{"X1Down", [] { return std::make_unique<MouseButtonInputV0Model>(1, kMouseButtonX1, 0, 0, true); },
                   Mouse(0, 0, 1, 0x8080), true},
        RecordCase{"X2Up", [] { return std::make_unique<MouseButtonInputV0Model>(1, kMouseButtonX2, 0, 0, false); },
                   Mouse(0, 0, 2, 0x8100), true},
        RecordCase{"Button7", [] { return std::make_unique<MouseButtonInputV0Model>(1, 7, -1, 2, true); },
                   Mouse(-1, 2, 0, 0x8000), true},
        RecordCase{"FingerTouch", [] { return std::make_unique<FingerTouchInputV0Model>(1, 3, 4, false); },
                   Mouse(3, 4, 0, 0x8004), true},
        RecordCase{"HorWheelTruncates", [] { return std::make_unique<HorScrollWheelInputV0Model>(1, -2.7); },
                   Mouse(0, 0, 0xFFFFFFFE, 0x1000), true},
        RecordCase{"VertWheelSmallStillSent", [] { return std::make_unique<VertScrollWheelInputV0Model>(1, 0.4); },
                   Mouse(0, 0, 0, 0x0800), true},
        RecordCase{"VertWheelHuge", [] { return std::make_unique<VertScrollWheelInputV0Model>(1, 1e300); },
                   Mouse(0, 0, 0x7FFFFFFF, 0x0800), true}),
    [](const auto& info) { return info.param.name; });

// The 18-byte body comes first, then byte 18 untouched, byte 19 the sequence 5, and bytes 20-23
// the low 32 bits of time 0x123456789, written as 89 67 45 23.
TEST(InputRecordTest, VersionTwoVirtualKeyMatchesTheLayout) {
    VirtualKeyInputV2Model record(5, 0x123456789ULL, 0x41, true);
    Bytes expected = Key(0x41, 0x06);
    expected[0] = 2;
    expected.push_back(kFill);  // byte 18 is left as the buffer held it
    expected.push_back(5);
    for (auto b : {0x89, 0x67, 0x45, 0x23}) {
        expected.push_back(static_cast<std::uint8_t>(b));
    }
    EXPECT_EQ(Write(record), expected);
    EXPECT_EQ(record.GetSize(), 24u);
}

TEST(InputRecordTest, VersionsWriteTheirSizeVersionSequenceAndStream) {
    // Version 1 writes 20 bytes: the body, then 4 in byte 18 and 9 in byte 19, with no time field.
    AbsoluteMouseInputV1Model v1(9, 77, 1, 2, 4);
    const Bytes b1 = Write(v1);
    ASSERT_EQ(b1.size(), 20u);
    EXPECT_EQ(b1[0], 1);
    EXPECT_EQ(b1[18], 4);
    EXPECT_EQ(b1[19], 9);

    // A version-2 touch leaves byte 18 as the buffer held it and writes the time 0xAABBCCDD
    // little-endian in bytes 20-23.
    FingerTouchInputV2Model touch(3, 0xAABBCCDD, 1, 1, true);
    const Bytes b2 = Write(touch);
    ASSERT_EQ(b2.size(), 24u);
    EXPECT_EQ(b2[18], kFill) << "a touch carries no stream index";
    EXPECT_EQ(b2[19], 3);
    EXPECT_EQ(Bytes(b2.begin() + 20, b2.end()), U32(0xAABBCCDD));

    // A connect record built with 0 writes kind 16, then a zero sequence and four zero time bytes
    // after the untouched byte 18.
    ConnectInputV2Model connect(0);
    Bytes expected = Kind(16);
    expected[0] = 2;
    expected.push_back(kFill);
    for (int i = 0; i < 5; ++i) {
        expected.push_back(0);
    }
    EXPECT_EQ(Write(connect), expected);
}

// A wheel of 0.0 writes nothing and reports size 0. For version 2 the failure is logged once by
// each layer that tried, two lines in all.
TEST(InputRecordTest, EmptyWheelWritesNothingAndLogsPerLayer) {
    HorScrollWheelInputV0Model v0(1, 0.0);
    EXPECT_TRUE(Write(v0).empty());
    EXPECT_EQ(v0.GetSize(), 0u);

    VertScrollWheelInputV2Model v2(0, 1, 0.0);
    std::int64_t n = -5;
    Bytes buffer(64, 0);
    const std::string log = KestroTest::CaptureLog([&] { n = v2.write(buffer.data(), buffer.size(), 0); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(v2.GetSize(), 0u);
    std::size_t count = 0;
    for (auto at = log.find("failed to write v0 header"); at != std::string::npos;
         at = log.find("failed to write v0 header", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << log;
}

// A 24-byte version-2 record writes nothing at capacities 0, 17 and 23, and the spare byte past
// the capacity shows that no byte was touched. An 18-byte version-0 record fits at offset 22 of 40
// (22 + 18 = 40) but not at 23 (41), and an offset past the capacity writes nothing.
TEST(InputRecordTest, RecordThatDoesNotFitWritesNothing) {
    for (std::size_t capacity : {0u, 17u, 23u}) {
        ScancodeInputV2Model record(0, 1, 0x1E, true);
        Bytes buffer(capacity + 1, 0xEE);
        EXPECT_EQ(record.write(buffer.data(), capacity, 0), 0) << capacity;
        EXPECT_EQ(buffer, Bytes(capacity + 1, 0xEE)) << "nothing touched at capacity " << capacity;
    }
    ScancodeInputV0Model v0(1, 0x1E, true);
    Bytes buffer(40, 0);
    EXPECT_EQ(v0.write(buffer.data(), 40, 23), 0);
    EXPECT_EQ(v0.write(buffer.data(), 40, 22), 18);
    EXPECT_EQ(v0.write(buffer.data(), 40, 41), 0);
}

TEST(InputRecordTest, RelativePendingSumsSaturatesAndKeepsFirstTimeLow32) {
    // Only the low 32 bits of the first time are kept (0x1'0000'0005 gives 5), the deltas add up
    // (3 + 2, −4 − 1), and the base record itself writes nothing.
    RelativeMouseInputBaseModel pending(0x1'0000'0005ULL, 3, -4);
    pending.Add(2, -1);
    EXPECT_EQ(pending.GetDx(), 5);
    EXPECT_EQ(pending.GetDy(), -5);
    EXPECT_EQ(pending.GetTime(), 5u);
    Bytes buffer(64, 0);
    EXPECT_EQ(pending.write(buffer.data(), buffer.size(), 0), 0);

    // Sums clamp at the int32 limits instead of wrapping: 5 + INT32_MAX stays at INT32_MAX, and −5
    // + INT32_MIN stays at INT32_MIN.
    pending.Add(INT32_MAX, INT32_MIN);
    EXPECT_EQ(pending.GetDx(), INT32_MAX);
    EXPECT_EQ(pending.GetDy(), INT32_MIN);
}

// Three 24-byte records give 72 bytes back to back, and the zero wheel adds nothing. Each entry
// keeps its own layout at offset 24·i: version 2, dx i in byte 2, sequence 0 in byte 19 and time
// low byte 100 + i in byte 20. An empty aggregate writes 0.
TEST(AggregatedInputTest, WritesRecordsBackToBackInOrder) {
    AggregatedInputModel aggregate;
    for (int i = 0; i < 3; ++i) {
        aggregate.Add(std::make_unique<RelativeMouseInputV2Model>(0, 100 + i, i, -i));
    }
    aggregate.Add(std::make_unique<HorScrollWheelInputV2Model>(0, 1, 0.0));  // adds nothing
    EXPECT_EQ(aggregate.GetSize(), 72u);
    const Bytes out = Write(aggregate, 100);
    ASSERT_EQ(out.size(), 72u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[24 * i], 2);
        EXPECT_EQ(out[24 * i + 2], i);
        EXPECT_EQ(out[24 * i + 19], 0);
        EXPECT_EQ(out[24 * i + 20], 100 + i);
    }
    AggregatedInputModel empty;
    Bytes buffer(8, 0);
    EXPECT_EQ(empty.write(buffer.data(), buffer.size(), 0), 0);
}

// 72 bytes do not fit in 71, so the third entry fails at offset 48 and the whole write returns −1
// rather than a partial length. MaxEntries gives 1500 / 24 = 62 whole entries, and 0 for a record
// size of 0.
TEST(AggregatedInputTest, AnEntryThatDoesNotFitFailsTheWholeMessage) {
    AggregatedInputModel aggregate;
    for (int i = 0; i < 3; ++i) {
        aggregate.Add(std::make_unique<RelativeMouseInputV2Model>(0, 1, 1, 1));
    }
    Bytes buffer(71, 0);
    std::int64_t n = 0;
    const std::string log = KestroTest::CaptureLog([&] { n = aggregate.write(buffer.data(), buffer.size(), 0); });
    EXPECT_EQ(n, -1);
    EXPECT_NE(log.find("input: Write task to aggregated (71) error: -1 : 48"), std::string::npos) << log;
    EXPECT_EQ(AggregatedInputModel::MaxEntries(1500, 24), 62u);
    EXPECT_EQ(AggregatedInputModel::MaxEntries(1500, 0), 0u);
}

struct PositionCase {
    std::string name;
    Bytes bytes;
    PositionRecord::Result result;
    std::int32_t x;
    std::int32_t y;
    std::uint8_t sequence;
    std::uint8_t stream;
};

class PositionRecordTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PositionRecordTest, Parses) {
    const auto& c = GetParam();
    PositionRecord record;
    EXPECT_EQ(PositionRecord::Parse(c.bytes.data(), c.bytes.size(), record), c.result);
    if (c.result == PositionRecord::Result::kPosition) {
        EXPECT_EQ(record.x, c.x);
        EXPECT_EQ(record.y, c.y);
        EXPECT_EQ(record.sequence, c.sequence);
        EXPECT_EQ(record.streamIndex, c.stream);
    }
}

// V1 reads x 0x10 = 16 and y FE FF FF FF = −2. V0 leaves sequence and stream at their defaults.
// Nine bytes are too short for version 1 and four for version 0, a lone 255 needs no more bytes,
// and version 2 is wrong.
INSTANTIATE_TEST_SUITE_P(
    Records, PositionRecordTest,
    ::testing::Values(
        PositionCase{"V1", {1, 0x10, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 7, 2}, PositionRecord::Result::kPosition, 16,
                     -2, 7, 2},
        PositionCase{"V0", {0, 5, 0, 0, 0, 6, 0, 0, 0}, PositionRecord::Result::kPosition, 5, 6, 0, 0},
        PositionCase{"V1Short", {1, 5, 0, 0, 0, 6, 0, 0, 0}, PositionRecord::Result::kTooShort, 0, 0, 0, 0},
        PositionCase{"V0Short", {0, 5, 0, 0}, PositionRecord::Result::kTooShort, 0, 0, 0, 0},
        PositionCase{"Empty", {}, PositionRecord::Result::kTooShort, 0, 0, 0, 0},
        PositionCase{"Ignored", {255}, PositionRecord::Result::kIgnored, 0, 0, 0, 0},
        PositionCase{"Version2", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, PositionRecord::Result::kWrongVersion, 0, 0, 0,
                     0}),
    [](const auto& info) { return info.param.name; });

// 250 before 3 counts as older, because 250 − 3 = 247 > 128 is taken as a wrap. 3 before 250 is
// not older, since 247 is not below 128, and a gap of exactly 128 is older in neither direction.
TEST(PositionRecordTest, OlderWithinTheWrapWindow) {
    EXPECT_TRUE(PositionRecord::IsOlder(4, 5));
    EXPECT_FALSE(PositionRecord::IsOlder(5, 5));
    EXPECT_FALSE(PositionRecord::IsOlder(6, 5));
    EXPECT_TRUE(PositionRecord::IsOlder(250, 3));  // 3 came after the wrap
    EXPECT_FALSE(PositionRecord::IsOlder(3, 250));
    EXPECT_FALSE(PositionRecord::IsOlder(0, 128));  // exactly 128 apart: not older
}

}  // namespace
