/*
 * Checks the wire format of process messages. EncodeMessageFrame builds a header plus payload,
 * DecodeMessagePayload turns a payload back into a message or a WireError, and FrameDecoder cuts
 * frames out of a byte stream fed in pieces. Round trips check that every value type comes back
 * unchanged, with its order and edge values. Hand-built payloads check that each kind of malformed
 * content is refused with its own reason. Stream tests check that frames are found across any
 * split and that bad framing stops the decoder for good.
 */
#include "platform/browser/ipc_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace KestroPlatform {
namespace {

// Drops the first kFrameHeaderSize bytes, leaving what DecodeMessagePayload expects.
std::vector<uint8_t> Payload(const std::vector<uint8_t>& frame) {
    return {frame.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize), frame.end()};
}

// An empty frame means the encoder refused the message. Either failure is recorded, but the
// decoded message is returned anyway, possibly null, so callers must check it.
CefRefPtr<CefProcessMessage> RoundTrip(const CefProcessMessage& message) {
    const auto frame = EncodeMessageFrame(message);
    EXPECT_FALSE(frame.empty());
    auto decoded = DecodeMessagePayload(Payload(frame));
    EXPECT_EQ(decoded.error, WireError::None);
    return decoded.message;
}

TEST(IpcWire, EveryValueKindSurvivesTheTripWithItsTypeAndOrder) {
    auto message = CefProcessMessage::Create("globalState");
    // The source is set so the main-frame flag and the origin are checked on the way back too.
    message->SetSource({true, "https://menu.example"});
    auto list = message->GetArgumentList();
    list->SetNull(0);
    list->SetBool(1, true);
    // Edge values follow: the lowest int32, a negative zero whose sign must survive, non-ASCII
    // text, binary holding both 0 and 255, and an infinity inside a nested list.
    list->SetInt(2, std::numeric_limits<int32_t>::min());
    list->SetDouble(3, -0.0);
    list->SetString(4, "h\xC3\xA9llo");
    list->SetBinary(5, {0, 255, 7});
    auto dictionary = CefDictionaryValue::Create();
    // Keys go in z before a, and the decoded keys must keep that order rather than a sorted one.
    dictionary->SetInt("z", 1);
    dictionary->SetInt("a", 2);
    list->SetDictionary(6, dictionary);
    auto inner = CefListValue::Create();
    inner->SetDouble(0, std::numeric_limits<double>::infinity());
    list->SetList(7, inner);
    list->SetSize(9);  // element 8 stays invalid

    const auto back = RoundTrip(*message);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetName(), "globalState");
    EXPECT_TRUE(back->GetSource().mainFrame);
    EXPECT_EQ(back->GetSource().origin, "https://menu.example");
    const auto args = back->GetArgumentList();
    ASSERT_EQ(args->GetSize(), 9u);
    const CefValueType expected[] = {VTYPE_NULL,   VTYPE_BOOL,       VTYPE_INT,  VTYPE_DOUBLE, VTYPE_STRING,
                                     VTYPE_BINARY, VTYPE_DICTIONARY, VTYPE_LIST, VTYPE_INVALID};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(args->GetType(i), expected[i]) << i;
    }
    EXPECT_EQ(args->GetInt(2), std::numeric_limits<int32_t>::min());
    EXPECT_TRUE(std::signbit(args->GetDouble(3)));
    EXPECT_EQ(args->GetString(4), "h\xC3\xA9llo");
    EXPECT_EQ(args->GetBinary(5), (CefBinary{0, 255, 7}));
    EXPECT_EQ(args->GetDictionary(6)->GetKeys(), (std::vector<CefString>{"z", "a"}));
    EXPECT_TRUE(std::isinf(args->GetList(7)->GetDouble(0)));
}

// Readers of the wrong kind or an out-of-range index give zero, empty text or VTYPE_INVALID
// instead of failing.
TEST(IpcWire, ListReadersGiveZeroForAbsentOrOtherKinds) {
    auto list = CefListValue::Create();
    list->SetString(0, "7");
    EXPECT_EQ(list->GetInt(0), 0);
    EXPECT_EQ(list->GetInt(5), 0);
    EXPECT_EQ(list->GetString(1), "");
    EXPECT_EQ(list->GetType(9), VTYPE_INVALID);
}

// Builds a payload by hand so that malformed content can be written.
struct Bytes {
    std::vector<uint8_t> data;
    Bytes& U8(uint8_t v) {
        data.push_back(v);
        return *this;
    }
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    Bytes& U32(uint32_t v) {
        for (int k = 0; k < 4; ++k) {
            data.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
        return *this;
    }
    // A U32 byte count followed by the raw bytes, with no terminator; "ab" becomes 02 00 00 00 'a'
    // 'b'.
    Bytes& Text(const std::string& t) {
        U32(static_cast<uint32_t>(t.size()));
        data.insert(data.end(), t.begin(), t.end());
        return *this;
    }
    // The part every payload opens with: the message name, a main-frame flag of 1 and the origin
    // text.
    Bytes& Head(const std::string& name = "quit") { return Text(name).U8(1).Text("https://o"); }
};

// Counts the argument list as a level. Nested(3) is an argument list of one element, which is a
// list of one, which is a list of one null.
std::vector<uint8_t> Nested(int lists) {
    Bytes b;
    b.Head();
    // The argument list itself is the first level.
    b.U32(1);
    for (int i = 1; i < lists; ++i) {
        b.U8(VTYPE_LIST).U32(1);
    }
    b.U8(VTYPE_NULL);
    return b.data;
}

TEST(IpcWire, MalformedPayloadsAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        WireError error;
    };
    // Each payload breaks one rule, and the decoder must return no message and name that rule. A
    // count larger than the bytes left is reported as Truncated rather than acted on.
    const Case cases[] = {
        {"empty", {}, WireError::Truncated},
        {"name longer than the payload", Bytes().U32(1000).data, WireError::Truncated},
        {"main-frame flag 2", Bytes().Text("a").U8(2).Text("").U32(0).data, WireError::BadBool},
        {"bad UTF-8 name", Bytes().Text("\xC0\xAF").U8(0).Text("").U32(0).data, WireError::BadUtf8},
        {"surrogate in text", Bytes().Head().U32(1).U8(VTYPE_STRING).Text("\xED\xA0\x80").data, WireError::BadUtf8},
        {"unknown value type", Bytes().Head().U32(1).U8(9).data, WireError::BadType},
        {"bool 7", Bytes().Head().U32(1).U8(VTYPE_BOOL).U8(7).data, WireError::BadBool},
        {"count beyond the bytes", Bytes().Head().U32(0xFFFFFFFF).data, WireError::Truncated},
        {"cut int", Bytes().Head().U32(1).U8(VTYPE_INT).U8(1).data, WireError::Truncated},
        {"trailing byte", Bytes().Head().U32(0).U8(0).data, WireError::TrailingBytes},
        {"nesting 17", Nested(17), WireError::TooDeep},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodeMessagePayload(c.payload);
        EXPECT_FALSE(decoded.message) << c.what;
        EXPECT_EQ(decoded.error, c.error) << c.what << ": " << WireErrorName(decoded.error);
    }
    // Sixteen levels still decode, so with the case above the depth limit lies exactly between 16
    // and 17.
    EXPECT_TRUE(DecodeMessagePayload(Nested(16)).message);
}

TEST(IpcWire, EncoderRefusesWhatTheDecoderWouldRefuse) {
    auto message = CefProcessMessage::Create("deep");
    auto list = message->GetArgumentList();
    // Sixteen iterations each hang a new list under the last one. With the argument list that
    // makes 17 levels, the depth Nested(17) shows the decoder refusing, and the encoder must
    // refuse it with an empty frame.
    for (int i = 1; i < 17; ++i) {
        auto next = CefListValue::Create();
        list->SetList(0, next);
        list = next;
    }
    EXPECT_TRUE(EncodeMessageFrame(*message).empty());
}

TEST(IpcWire, DecoderCutsFramesAcrossAnySplitAndFailsForGoodOnBadFraming) {
    auto a = CefProcessMessage::Create("a");
    a->GetArgumentList()->SetInt(0, 5);
    auto b = CefProcessMessage::Create("b");
    std::vector<uint8_t> stream = EncodeMessageFrame(*a);
    // The second frame is a Control frame, so the kind in its header is checked to survive the cut
    // as well.
    const auto second = EncodeMessageFrame(*b, FrameKind::Control);
    stream.insert(stream.end(), second.begin(), second.end());
    // Every split point is tried, from 0 to the whole stream with both ends included. Frames cut
    // by the split must come out after the second feed, with no bytes left pending.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        FrameDecoder decoder;
        std::vector<Frame> frames;
        decoder.Feed(std::span(stream).first(split));
        while (auto f = decoder.Next()) {
            frames.push_back(*f);
        }
        decoder.Feed(std::span(stream).subspan(split));
        while (auto f = decoder.Next()) {
            frames.push_back(*f);
        }
        ASSERT_EQ(frames.size(), 2u) << split;
        EXPECT_EQ(frames[1].kind, FrameKind::Control);
        EXPECT_EQ(decoder.Pending(), 0u);
    }

    const struct {
        std::vector<uint8_t> bytes;
        WireError error;
    } bad[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 1}, WireError::FrameTooLong},
        {{0x01, 0x00, 0x00, 0x01, 1}, WireError::FrameTooLong},  // 16 MiB + 1
        {{0x00, 0x00, 0x00, 0x00, 3}, WireError::UnknownFrameKind},
    };
    // After a framing error the decoder stays failed: a valid stream fed afterwards is refused and
    // still yields no frame.
    for (const auto& c : bad) {
        FrameDecoder decoder;
        decoder.Feed(c.bytes);
        EXPECT_FALSE(decoder.Next());
        EXPECT_EQ(decoder.Error(), c.error);
        EXPECT_FALSE(decoder.Feed(stream));
        EXPECT_FALSE(decoder.Next());
    }
}

}  // namespace
}  // namespace KestroPlatform
