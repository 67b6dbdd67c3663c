/*
 * Checks the WebSocket helpers as pure functions on byte buffers, with no engine or socket
 * involved. Covered are frame header encoding and decoding, masking, UTF-8 checking, the text of
 * the upgrade handshake, and ReceiveBuffer's joining of cached and new bytes.
 */
#include "network/websocket_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "network/receive_buffer.h"
#include "network/websocket_handshake.h"

namespace {

using namespace Websocket;

TEST(WebsocketFrameTest, HeaderSizeFollowsTheLength) {
    struct Case {
        std::size_t length;
        std::size_t serverHeader;
    };
    // The header grows from 2 to 4 to 10 bytes as the length passes 125 and then 65535. A mask
    // adds 4 key bytes, so 126 payload bytes give 130 bytes unmasked and 134 masked.
    const Case cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    const std::array<std::uint8_t, 4> mask{9, 8, 7, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<std::uint8_t> payload(c.length, 0x5A);
        // kMaxHeaderSize of extra room fits any header; the masked encoding then overwrites the
        // unmasked one.
        std::vector<std::uint8_t> out(c.length + kMaxHeaderSize);
        EXPECT_EQ(EncodeFrame(out.data(), out.size(), kBinary, payload.data(), payload.size(), nullptr),
                  c.serverHeader + c.length);
        const std::size_t masked = EncodeFrame(out.data(), out.size(), kBinary, payload.data(), payload.size(), &mask);
        ASSERT_EQ(masked, c.serverHeader + 4 + c.length);
        // What a server decodes is what the client encoded.
        WebsocketFrame frame;
        std::size_t header = 0;
        // Decoded in the server role, which requires a mask, with a 1 MiB cap; unmasking in place
        // must restore the payload.
        ASSERT_EQ(DecodeHeader(out.data(), masked, Role::Server, 1 << 20, frame, header), kDecodeOk);
        EXPECT_EQ(header, c.serverHeader + 4);
        EXPECT_EQ(frame.length, c.length);
        ApplyMask(out.data() + header, c.length, frame.maskingKey);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header)));
    }
}

TEST(WebsocketFrameTest, FrameThatDoesNotFitIsRefused) {
    std::vector<std::uint8_t> out(10);
    const std::uint8_t payload[9] = {};
    // Nine payload bytes need a 2-byte header, 11 bytes in all, which is more than the 10
    // available, so EncodeFrame returns 0.
    EXPECT_EQ(EncodeFrame(out.data(), out.size(), kText, payload, sizeof(payload), nullptr), 0u);
}

TEST(WebsocketFrameTest, DecodeTable) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Role role;
        int result;
    };
    // The role decides the masking rule: frames to a client must be unmasked and frames to a
    // server masked. Input that ends early gives kNeedMore rather than an error, and the cap is 1
    // << 20.
    const Case cases[] = {
        {"empty", {}, Role::Client, kNeedMore},
        {"one byte", {0x81}, Role::Client, kNeedMore},
        {"reserved bit", {0xC1, 0x00}, Role::Client, kReservedBits},
        {"opcode 3", {0x83, 0x00}, Role::Client, kReservedOpcode},
        {"opcode 11", {0x8B, 0x00}, Role::Client, kReservedOpcode},
        {"ping without FIN", {0x09, 0x00}, Role::Client, kControlFragmented},
        {"ping of 126", {0x89, 0x7E, 0x00, 0x7E}, Role::Client, kControlTooLong},
        {"16-bit length 125", {0x82, 0x7E, 0x00, 0x7D}, Role::Client, kNonMinimalLength},
        {"64-bit length 65535", {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, Role::Client, kNonMinimalLength},
        {"64-bit length 65536", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, Role::Client, kDecodeOk},
        {"top bit", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, Role::Client, kNonMinimalLength},
        {"above the cap", {0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 1}, Role::Client, kTooBig},
        {"masked to a client", {0x81, 0x80, 1, 2, 3, 4}, Role::Client, kWrongMasking},
        {"unmasked to a server", {0x81, 0x00}, Role::Server, kWrongMasking},
        {"key incomplete", {0x81, 0x80, 1, 2}, Role::Server, kNeedMore},
        {"extended length incomplete", {0x82, 0x7E, 0x01}, Role::Client, kNeedMore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebsocketFrame frame;
        std::size_t header = 0;
        EXPECT_EQ(DecodeHeader(c.bytes.data(), c.bytes.size(), c.role, 1 << 20, frame, header), c.result);
    }
    // A size failure maps to kCloseTooBig, and the reserved-bit breach maps to
    // kCloseProtocolError.
    EXPECT_EQ(CloseCodeFor(kTooBig), kCloseTooBig);
    EXPECT_EQ(CloseCodeFor(kReservedBits), kCloseProtocolError);
}

TEST(WebsocketFrameTest, MaskingAtAnyOffsetIsItsOwnInverse) {
    std::vector<std::uint8_t> data(37);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    const std::array<std::uint8_t, 4> key{0xDE, 0xAD, 0xBE, 0xEF};
    auto copy = data;
    // An offset of 3 means byte i is XORed with key[(i + 3) % 4]; applying the same mask twice
    // restores the data.
    ApplyMask(copy.data(), copy.size(), key, 3);
    for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(copy[i], data[i] ^ key[(i + 3) % 4]) << i;
    }
    ApplyMask(copy.data(), copy.size(), key, 3);
    EXPECT_EQ(copy, data);
}

TEST(WebsocketFrameTest, Utf8Table) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},       {"\xC3\xA9t\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xC3\x28", false},
        {"\xC0\xAF", false},   {"\xED\xA0\x80", false},       {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        // Prints the text on failure so the failing case can be identified.
        EXPECT_EQ(IsValidUtf8(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()), c.valid)
            << c.text;
    }
}

TEST(WebsocketHandshakeTest, AcceptOfTheRfcExampleKey) {
    // Checks a fixed key against its expected accept value.
    EXPECT_EQ(ComputeWebsocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebsocketHandshakeTest, KeysAreFreshAndSixteenBytes) {
    const std::string first = GenerateWebsocketKey();
    // 24 characters is the base64 form of 16 bytes, and two calls must give different keys.
    EXPECT_EQ(first.size(), 24u);
    EXPECT_NE(first, GenerateWebsocketKey());
}

TEST(WebsocketHandshakeTest, AnswerTable) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // An answer cut off after 20 characters is Incomplete, not Refused.
    EXPECT_EQ(ParseUpgradeAnswer(good.substr(0, 20), key).verdict, AnswerVerdict::Incomplete);
    const UpgradeAnswer accepted = ParseUpgradeAnswer(good + "\x81\x00", key);
    EXPECT_EQ(accepted.verdict, AnswerVerdict::Accepted);
    // The bytes after the blank line belong to the first frame and are not counted as consumed.
    EXPECT_EQ(accepted.consumed, good.size());
    EXPECT_EQ(ParseUpgradeAnswer("HTTP/1.1 403 Forbidden\r\n\r\n", key).verdict, AnswerVerdict::Refused);
    std::string wrong = good;
    // A single changed character in the accept value is enough to refuse the answer.
    wrong[wrong.find("s3p")] = 'X';
    EXPECT_EQ(ParseUpgradeAnswer(wrong, key).verdict, AnswerVerdict::Refused);
}

TEST(WebsocketHandshakeTest, RequestNamesTargetHostAndKey) {
    // The Host line carries the given port after the host name.
    EXPECT_EQ(BuildUpgradeRequest("/a?b=1", "example.org", 443, "KEY"),
              "GET /a?b=1 HTTP/1.1\r\nHost: example.org:443\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nConnection: Upgrade\r\nSec-WebSocket-Key: KEY\r\n\r\n");
}

TEST(ReceiveBufferTest, ReadsTheCacheFirstThenTheNewData) {
    ReceiveBuffer::Cache cache{1, 2};
    const std::uint8_t data[] = {3, 4, 5};
    ReceiveBuffer buffer("TEST", cache, data, sizeof(data));
    EXPECT_EQ(buffer.available(), 5u);
    EXPECT_EQ(buffer.describe(), "current buffer contains 5 bytes (cache=2 + data=3)");
    bool copied = false;
    // Three bytes span the two cached bytes and the first new byte, so the block is a copy that
    // must go back through releaseCopy.
    const std::uint8_t* block = buffer.read(3, copied);
    ASSERT_TRUE(copied);
    EXPECT_EQ(std::vector<std::uint8_t>(block, block + 3), (std::vector<std::uint8_t>{1, 2, 3}));
    buffer.releaseCopy(block);
    // A read that lies wholly inside the new data points straight into it, here at data + 1.
    block = buffer.read(1, copied);
    EXPECT_FALSE(copied);
    EXPECT_EQ(block, data + 1);
    // Moves the one unread byte, 5, into the cache in place of its old contents, and available
    // still counts that byte.
    buffer.cacheRemaining();
    EXPECT_EQ(cache, (ReceiveBuffer::Cache{5}));
    EXPECT_EQ(buffer.available(), 1u);
    // Writes two lowercase hex digits per byte.
    EXPECT_EQ(BytesToHex({0x00, 0xAB, 0x0F}), "00ab0f");
}

}  // namespace
