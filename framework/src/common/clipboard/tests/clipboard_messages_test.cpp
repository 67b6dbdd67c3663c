// Clipboard messages as written, and the received stream cut into messages
// within the size limit, whatever the splits.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/src/clipboard_messages.h"
#include "clipboard/src/clipboard_stream_reader.h"
#include "network/data_block_factory.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer is filled with 0xEE so any byte not written would show. A result of zero or less
// gives an empty vector, as with a capacity of 9 for a 10-byte header.
Bytes Write(BaseMessage& message, std::size_t capacity = kClipboardMaxMessageSize) {
    Bytes buffer(capacity, 0xEE);
    const std::int64_t n = message.write(buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
}

// The cast to the 16-bit enum keeps only the low half of the type, so types above 0xFFFF have
// their high bytes written back into bytes 0-1. For 0x01000004, byte 0 becomes 0x01 and byte 1
// becomes 0x00.
Bytes Header(std::uint32_t type, std::uint16_t format, std::uint32_t length) {
    Bytes out(10);
    WriteClipboardHeader(out.data(), static_cast<ClipboardMessageType>(type), format, length);
    if (type > 0xFFFF) {
        out[0] = static_cast<std::uint8_t>(type >> 24);
        out[1] = static_cast<std::uint8_t>(type >> 16);
    }
    return out;
}

TEST(ClipboardMessageTest, HeadersAreBigEndian) {
    UpdateClipboardMessage update(13);
    // Format 13 is written as 0x00 0x0D in bytes 4-5.
    EXPECT_EQ(Write(update), (Bytes{0, 0, 0, 2, 0, 0x0D, 0, 0, 0, 0}));
    RequestClipboardMessage request(0x1234);
    EXPECT_EQ(Write(request), (Bytes{0, 0, 0, 3, 0x12, 0x34, 0, 0, 0, 0}));
    FlushClipboardMessage flush;
    EXPECT_EQ(Write(flush), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    ConnectClipboardMessage connect;
    EXPECT_EQ(Write(connect), Bytes(10, 0));
    EXPECT_TRUE(Write(connect, 9).empty()) << "does not fit";
}

TEST(ClipboardMessageTest, TextIsSentUnchangedAndCutAtTheLimit) {
    ReplyTextClipboardMessage empty("");
    EXPECT_EQ(Write(empty), (Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));

    // The embedded zero byte is kept, and the length field says 3.
    ReplyTextClipboardMessage text(std::string("h\0i", 3));
    EXPECT_EQ(Write(text), (Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 3, 'h', 0, 'i'}));

    ReplyTextClipboardMessage exact(std::string(kClipboardMaxTextSize, 'x'));
    EXPECT_EQ(exact.GetTextSize(), kClipboardMaxTextSize);
    ReplyTextClipboardMessage longer(std::string(kClipboardMaxTextSize + 1, 'x'));
    EXPECT_EQ(longer.GetTextSize(), kClipboardMaxTextSize);
    const Bytes out = Write(longer);
    ASSERT_EQ(out.size(), kClipboardMaxMessageSize);
    // Bytes 6-9 hold 0x000FFFF6 = 1048566, so the cut text plus the header fill exactly 1 MiB.
    EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 10), (Bytes{0x00, 0x0F, 0xFF, 0xF6}));
}

struct Received {
    std::vector<std::string> events;
    Bytes lastText;
};

// The lambdas capture r by reference, so r must outlive the reader.
ClipboardStreamReader::Sink SinkInto(Received& r) {
    return {[&r] { r.events.push_back("flush"); },
            [&r](std::uint16_t f) { r.events.push_back("update " + std::to_string(f)); },
            [&r](std::uint16_t f) { r.events.push_back("request " + std::to_string(f)); },
            [&r](const CLIPBOARD_MESSAGE* m) {
                r.events.push_back("text " + std::to_string(m->length));
                r.lastText.assign(m->data, m->data + m->length);
            }};
}

// Feeds `stream` in pieces of `split` bytes; false at the first refusal.
bool Feed(DataBlockFactory& factory, const Bytes& stream, std::size_t split) {
    // The last piece may be shorter, for example 75 bytes split by 10 give seven pieces of 10 and
    // one of 5.
    for (std::size_t at = 0; at < stream.size(); at += split) {
        const std::size_t n = std::min(split, stream.size() - at);
        if (!factory.pushData(stream.data() + at, n)) {
            return false;
        }
    }
    return true;
}

TEST(ClipboardStreamReaderTest, DispatchesEveryTypeWhateverTheSplits) {
    Bytes stream;
    // Seven headers plus a 5-byte payload make 75 bytes. Type 0 (Connect) and type 9 give no
    // event, so five events remain.
    for (const Bytes& part : {Header(0, 0, 0), Header(1, 0, 0), Header(2, 13, 0), Header(3, 7, 0),
                              Header(4, 0, 5), Bytes{'h', 'e', 'l', 'l', 'o'}, Header(9, 0, 0), Header(1, 0, 0)}) {
        stream.insert(stream.end(), part.begin(), part.end());
    }
    // Splits of 1, 3, 10 and the whole stream cut headers and the payload at different points;
    // each run needs a fresh reader and factory.
    for (std::size_t split : {std::size_t{1}, std::size_t{3}, std::size_t{10}, stream.size()}) {
        Received received;
        ClipboardStreamReader reader(SinkInto(received));
        DataBlockFactory factory(&reader, 1024);
        ASSERT_TRUE(Feed(factory, stream, split)) << split;
        EXPECT_EQ(received.events,
                  (std::vector<std::string>{"flush", "update 13", "request 7", "text 5", "flush"}))
            << split;
        EXPECT_EQ(received.lastText, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    }
}

TEST(ClipboardStreamReaderTest, LargestTextInOneByteWritesIsOneMessage) {
    // The announced length is the limit itself, which must be accepted.
    Bytes stream = Header(4, 0, kClipboardMaxTextSize);
    for (std::size_t i = 0; i < kClipboardMaxTextSize; ++i) {
        stream.push_back(static_cast<std::uint8_t>(i % 251));
    }
    Received received;
    ClipboardStreamReader reader(SinkInto(received));
    DataBlockFactory factory(&reader, 1024);
    // Every byte is pushed alone, yet the text callback must fire only once, with all 1048566
    // bytes.
    ASSERT_TRUE(Feed(factory, stream, 1));
    ASSERT_EQ(received.events, std::vector<std::string>{"text 1048566"});
    EXPECT_EQ(received.lastText, Bytes(stream.begin() + 10, stream.end()));
}

struct BrokenCase {
    std::string name;
    Bytes header;
};

class ClipboardBrokenHeaderTest : public ::testing::TestWithParam<BrokenCase> {};

// A count of exactly 1 and no events show that the first broken header stopped the stream before
// any dispatch.
TEST_P(ClipboardBrokenHeaderTest, RefusedBeforeAnythingIsAllocated) {
    Received received;
    ClipboardStreamReader reader(SinkInto(received));
    DataBlockFactory factory(&reader, 1024);
    Bytes stream = GetParam().header;
    stream.resize(stream.size() + 64, 0);  // what follows looks like headers
    bool ok = true;
    // Split by 7, so the refusal happens while the header is still only partly pushed.
    const std::string log = KestroTest::CaptureLog([&] { ok = Feed(factory, stream, 7); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(received.events.empty());
    EXPECT_EQ(reader.GetBrokenHeaderCount(), 1u);
    EXPECT_NE(log.find("clipboard: broken message header"), std::string::npos) << log;
}

// The cases are a nonzero byte 0, a nonzero byte 1, a length of 0xFFFFFFFF, and a length of
// 1048567, one over the limit.
INSTANTIATE_TEST_SUITE_P(Headers, ClipboardBrokenHeaderTest,
                         ::testing::Values(BrokenCase{"FirstByte", Header(0x01000004, 0, 0)},
                                           BrokenCase{"SecondByte", Header(0x00010004, 0, 0)},
                                           BrokenCase{"Huge", Header(4, 0, 0xFFFFFFFF)},
                                           BrokenCase{"OneOverTheLimit", Header(4, 0, kClipboardMaxTextSize + 1)}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
