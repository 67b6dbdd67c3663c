/*
 * Checks how raw KUFP datagrams, built by the test support helpers, parse into UdpDataChunk
 * objects and how sealed chunks decrypt. ChunkParseTest runs each ParseCase row through Parse,
 * which returns a chunk even when it refuses the bytes, and compares the error and the return
 * code. Only accepted rows also check frame type, header size, encryption flag and size.
 * ChunkDecryptTest copies the sending key into the receiving side, so one cipher opens what the
 * other seals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/crypto_factory.h"
#include "kufp_test_support.h"

namespace {

using KufpTest::ChunkSpec;
using KufpTest::Datagram;
using KufpTest::Parse;
using Error = UdpDataChunk::Error;

// Type, header and encrypted are compared only when error is None; type -1 marks a version 1
// chunk, which carries no frame type.
struct ParseCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    Error error;  // None: parsed
    std::int16_t type = 0;
    std::size_t header = 0;
    bool encrypted = false;
};

// Four 0xAA payload bytes by default, so cutting to the header length leaves a header-only chunk.
std::vector<std::uint8_t> Bytes(ChunkSpec fields, std::size_t payload = 4) {
    return Datagram(fields, std::vector<std::uint8_t>(payload, 0xAA));
}

std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

class ChunkParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ChunkParseTest, ParsesOrRefuses) {
    const ParseCase& c = GetParam();
    int rc = 0;
    auto chunk = Parse(c.bytes, &rc);
    EXPECT_EQ(chunk->GetError(), c.error) << UdpDataChunk::ToString(chunk->GetError());
    // Every refusal reports -1 through rc, whatever the error.
    EXPECT_EQ(rc, c.error == Error::None ? 0 : -1);
    if (c.error == Error::None) {
        EXPECT_EQ(chunk->GetFrameType(), c.type);
        EXPECT_EQ(chunk->GetHeaderSize(), c.header);
        EXPECT_EQ(chunk->IsEncrypted(), c.encrypted);
        EXPECT_EQ(chunk->GetSize(), c.bytes.size());
    }
}

// Version 1 and 2 headers take 10 bytes and version 3 takes 11; a ping packet (first byte 15)
// needs 11 bytes even though its header counts as 10. A max of 8191, or 8192 chunks, is the
// largest accepted, and 65535, whose count of max + 1 wraps to 0 in 16 bits, is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, ChunkParseTest,
    ::testing::Values(
        ParseCase{"VersionOneHasNoType", Bytes({1, 0, 4, 0, 0}), Error::None, -1, 10},
        ParseCase{"IFrame", Bytes({2, 1, 4, 0, 3}), Error::None, 1, 10},
        ParseCase{"NumberEqualToMax", Bytes({2, 2, 4, 3, 3}), Error::None, 2, 10},
        ParseCase{"NumberAboveMax", Bytes({2, 2, 4, 3, 2}), Error::NumberAboveMax},
        ParseCase{"PingTypeSkipsNumberCheck", Bytes({2, 3, 4, 9, 2}), Error::None, 3, 10},
        ParseCase{"VersionThreeEncrypted", Bytes({3, 2, 4, 0, 0, 0, true}), Error::None, 2, 11, true},
        ParseCase{"VersionThreePlain", Bytes({3, 2, 4, 0, 0, 0, false}), Error::None, 2, 11, false},
        ParseCase{"PingPacketOfTenBytes", Truncated(Bytes({15, 0, 1}), 10), Error::ShortPing},
        ParseCase{"PingPacketOfElevenBytes", Truncated(Bytes({15, 0, 1}), 11), Error::None, 0, 10},
        ParseCase{"UnknownVersion", Bytes({4, 2, 1}), Error::WrongVersion},
        ParseCase{"Empty", {}, Error::ShortDatagram}, ParseCase{"OneByte", {0x22}, Error::ShortDatagram},
        ParseCase{"VersionTwoHeaderCut", Truncated(Bytes({2, 2, 1}), 9), Error::ShortDatagram},
        ParseCase{"VersionThreeHeaderCut", Truncated(Bytes({3, 2, 1}), 10), Error::ShortDatagram},
        ParseCase{"HeaderOnly", Truncated(Bytes({2, 2, 1}), 10), Error::None, 2, 10},
        ParseCase{"LargestChunkCount", Bytes({2, 2, 1, 8191, 8191}), Error::None, 2, 10},
        ParseCase{"TooManyChunks", Bytes({2, 2, 1, 0, 8192}), Error::TooManyChunks},
        ParseCase{"SlotCountThatWraps", Bytes({2, 1, 1, 0, 65535}), Error::TooManyChunks}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// 0x0102 and 0x0304 read as 258 and 772, which ToString prints with the I-frame label of type 1.
TEST(ChunkTest, ReadsEveryFieldLittleEndian) {
    auto chunk = Parse(Bytes({2, 1, 200, 0x0102, 0x0304, 0xA1B2C3D4}));
    EXPECT_EQ(chunk->GetFrameId(), 200);
    EXPECT_EQ(chunk->GetChunkNumber(), 0x0102);
    EXPECT_EQ(chunk->GetMaxChunkNumber(), 0x0304);
    EXPECT_EQ(chunk->GetTimestamp(), 0xA1B2C3D4u);
    EXPECT_EQ(chunk->ToString(), "chunk of I-frame 200 (258/772)");
}

// Eleven bytes: 0x0F, frame id 9, chunk number 1 and max 2 as 16-bit little-endian values, then
// 0x2710 = 10000 as the 32-bit timestamp in bytes 6 to 9.
TEST(ChunkTest, PingPacketSpreadsItsValueOverTheNumbers) {
    std::vector<std::uint8_t> bytes = {0x0F, 9, 0x01, 0x00, 0x02, 0x00, 0x10, 0x27, 0, 0, 0};
    auto chunk = Parse(bytes);
    ASSERT_EQ(chunk->GetError(), Error::None);
    EXPECT_TRUE(chunk->IsPingPacket());
    EXPECT_TRUE(chunk->IsPing());
    EXPECT_EQ(chunk->GetFrameId(), 9);
    EXPECT_EQ(chunk->GetChunkNumber(), 1);
    EXPECT_EQ(chunk->GetMaxChunkNumber(), 2);
    EXPECT_EQ(chunk->GetTimestamp(), 10000u);
    EXPECT_EQ(chunk->ToString(), "chunk of PING 9 (1/2)");
}

class ChunkDecryptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(factory.GenerateKey());
        const auto& tx = factory.GetTxConfig();
        // The receive side takes the sending key, nonce and tag lengths, so the rx cipher opens
        // what the tx cipher seals.
        factory.SetRxConfig({tx.key, tx.nonceLength, tx.tagLength});
        sender = factory.NewCipher("tx");
        receiver = factory.NewCipher("rx");
    }
    CryptoFactory factory{CryptoCipherType::ChaCha20Poly1305};
    std::shared_ptr<CryptoCipher> sender;
    std::shared_ptr<CryptoCipher> receiver;
};

TEST_F(ChunkDecryptTest, DecryptsInPlaceAndDropsNonceAndTag) {
    const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
    auto chunk = Parse(Datagram({3, 2, 7, 0, 0}, payload, sender.get()));
    // 11 header bytes, 5 payload bytes and 28 more for the 12-byte nonce plus the 16-byte tag of
    // ChaCha20-Poly1305.
    ASSERT_EQ(chunk->GetSize(), 11 + 5 + 28u);
    ASSERT_TRUE(chunk->Decrypt(*receiver));
    EXPECT_TRUE(chunk->IsDecrypted());
    // Decryption leaves header and plaintext in place and shrinks the size by the 28 bytes of
    // nonce and tag.
    ASSERT_EQ(chunk->GetSize(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(chunk->GetData() + 11, chunk->GetData() + 16), payload);
    EXPECT_TRUE(chunk->Decrypt(*receiver)) << "a second call must not decrypt again";
}

// Every length that cannot hold nonce and tag is refused before the cipher
// sees it.
TEST_F(ChunkDecryptTest, RefusesEncryptedChunksTooShortForNonceAndTag) {
    // 11 is a bare header, and 38 is one byte short of the 39 that header, nonce and tag need; a
    // refused chunk keeps its size.
    for (std::size_t size : {11u, 12u, 38u}) {
        std::vector<std::uint8_t> bytes = KufpTest::ChunkHeader({3, 2, 7, 0, 0, 0, true});
        bytes.resize(size, 0);
        auto chunk = Parse(bytes);
        ASSERT_EQ(chunk->GetError(), Error::None);
        EXPECT_FALSE(chunk->Decrypt(*receiver)) << size;
        EXPECT_EQ(chunk->GetSize(), size);
    }
}

}  // namespace
