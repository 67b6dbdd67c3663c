/*
 * Exercises the framing and decoding entry points: ReadSizePrefix and IsAcceptableMessageSize on
 * the 4-byte length prefix, and ParseMessage and Deserialize on buffers that are whole, partial,
 * concatenated, misaligned or hand-built. Messages come from Serialize on records or from
 * flatbuffers builders wrapped by Frame, and are fed to the support header's receivers, whose
 * recorded calls show which callbacks fired. Deserialize returns the bytes it consumed, or
 * kResultIncomplete, kResultInvalid or kResultNotHandled. ParseMessage returns 0 on success. The
 * last tests check the header the encoders write and the sequence counter that every thread
 * shares.
 */
#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "message_test_support.h"

namespace Kestro::Protocols {
namespace {

using Testing::Frame;
using Testing::InputChannelLike;
using Testing::RawTable;
using Testing::Recorder;
using Testing::StreamObserverLike;

// Builds a frame whose prefix can disagree with its length: the prefix is copied raw and the body
// is zero-filled. WithPrefix(64, 16) gives 20 bytes that claim 68.
std::vector<uint8_t> WithPrefix(uint32_t prefix, size_t body_bytes) {
    std::vector<uint8_t> bytes(4 + body_bytes, 0);
    // The copy keeps host byte order, so the prefix reads correctly only on a little-endian host.
    std::memcpy(bytes.data(), &prefix, 4);  // little-endian host
    return bytes;
}

std::vector<uint8_t> ChannelTypeBytes(ChannelType::TypeName type, int32_t output) {
    ChannelType::ChannelTypeMessage message;
    message.type = type;
    message.outputId = output;
    return Serialize(message);
}

// Builds a streamer-side Position message that the client never sends, through the generated
// builders. Only x and y vary, so tests can find their values in the callback.
std::vector<uint8_t> PositionBytes(int16_t x, int16_t y) {
    flatbuffers::FlatBufferBuilder builder;
    const auto position = Inputs::CreatePosition(builder, 7, 2, x, y);
    const auto body = Inputs::CreateServerMessage(builder, Inputs::ServerUnion_Position, position.Union());
    return Frame(builder, Commons::Body_InputsServer, body.Union());
}

// ReadSizePrefix returns 0 while fewer than 4 bytes are held. Otherwise it returns the prefix plus
// the 4 prefix bytes, in a type wide enough that 0xFFFFFFFF + 4 does not wrap. Prefix 12 gives 16.
TEST(ReadSizePrefix, CountsPrefixAndCannotWrap) {
    const uint8_t max[] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t twelve[] = {12, 0, 0, 0, 0xAA};
    EXPECT_EQ(ReadSizePrefix(nullptr, 0), 0u);
    EXPECT_EQ(ReadSizePrefix(max, 3), 0u);
    EXPECT_EQ(ReadSizePrefix(twelve, 5), 16u);
    EXPECT_EQ(ReadSizePrefix(max, 4), 0xFFFFFFFFull + 4);
}

// Sizes here include the prefix. A size of 4 holds a prefix and no body, so 5 is the smallest
// accepted size and kMaxMessageSize + 4 the largest.
TEST(ReadSizePrefix, AcceptableSizesAreBounded) {
    EXPECT_FALSE(IsAcceptableMessageSize(0));
    EXPECT_FALSE(IsAcceptableMessageSize(4));
    EXPECT_TRUE(IsAcceptableMessageSize(5));
    EXPECT_TRUE(IsAcceptableMessageSize(kMaxMessageSize + 4));
    EXPECT_FALSE(IsAcceptableMessageSize(kMaxMessageSize + 5));
    EXPECT_FALSE(IsAcceptableMessageSize(0xFFFFFFFFull + 4));
}

TEST(ParseMessage, FramingEdges) {
    const auto message = ChannelTypeBytes(ChannelType::kMicro, 3);
    const size_t whole = message.size();
    auto with_tail = message;
    // Appends the first 6 bytes of a copy so that a second, partial message follows the first.
    with_tail.insert(with_tail.end(), message.begin(), message.begin() + 6);  // part of a second message

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, kResultIncomplete},
        {"three prefix bytes", {message.begin(), message.begin() + 3}, kResultIncomplete},
        {"prefix only", {message.begin(), message.begin() + 4}, kResultIncomplete},
        {"all but the last byte", {message.begin(), message.end() - 1}, kResultIncomplete},
        {"prefix 0", WithPrefix(0, 0), kResultInvalid},
        {"prefix 4, no room for a table", WithPrefix(4, 4), kResultInvalid},
        // 0xFFFFFFFF + 4 wraps to 3 in 32 bits; it must be refused, not read.
        {"prefix that would wrap", WithPrefix(0xFFFFFFFF, 12), kResultInvalid},
        {"prefix beyond the maximum size", WithPrefix(static_cast<uint32_t>(kMaxMessageSize + 1), 8),
         kResultInvalid},
        {"prefix larger than the bytes held", WithPrefix(64, 16), kResultIncomplete},
        {"whole message", message, static_cast<int>(whole)},
        {"message then part of the next", with_tail, static_cast<int>(whole)},
    };
    // A callback must fire exactly once for a positive result and never for an incomplete or
    // invalid input, including the case with trailing bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        EXPECT_EQ(Deserialize(c.bytes.data(), c.bytes.size(), &recorder), c.expected);
        EXPECT_EQ(recorder.calls.size(), c.expected > 0 ? 1u : 0u);
    }
}

// Deserialize consumes one message per call. The caller advances by the returned count to reach
// the next one, and a second call on the remainder yields the second message.
TEST(ParseMessage, ConcatenatedMessagesDecodeOneAtATime) {
    auto stream = ChannelTypeBytes(ChannelType::kInputs, 1);
    const auto second = ChannelTypeBytes(ChannelType::kClipboard, 2);
    const size_t first_size = stream.size();
    stream.insert(stream.end(), second.begin(), second.end());

    StreamObserverLike observer;
    EXPECT_EQ(Deserialize(stream.data(), stream.size(), &observer), static_cast<int>(first_size));
    EXPECT_EQ(Deserialize(stream.data() + first_size, stream.size() - first_size, &observer),
              static_cast<int>(second.size()));
    ASSERT_EQ(observer.received.size(), 2u);
    EXPECT_EQ(observer.received[0].type, ChannelType::kInputs);
    EXPECT_EQ(observer.received[1].type, ChannelType::kClipboard);
    EXPECT_EQ(observer.received[1].outputId, 2);
}

// A parse that fails with kResultIncomplete must not reset or replace parsed.infos. The pointer
// from the earlier success is compared before and after.
TEST(ParseMessage, FailureLeavesAnEarlierResultUntouched) {
    const auto good = ChannelTypeBytes(ChannelType::kCursor, 0);
    ParsedMessage parsed;
    ASSERT_EQ(ParseMessage(good.data(), good.size(), parsed), 0);
    EXPECT_EQ(parsed.id, kChannelType);
    const auto* infos = parsed.infos.get();
    EXPECT_EQ(ParseMessage(good.data(), 3, parsed), kResultIncomplete);
    EXPECT_EQ(parsed.infos.get(), infos);
}

// The body is copied to start 1 to 7 bytes into a fresh vector, so the 64-bit header fields sit at
// several alignments. Decoding must still give the same x and y each time.
TEST(ParseMessage, MisalignedBufferStillDecodes) {
    const auto message = PositionBytes(-5, 9);
    std::vector<uint8_t> storage(message.size() + 8);
    for (size_t shift = 1; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        std::copy(message.begin(), message.end(), storage.begin() + shift);
        InputChannelLike channel;
        EXPECT_EQ(Deserialize(storage.data() + shift, message.size(), &channel),
                  static_cast<int>(message.size()));
        ASSERT_EQ(channel.received.size(), 1u);
        EXPECT_EQ(channel.received[0].x, -5);
        EXPECT_EQ(channel.received[0].y, 9);
    }
}

// Builds the root table by hand so that the body type can be absent or outside the known values.
// Of the cases here, only body type 11 parses and maps to kChannelType. Absent, 0, 12 and 255 all
// give kResultNotHandled.
TEST(ParseMessage, BodyTypeDecidesTheMessageId) {
    struct Case {
        const char* name;
        std::optional<uint8_t> body_type;
        int expected;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, kResultNotHandled},
        {"zero", 0, kResultNotHandled},
        {"twelve", 12, kResultNotHandled},
        {"255", 255, kResultNotHandled},
        {"channel type", 11, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flatbuffers::FlatBufferBuilder builder;
        const auto body = RawTable(builder).Finish();  // an empty table verifies as any body
        RawTable root(builder);
        root.Scalar<uint8_t>(Commons::Message::VT_VERSION, 1)
            .Scalar<int64_t>(Commons::Message::VT_SEQUENCE, 5);
        if (c.body_type) {
            root.Scalar<uint8_t>(Commons::Message::VT_BODY_TYPE, *c.body_type)
                .Offset(Commons::Message::VT_BODY, body);
        }
        // The root offset is recast to a Message offset only to satisfy FinishSizePrefixed's
        // signature, so the buffer carries the same length prefix as encoded messages.
        builder.FinishSizePrefixed(flatbuffers::Offset<Commons::Message>(root.Finish().o));
        std::vector<uint8_t> bytes(builder.GetBufferPointer(),
                                   builder.GetBufferPointer() + builder.GetSize());
        ParsedMessage parsed;
        EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), parsed), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(parsed.id, kChannelType);
        }
    }
}

// Which messages reach a receiver depends on the pointer type passed to Deserialize. Through a
// ClientDeserializeCallbacks pointer, the Recorder does not get the channel-type message even
// though it implements OnChannelTypeMessage. Its call list ends with only "position".
TEST(Deserialize, ReceiversGetOnlyTheMessagesTheyImplement) {
    Inputs::Client::MouseMove move;
    move.x = 3;
    const auto client_message = Serialize(move);
    const auto channel_type = ChannelTypeBytes(ChannelType::kController, 0);
    const auto position = PositionBytes(1, 2);

    Recorder all;
    StreamObserverLike observer;
    InputChannelLike input;
    ChannelManager::ClientDeserializeCallbacks* client = &all;

    // Client messages are never received by this program.
    EXPECT_EQ(Testing::DeserializeAll(client_message, all), kResultNotHandled);
    EXPECT_EQ(Deserialize(client_message.data(), client_message.size(), &observer), kResultNotHandled);
    // The channel-type message is for the stream observer only.
    EXPECT_EQ(Deserialize(channel_type.data(), channel_type.size(), client), kResultNotHandled);
    EXPECT_EQ(Deserialize(channel_type.data(), channel_type.size(), &input), kResultNotHandled);
    EXPECT_GT(Deserialize(channel_type.data(), channel_type.size(), &observer), 0);
    // Streamer messages are not for the stream observer.
    EXPECT_EQ(Deserialize(position.data(), position.size(), &observer), kResultNotHandled);
    EXPECT_GT(Deserialize(position.data(), position.size(), client), 0);
    EXPECT_GT(Deserialize(position.data(), position.size(), &input), 0);
    // No receiver at all.
    EXPECT_EQ(Deserialize(position.data(), position.size(), static_cast<InputChannelLike*>(nullptr)),
              kResultNotHandled);

    EXPECT_EQ(observer.received.size(), 1u);
    EXPECT_EQ(input.received.size(), 1u);
    EXPECT_EQ(all.calls, std::vector<std::string>{"position"});
}

// Out-of-range types are clamped twice. Serialize writes 5 for any value outside 0..4, such as 9
// or -1, and reading maps 5 to kUnknown. outputId, here -7, passes through unchanged.
TEST(ChannelTypeMessage, TypeIsClampedBothWays) {
    struct Case {
        int32_t written;
        uint8_t on_wire;
        ChannelType::TypeName read;
    };
    const std::vector<Case> cases = {
        {0, 0, ChannelType::kCursor},  {4, 4, ChannelType::kMicro},    {5, 5, ChannelType::kUnknown},
        {9, 5, ChannelType::kUnknown}, {-1, 5, ChannelType::kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const auto bytes = ChannelTypeBytes(static_cast<ChannelType::TypeName>(c.written), -7);
        auto parsed = Testing::MustParse(bytes);
        const auto* body = parsed.root()->body_as_ChannelType();
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->type(), c.on_wire);
        StreamObserverLike observer;
        ASSERT_GT(Deserialize(bytes.data(), bytes.size(), &observer), 0);
        EXPECT_EQ(observer.received.at(0).type, c.read);
        EXPECT_EQ(observer.received.at(0).outputId, -7);
    }

    // A type byte beyond the enumeration, and a table without fields.
    for (const auto& [type_byte, expected] :
         std::vector<std::pair<std::optional<uint8_t>, ChannelType::TypeName>>{
             {9, ChannelType::kUnknown}, {std::nullopt, ChannelType::kCursor}}) {
        flatbuffers::FlatBufferBuilder builder;
        RawTable table(builder);
        if (type_byte) {
            table.Scalar<uint8_t>(ChannelType::Message::VT_TYPE, *type_byte);
        }
        const auto bytes = Frame(builder, Commons::Body_ChannelType, table.Finish());
        StreamObserverLike observer;
        ASSERT_GT(Deserialize(bytes.data(), bytes.size(), &observer), 0);
        EXPECT_EQ(observer.received.at(0).type, expected);
        EXPECT_EQ(observer.received.at(0).outputId, 0);
    }
}

TEST(ChannelTypeMessage, PrintableNames) {
    const std::vector<std::pair<int32_t, std::string_view>> cases = {
        {0, "kCursor"}, {1, "kInputs"},  {2, "kController"},      {3, "kClipboard"},
        {4, "kMicro"},  {5, "kUnknown"}, {6, "Invalid TypeName"}, {200, "Invalid TypeName"},
    };
    // Values past kUnknown, such as 6 and 200, print as "Invalid TypeName" rather than failing.
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(ChannelType::ToString(static_cast<ChannelType::TypeName>(value)), name);
    }
}

// The two steady_clock readings bracket the encoding, so the stored timestamp must come from the
// same clock in microseconds. The prefix must equal the full buffer size, prefix included.
TEST(Encoding, RootCarriesVersionSequenceAndPrefix) {
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const auto bytes = ChannelTypeBytes(ChannelType::kInputs, 0);
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    EXPECT_EQ(ReadSizePrefix(bytes.data(), bytes.size()), bytes.size());
    auto parsed = Testing::MustParse(bytes);
    EXPECT_EQ(parsed.root()->version(), 1);
    EXPECT_GT(parsed.root()->sequence(), 0);
    EXPECT_GE(parsed.root()->timestamp(), before);
    EXPECT_LE(parsed.root()->timestamp(), after);

    StreamObserverLike observer;
    ASSERT_GT(Deserialize(bytes.data(), bytes.size(), &observer), 0);
    EXPECT_EQ(observer.received[0].header.version, 1);
    EXPECT_EQ(observer.received[0].header.sequence, parsed.root()->sequence());
    EXPECT_EQ(observer.received[0].header.timestamp, parsed.root()->timestamp());
}

// Four threads encode 200 messages each, alternating two message kinds. Each thread's numbers must
// rise in order. The 800 numbers together must hold no repeats and span exactly 800 consecutive
// values, max - min + 1.
TEST(Encoding, SequenceIsSharedByAllThreadsWithoutGapsOrRepeats) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kPerThread; ++i) {
                // Any kind of message takes the next number.
                const auto bytes = (i % 2 == 0) ? Serialize(Inputs::Client::Ping{})
                                                : Serialize(Cursor::Client::RequestCursor{});
                ParsedMessage parsed;
                if (ParseMessage(bytes.data(), bytes.size(), parsed) == 0) {
                    seen[t].push_back(parsed.infos->root->sequence());
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<int64_t> all;
    for (const auto& values : seen) {
        // A counter shared across threads still hands each thread increasing values, because a
        // thread takes its numbers one after another.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        all.insert(all.end(), values.begin(), values.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // With duplicates already excluded by the previous check, this span test rules out gaps. For
    // example, 800 unique values from 10 to 809 pass, and a gap would push the span past 800.
    EXPECT_EQ(all.back() - all.front() + 1, static_cast<int64_t>(all.size()));
}

}  // namespace
}  // namespace Kestro::Protocols
