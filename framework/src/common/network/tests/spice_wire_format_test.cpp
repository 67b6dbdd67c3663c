/*
 * Checks the SPICE wire-format helpers against literal bytes and tables, with no connection or
 * engine involved. It covers link message serialization, header validity rules, header round trips
 * through a stream, ping, pong and channel-list bodies, and name lookups. Message objects take a
 * shared header whose type and size decide how many body bytes they read or write.
 */
#include "network/spice_wire_format.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Renders each byte as two lowercase hex digits, high nibble first, so byte 0xA7 becomes "a7". The
// unsigned char loop variable keeps bytes above 0x7f from indexing with sign bits.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(SpiceWireFormat, LinkMessageIs38Bytes) {
    std::ostringstream out;
    EXPECT_EQ(SerializeLinkMess(LinkMess(0, 1, 0, {3}), out), 38);
    EXPECT_EQ(Hex(out.str()), "5245445102000000020000001600000000000000010001000000000000001200000003000000");
}

TEST(SpiceWireFormat, HeaderValidity) {
    struct Case {
        std::uint8_t channel;
        std::uint16_t type;
        std::uint32_t size;
        bool valid;
    };
    // Each row gives a channel, a message type, a body size and the expected verdict. Type 118 is
    // accepted on channel 1 but 100 and 119 are not, and 101 is accepted on channel 9 but 102 is
    // not. Type 0 is refused, as is size 0 for type 4.
    const Case cases[] = {
        {1, 4, 0, false}, {9, 4, 0, false}, {1, 4, 12, true}, {9, 4, 12, true}, {1, 119, 4, false},
        {1, 100, 4, false}, {1, 118, 4, true}, {9, 101, 4, true}, {9, 102, 4, false}, {2, 500, 4, true},
        {1, 0, 4, false},
    };
    for (const Case& c : cases) {
        // The full and mini header forms must reach the same verdict on every row; the streamed
        // values name a failing row.
        EXPECT_EQ(SpiceMessageHeader(c.channel, 0, c.type, c.size, false).isValid(), c.valid)
            << int(c.channel) << " " << c.type << " " << c.size;
        EXPECT_EQ(SpiceMiniMessageHeader(c.channel, c.type, c.size, false).isValid(), c.valid);
    }
    // A header the rules accept renders its type as a message name, while the same type with size
    // 0 falls back to the bare number.
    EXPECT_EQ(SpiceMessageHeader(1, 9, 3, 12, true).toJson()["type"], "SPICE_MSGC_PONG");
    EXPECT_EQ(SpiceMessageHeader(1, 9, 3, 0, true).toJson()["type"], 3);
    EXPECT_NE(SpiceMessageHeader(1, 9, 3, 12, true).toString().find("SpiceMessageHeader: {"), std::string::npos);
}

TEST(SpiceWireFormat, HeadersRoundTrip) {
    std::stringstream stream;
    // The full header is 18 bytes: an 8-byte serial, a 2-byte type, a 4-byte size and a 4-byte
    // sub-list. The serial uses every byte, so a byte-order or truncation error shows up on read.
    SpiceMessageHeader full(9, 0x1122334455667788ull, 101, 77, true);
    EXPECT_EQ(full.serialize(stream), 18);
    SpiceMessageHeader read(9, 0, 0, 0, false);
    EXPECT_EQ(read.deserialize(stream), 18);
    EXPECT_EQ(read.getSerial(), 0x1122334455667788ull);
    EXPECT_EQ(read.getType(), 101);
    EXPECT_EQ(read.getSize(), 77u);
}

TEST(SpiceWireFormat, PingPongAndChannelList) {
    auto header = std::make_shared<SpiceMessageHeader>(1, 5, 4, 20, false);
    std::stringstream body;
    // Throwing on failbit makes a read past the 24 written bytes fail the test.
    body.exceptions(std::ios::failbit | std::ios::badbit);
    body.write("\x07\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08" "abcdefgh" "NEXT", 24);
    SpicePingRequest ping(header);
    // deserialize must consume the whole declared size of 20, although id and time fill only 12
    // bytes, so the stream is left at "NEXT".
    EXPECT_EQ(ping.deserialize(body), 20);
    EXPECT_EQ(ping.getId(), 7u);
    EXPECT_EQ(ping.getTime(), 0x0807060504030201ull);
    char next[4];
    body.read(next, 4);
    EXPECT_EQ(std::string(next, 4), "NEXT");

    SpicePingRequest shortPing(std::make_shared<SpiceMessageHeader>(1, 5, 4, 8, false));
    std::stringstream shortBody("12345678");
    // A declared size of 8 cannot hold the 12 bytes of id and time, so deserialize must throw.
    EXPECT_THROW(shortPing.deserialize(shortBody), SpiceChannelException);

    std::stringstream out;
    // The header is built with size 0. The check below shows that serialize writes the 12-byte
    // body size into it, for 18 + 12 = 30 bytes.
    SpicePongReply pong(std::make_shared<SpiceMessageHeader>(1, 5, 3, 0, true), 7, 9);
    EXPECT_EQ(pong.serialize(out), 30);
    // Offset 10 is the size field, after the serial and the type, and it is stored little-endian.
    EXPECT_EQ(out.str().substr(10, 4), std::string("\x0c\x00\x00\x00", 4));

    // The body is a 4-byte count followed by one type byte and one id byte per channel, so count 2
    // gives (9, 3) and (9, 1).
    std::stringstream list(std::string("\x02\x00\x00\x00\x09\x03\x09\x01", 8));
    SpiceChannelsListReply reply(std::make_shared<SpiceMessageHeader>(1, 0, 104, 8, false));
    EXPECT_EQ(reply.deserialize(list), 8);
    EXPECT_EQ(reply.getChannels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{9, 3}, {9, 1}}));
    std::stringstream empty(std::string("\x00\x00\x00\x00", 4));
    SpiceChannelsListReply none(std::make_shared<SpiceMessageHeader>(1, 0, 104, 4, false));
    EXPECT_EQ(none.deserialize(empty), 4);
    EXPECT_TRUE(none.getChannels().empty());
    // A count of 0xffffffff cannot fit in a 4-byte body and must raise an exception.
    std::stringstream huge(std::string("\xff\xff\xff\xff", 4));
    SpiceChannelsListReply refused(std::make_shared<SpiceMessageHeader>(1, 0, 104, 4, false));
    EXPECT_THROW(refused.deserialize(huge), SpiceChannelException);
}

TEST(SpiceWireFormat, Names) {
    EXPECT_EQ(SpiceChannelName(1, 0), "spice_main");
    EXPECT_EQ(SpiceChannelName(9, 3), "spice_usbredir:3");
    EXPECT_EQ(SpiceChannelTypeToString(12), "12 ???");
    EXPECT_EQ(SpiceChannelName(12, 5), "12 ???:5");
    EXPECT_EQ(SpiceServerMessageToString(1, 104), "SPICE_MSG_MAIN_CHANNELS_LIST");
    EXPECT_EQ(SpiceServerMessageToString(9, 101), "SPICE_USBREDIR_MESSAGE");
    EXPECT_EQ(SpiceClientMessageToString(2, 104), "???");
    // 0xB sets bits 0, 1 and 3, so three names come back in bit order.
    EXPECT_EQ(SpiceCommonCapsToStrings(0xB),
              (std::vector<std::string>{"SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION", "SPICE_COMMON_CAP_AUTH_SPICE",
                                        "SPICE_COMMON_CAP_MINI_HEADER"}));
    EXPECT_TRUE(SpiceMainCapsToStrings(9, 0xF).empty());
    EXPECT_EQ(SpiceLinkErrorToString(7), "SPICE_LINK_ERR_PERMISSION_DENIED");
    EXPECT_EQ(SpiceLinkErrorToString(42), "42");
}

}  // namespace
