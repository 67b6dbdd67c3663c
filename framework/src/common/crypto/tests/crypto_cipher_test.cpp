/*
 * Exercises CryptoFactory and the OpenSSL cipher in one process. LoopbackFactory gives a factory
 * whose receive key is its own transmit key. Seal and Open wrap Encrypt and Decrypt over a buffer
 * laid out as ciphertext, then nonce, then tag, and NonceOf reads that nonce back as a number. The
 * factory tests cover lengths, missing keys and refused peer settings. The cipher tests cover
 * nonce counting, empty payloads, the capacity limit, the receive window against replays and
 * forgeries, and a foreign key.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_cipher_openssl.h"
#include "crypto/crypto_factory.h"

namespace {

using Nonce = ReplayWindow::Nonce;

// These are the nonce and tag lengths the ChaCha20-Poly1305 factory reports.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// A factory that receives what it sends: one cipher encrypts, another (or the
// same one) decrypts.
std::unique_ptr<CryptoFactory> LoopbackFactory() {
    // The factory receives with its own transmit key and lengths, so any cipher from it can open
    // what another one sealed.
    auto factory = std::make_unique<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
    EXPECT_TRUE(factory->GenerateKey());
    const auto& tx = factory->GetTxConfig();
    EXPECT_TRUE(factory->SetRxConfig({tx.key, tx.nonceLength, tx.tagLength}));
    return factory;
}

// The buffer is sized for exactly ciphertext plus nonce and tag, and Encrypt must report that
// whole size as written.
std::vector<std::uint8_t> Seal(CryptoCipher& cipher, const std::string& text) {
    std::vector<std::uint8_t> payload(text.size() + kNonce + kTag);
    std::memcpy(payload.data(), text.data(), text.size());
    const auto total = cipher.Encrypt(payload.data(), static_cast<std::uint32_t>(text.size()),
                                      static_cast<std::uint32_t>(payload.size()));
    EXPECT_EQ(total, payload.size());
    return payload;
}

// Decrypts a copy, so a payload can be offered several times.
bool Open(CryptoCipher& cipher, std::vector<std::uint8_t> payload, std::string* text = nullptr) {
    // The payload must hold at least nonce and tag; everything before them is ciphertext.
    const std::size_t length = payload.size() - kNonce - kTag;
    const bool ok = cipher.Decrypt(payload.data(), static_cast<std::uint32_t>(length),
                                   payload.data() + length, payload.data() + length + kNonce);
    if (ok && text != nullptr) {
        // The plaintext is copied out only on success, so text keeps its old value after a
        // refusal.
        text->assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return ok;
}

// Reads the 12 nonce bytes as a little-endian number. Walking from the last byte down, each shift
// moves the bytes already read upward, so bytes 01 02 00 and so on give 0x0201.
Nonce NonceOf(const std::vector<std::uint8_t>& payload) {
    Nonce value = 0;
    const std::uint8_t* nonce = payload.data() + payload.size() - kNonce - kTag;
    for (std::size_t i = kNonce; i-- > 0;) {
        value = (value << 8) | nonce[i];
    }
    return value;
}

TEST(CryptoFactoryTest, ChaChaLengthsComeFromTheCipher) {
    CryptoFactory factory(CryptoCipherType::ChaCha20Poly1305);
    EXPECT_EQ(factory.GetType(), CryptoCipherType::ChaCha20Poly1305);
    // 32, 12 and 16 come from OpenSSL's ChaCha20-Poly1305 through the factory constructor; the key
    // stays empty until GenerateKey.
    EXPECT_EQ(factory.GetTxConfig().keyLength, 32);
    EXPECT_EQ(factory.GetTxConfig().nonceLength, kNonce);
    EXPECT_EQ(factory.GetTxConfig().tagLength, kTag);
    EXPECT_TRUE(factory.GetTxConfig().key.empty());
    ASSERT_TRUE(factory.GenerateKey());
    EXPECT_EQ(factory.GetTxConfig().key.size(), 32u);
}

TEST(CryptoFactoryTest, UnknownTypeNeverGivesACipher) {
    // An unsupported type leaves the factory without a provider. Its lengths stay zero,
    // GenerateKey fails and NewCipher refuses even a well-formed peer configuration.
    CryptoFactory factory(static_cast<CryptoCipherType>(7));
    EXPECT_EQ(factory.GetTxConfig().keyLength, 0);
    EXPECT_FALSE(factory.GenerateKey());
    factory.SetRxConfig({std::vector<std::uint8_t>(32, 1), 12, 16});
    EXPECT_EQ(factory.NewCipher("video"), nullptr);
}

TEST(CryptoFactoryTest, NewCipherNeedsBothKeys) {
    CryptoFactory factory(CryptoCipherType::ChaCha20Poly1305);
    // With neither key, and then with only the transmit key, NewCipher refuses; the peer
    // configuration completes the factory.
    EXPECT_EQ(factory.NewCipher("video"), nullptr);
    ASSERT_TRUE(factory.GenerateKey());
    EXPECT_EQ(factory.NewCipher("video"), nullptr);
    factory.SetRxConfig({std::vector<std::uint8_t>(32, 1), 12, 16});
    EXPECT_NE(factory.NewCipher("video"), nullptr);
}

// The peer's lengths decide how much OpenSSL reads from its key and from
// every nonce and tag; lengths the cipher cannot take as they are would read
// past the bytes held.
TEST(CryptoFactoryTest, RefusesPeerConfigurationsTheCipherCannotTake) {
    struct Case {
        std::size_t keySize;
        std::uint16_t nonceLength;
        std::uint16_t tagLength;
        bool accepted;
    };
    // The key must be exactly 32 bytes and the nonce exactly 12. The tag may be 1 to 16 bytes, so
    // a shortened 8-byte tag passes while 0 and 17 do not.
    const Case cases[] = {
        {32, 12, 16, true}, {32, 12, 8, true},   {16, 12, 16, false}, {33, 12, 16, false},
        {32, 8, 16, false}, {32, 16, 16, false}, {32, 12, 0, false},  {32, 12, 17, false},
    };
    for (const Case& c : cases) {
        CryptoFactory factory(CryptoCipherType::ChaCha20Poly1305);
        ASSERT_TRUE(factory.GenerateKey());
        factory.SetRxConfig({std::vector<std::uint8_t>(c.keySize, 3), c.nonceLength, c.tagLength});
        EXPECT_EQ(factory.NewCipher("audio") != nullptr, c.accepted)
            << c.keySize << "/" << c.nonceLength << "/" << c.tagLength;
    }
}

TEST(CryptoCipherTest, RoundTripAndNonceCounting) {
    auto factory = LoopbackFactory();
    auto sender = factory->NewCipher("tx");
    auto other = factory->NewCipher("tx2");
    auto receiver = factory->NewCipher("rx");
    ASSERT_TRUE(sender && other && receiver);

    const auto first = Seal(*sender, "hello, world");
    const auto second = Seal(*sender, "second payload");
    // One cipher counts up: its second payload carries the first nonce plus one.
    EXPECT_EQ(NonceOf(second), NonceOf(first) + 1);
    // A separate cipher from the same factory starts at its own random nonce, not at the first
    // cipher's.
    EXPECT_NE(NonceOf(Seal(*other, "x")), NonceOf(first)) << "each cipher starts at its own random nonce";
    // The first 12 bytes now hold ciphertext, not the plaintext that was copied there.
    EXPECT_NE(std::memcmp(first.data(), "hello, world", 12), 0);

    std::string text;
    // The receiver is a third cipher that shares only the loopback key.
    ASSERT_TRUE(Open(*receiver, first, &text));
    EXPECT_EQ(text, "hello, world");
    ASSERT_TRUE(Open(*receiver, second, &text));
    EXPECT_EQ(text, "second payload");
}

TEST(CryptoCipherTest, EmptyPayloadIsNonceAndTagOnly) {
    auto factory = LoopbackFactory();
    auto cipher = factory->NewCipher("c");
    const auto payload = Seal(*cipher, "");
    EXPECT_EQ(payload.size(), kNonce + kTag);
    // Starts non-empty so the check shows Open really assigned the empty plaintext.
    std::string text = "x";
    // The same cipher opens its own payload because its transmit and receive sides keep separate
    // contexts and nonce state.
    EXPECT_TRUE(Open(*cipher, payload, &text));
    EXPECT_TRUE(text.empty());
}

TEST(CryptoCipherTest, NeverWritesPastTheCapacity) {
    auto factory = LoopbackFactory();
    auto cipher = factory->NewCipher("c");
    // Four guard bytes lie beyond the full payload. They and the payload area must all keep 0xAB.
    std::vector<std::uint8_t> buffer(10 + kNonce + kTag + 4, 0xAB);
    // The capacity is one byte short of 10 + 28 = 38, so Encrypt returns 0 and writes nothing.
    EXPECT_EQ(cipher->Encrypt(buffer.data(), 10, static_cast<std::uint32_t>(10 + kNonce + kTag - 1)), 0u);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xAB) << i;
    }
}

// Replays, reorders and forgeries, offered to one receiver in this order.
TEST(CryptoCipherTest, ReceiveWindowAcceptsEachGenuinePayloadOnce) {
    auto factory = LoopbackFactory();
    auto sender = factory->NewCipher("tx");
    auto receiver = factory->NewCipher("rx");
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(Seal(*sender, "payload " + std::to_string(i)));
    }
    // A forgery carrying a huge nonce: its tag cannot verify.
    auto forged = sent[4];
    // Sets every nonce byte to 0xFF, the largest 96-bit nonce. The window would take it as fresh,
    // so only the tag check can refuse it.
    std::memset(forged.data() + forged.size() - kNonce - kTag, 0xFF, kNonce);
    auto badTag = sent[0];
    // Flips the last tag bit of a genuine payload.
    badTag.back() ^= 1;

    struct Offer {
        const std::vector<std::uint8_t>* payload;
        bool accepted;
        const char* why;
    };
    // The wrong tag and the forgery fail verification (2 failed tags). Because they leave the
    // window unmoved, sent[0] and sent[2] still open. sent[1] is one behind and fresh once. The
    // repeated sent[1] and sent[2] and the final sent[0] are refused by the window (3 refused
    // nonces), while sent[4] and the late sent[3] are new.
    const Offer offers[] = {
        {&badTag, false, "wrong tag"},
        {&sent[0], true, "genuine after a wrong tag"},
        {&forged, false, "forged huge nonce"},
        {&sent[2], true, "genuine after the forgery"},
        {&sent[1], true, "reordered, first time"},
        {&sent[1], false, "reordered, replayed"},
        {&sent[2], false, "replayed"},
        {&sent[4], true, "skips one"},
        {&sent[3], true, "late"},
        {&sent[0], false, "replay of the first"},
    };
    for (const Offer& offer : offers) {
        EXPECT_EQ(Open(*receiver, *offer.payload), offer.accepted) << offer.why;
    }
    // The counters live on the concrete OpenSSL cipher, hence the cast.
    auto* openssl = dynamic_cast<CryptoCipherOpenSsl*>(receiver.get());
    ASSERT_NE(openssl, nullptr);
    EXPECT_EQ(openssl->GetFailedTagCount(), 2u);
    EXPECT_EQ(openssl->GetRefusedNonceCount(), 3u);
}

TEST(CryptoCipherTest, OtherKeyFails) {
    auto a = LoopbackFactory();
    auto b = LoopbackFactory();
    // Two factories generate independent random keys, so b's receive key is not a's.
    const auto payload = Seal(*a->NewCipher("a"), "secret");
    EXPECT_FALSE(Open(*b->NewCipher("b"), payload));
}

}  // namespace
