// Checks the cipher against an independent implementation: Debian's
// python3-cryptography (tests/peers/chacha_peer.py) seals what we open and
// opens what we seal, with the nonce laid out as a 12-byte little-endian
// counter between ciphertext and tag.
#include <gtest/gtest.h>

#include <unistd.h>
#include "testing/peer_process.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto_factory.h"

namespace {

// The layout used with the peer puts a 12-byte nonce after the ciphertext and then a 16-byte tag,
// so every payload is 28 bytes longer than its plaintext.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// Two lowercase digits per byte, high nibble first: 0xAB gives "ab".
std::string Hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// Reads pairs of hex digits. A trailing odd digit is skipped, and std::stoi throws on a pair it
// cannot parse.
std::vector<std::uint8_t> Unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Runs the peer with an argument vector (no shell) and returns its output lines.
std::vector<std::string> RunPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KESTRO_PYTHON3, KestroTest::SourceDir() + "/tests/peers/chacha_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A nonzero exit status fails the test, but the output is still split and returned, so the
    // size checks that follow report what came back.
    const auto peer = KestroTest::RunCommand(argv);
    EXPECT_EQ(peer.status, 0) << "peer failed";
    const std::string& output = peer.output;
    std::vector<std::string> lines;
    std::istringstream stream(output);
    // One entry per line of output; callers expect one line per payload and check the count.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Deterministic bytes seed + 7i, wrapping at 256: seed 1 gives 1, 8, 15, 22, and so on, so
// payloads with different seeds differ.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

class ChaChaInteropTest : public ::testing::Test {
  protected:
    // A fatal assertion here stops the test body from running, so no test ever sees a null cipher.
    void SetUp() override {
        ASSERT_TRUE(factory.GenerateKey());
        key = factory.GetTxConfig().key;
        // Both directions use the one key: the peer plays the streamer.
        factory.SetRxConfig({key, kNonce, kTag});
        cipher = factory.NewCipher("interop");
        ASSERT_NE(cipher, nullptr);
    }

    CryptoFactory factory{CryptoCipherType::ChaCha20Poly1305};
    std::vector<std::uint8_t> key;
    std::shared_ptr<CryptoCipher> cipher;
};

TEST_F(ChaChaInteropTest, WeOpenWhatThePeerSeals) {
    const std::vector<std::size_t> sizes = {0, 1, 63, 1200, 5000};
    // The arguments are the mode, the shared key in hex and a decimal number, then one hex
    // plaintext per size, from empty to 5000 bytes.
    std::vector<std::string> args = {"encrypt", Hex(key), "1208925819614629174706189"};  // 2^80 + 13
    std::vector<std::vector<std::uint8_t>> plains;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        plains.push_back(Pattern(sizes[i], static_cast<std::uint8_t>(i)));
        args.push_back(Hex(plains.back()));
    }
    const auto lines = RunPeer(args);
    ASSERT_EQ(lines.size(), sizes.size());
    // Delivered out of order: the last one first, the rest in order.
    std::vector<std::size_t> order = {4, 0, 1, 2, 3};
    // Index 4 is opened first and the other four after it, so they pass only if the receiver still
    // accepts payloads that reach it after the last-sealed one.
    for (std::size_t index : order) {
        auto payload = Unhex(lines[index]);
        // Each line must hold ciphertext, nonce and tag: 1200 plaintext bytes give 1228.
        ASSERT_EQ(payload.size(), sizes[index] + kNonce + kTag);
        const std::size_t length = sizes[index];
        // Decrypts in place. The nonce and tag pointers point into the same buffer, just past the
        // ciphertext.
        ASSERT_TRUE(cipher->Decrypt(payload.data(), static_cast<std::uint32_t>(length),
                                    payload.data() + length, payload.data() + length + kNonce))
            << "payload " << index;
        // Compares only the first length bytes, which Decrypt has turned back into plaintext.
        EXPECT_EQ(
            std::vector<std::uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length)),
            plains[index]);
    }
}

TEST_F(ChaChaInteropTest, WeRefuseATamperedPeerPayload) {
    // One 100-byte payload sealed by the peer; each attempt below tampers with a fresh copy of it.
    const auto lines = RunPeer({"encrypt", Hex(key), "77", Hex(Pattern(100, 1))});
    ASSERT_EQ(lines.size(), 1u);
    // Flips one bit in turn in the first byte of the ciphertext, of the nonce and of the tag.
    for (std::size_t flip : {std::size_t{0}, std::size_t{100}, std::size_t{100 + kNonce}}) {
        auto payload = Unhex(lines[0]);
        payload[flip] ^= 0x40;
        // A failed tag leaves the receive window untouched, so an earlier attempt cannot cause
        // this refusal; it must come from tag verification.
        EXPECT_FALSE(
            cipher->Decrypt(payload.data(), 100, payload.data() + 100, payload.data() + 100 + kNonce))
            << "flipped byte " << flip;
    }
}

TEST_F(ChaChaInteropTest, ThePeerOpensWhatWeSeal) {
    const std::vector<std::size_t> sizes = {0, 17, 1200, 3000};
    std::vector<std::string> args = {"decrypt", Hex(key)};
    std::vector<std::vector<std::uint8_t>> plains;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        plains.push_back(Pattern(sizes[i], static_cast<std::uint8_t>(40 + i)));
        // Room for exactly ciphertext, nonce and tag, so Encrypt must return the full buffer size,
        // for example 17 + 28 = 45.
        std::vector<std::uint8_t> buffer(sizes[i] + kNonce + kTag);
        std::copy(plains.back().begin(), plains.back().end(), buffer.begin());
        ASSERT_EQ(cipher->Encrypt(buffer.data(), static_cast<std::uint32_t>(sizes[i]),
                                  static_cast<std::uint32_t>(buffer.size())),
                  buffer.size());
        args.push_back(Hex(buffer));
    }
    const auto lines = RunPeer(args);
    ASSERT_EQ(lines.size(), sizes.size());
    unsigned __int128 previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The peer answers each payload either with FAIL or with its decimal nonce, a space, and
        // the plaintext in hex.
        ASSERT_NE(lines[i], "FAIL") << "payload " << i;
        const auto space = lines[i].find(' ');
        ASSERT_NE(space, std::string::npos);
        unsigned __int128 nonce = 0;
        // Decimal digits into a 128-bit value: "123" becomes (1*10+2)*10+3.
        for (char digit : lines[i].substr(0, space)) {
            nonce = nonce * 10 + static_cast<unsigned>(digit - '0');
        }
        if (i > 0) {
            // Successive payloads of one cipher must carry consecutive nonces.
            EXPECT_TRUE(nonce == previous + 1) << "nonce of payload " << i << " is not the previous plus one";
        }
        previous = nonce;
        EXPECT_EQ(lines[i].substr(space + 1), Hex(plains[i]));
    }
}

}  // namespace
