/*
 * Drives SpiceMainProtocol and SpiceUsbRedirProtocol with hand-built server bytes and no network.
 * Put16, Put32, Put64 and FullHeader write the little-endian fields, LinkReply builds the server's
 * link header and reply around a real RSA public key, and Feed passes the bytes in chunks of a
 * chosen size so messages split across reads. Each protocol gets a send callback that records
 * labelled outgoing bytes, and ServerKey decrypts the recorded ticket to check it. The
 * hostile-server cases each require onReadData to refuse and leave nothing buffered, and the last
 * test checks RsaEncrypt against a separate Python implementation and rejects keys it cannot use.
 */
#include "network/spice_protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/spice_ticket.h"
#include "testing/temp_dir.h"

namespace {

// Two lowercase digits per byte, high nibble first, so byte 0x3f becomes "3f".
std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text.push_back(kDigits[c >> 4]);
        text.push_back(kDigits[c & 15]);
    }
    return text;
}

void Put32(std::string& out, std::uint32_t value) {
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void Put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}
void Put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// 18 bytes: 8 of serial, 2 of type, 4 of body size and a final zero word, which is why tests
// compare prefixes of 10 or 14 bytes to check only some fields.
std::string FullHeader(std::uint64_t serial, std::uint16_t type, std::uint32_t size) {
    std::string out;
    Put64(out, serial);
    Put16(out, type);
    Put32(out, size);
    Put32(out, 0);
    return out;
}

// A 1024-bit key pair like a SPICE server's.
struct ServerKey {
    // A 1024-bit key makes every ciphertext 128 bytes, which the ticket tests expect.
    ServerKey() : key(EVP_RSA_gen(1024), EVP_PKEY_free) {
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key.get(), &der);
        publicDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
    }
    std::string decrypt(const std::string& cipher) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_decrypt_init(context.get());
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1());
        // Room for a full key-size result; EVP_PKEY_decrypt lowers length to the plaintext size,
        // to which the string is then cut.
        std::size_t length = 256;
        std::string out(length, '\0');
        if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                             reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) <= 0) {
            // A marker string rather than an empty one, so a failed decrypt cannot pass for the
            // empty ticket checked elsewhere.
            return "<undecryptable>";
        }
        out.resize(length);
        return out;
    }
    std::string privatePem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
    std::string publicDer;
};

// The server's link header and reply.
std::string LinkReply(const std::string& publicDer, std::uint32_t error, std::uint32_t commonCaps,
                      std::uint32_t magic = 0x51444552, std::uint32_t major = 2) {
    std::string reply;
    Put32(reply, error);
    std::string key = publicDer;
    // The key field is padded to 162 bytes, so the reply holds the error word, the key, then three
    // count words ending at byte 178, where the common capability word starts.
    key.resize(162, '\0');
    reply += key;
    Put32(reply, 1);    // common capability words
    Put32(reply, 0);    // channel capability words
    Put32(reply, 178);  // their offset
    Put32(reply, commonCaps);
    std::string out;
    Put32(out, magic);
    Put32(out, major);
    Put32(out, 2);
    // The header's last word is the reply length: 4 + 162 + 12 + 4 = 182 bytes.
    Put32(out, static_cast<std::uint32_t>(reply.size()));
    return out + reply;
}

std::string Ping(std::uint64_t serial, std::uint32_t size = 12) {
    // Type 4 with a 12-byte body by default; the body is resized to size, so Ping(1, 8) cuts the
    // 12 written bytes down to 8.
    std::string out = FullHeader(serial, 4, size);
    Put32(out, 77);
    Put64(out, 123456);
    out.resize(18 + size, '\0');
    return out;
}

struct Sent {
    std::string label;
    std::string bytes;
};

// Feeds `server` to `protocol` in chunks of `chunk` bytes; false when the
// protocol asked to stop.
bool Feed(SpiceProtocol& protocol, const std::string& server, std::size_t chunk) {
    // The last piece may be shorter than chunk; the first refused piece ends the feed.
    for (std::size_t at = 0; at < server.size(); at += chunk) {
        const auto piece = server.substr(at, chunk);
        if (!protocol.onReadData(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())) {
            return false;
        }
    }
    return true;
}

TEST(SpiceProtocol, MainChannelLinksAnswersPingsAndListsChannels) {
    const ServerKey key;
    // Byte by byte, in 7-byte pieces, and all at once, so every message boundary is met split and
    // unsplit.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
        std::vector<Sent> sent;
        std::vector<std::vector<std::uint8_t>> lists;
        SpiceMainProtocol main(
            Kestro::SecretString("s3cret"),
            [&](const std::string& label, std::string bytes) {
                sent.push_back({label, std::move(bytes)});
                return true;
            },
            [&](const std::vector<std::uint8_t>& ids) { lists.push_back(ids); });
        ASSERT_TRUE(main.sendLinkMess());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Hex(sent[0].bytes),
                  "5245445102000000020000001600000000000000010001000000000000001200000003000000");

        // Link reply, link result 0, an init message whose first word becomes the connection id,
        // two pings, then a channel list with a count word of 3 followed by three two-byte
        // entries.
        std::string server = LinkReply(key.publicDer, 0, 3);
        Put32(server, 0);  // link result
        std::string init = FullHeader(1, 103, 32);
        std::string initBody;
        Put32(initBody, 0xABCD);
        initBody.resize(32, '\0');
        server += init + initBody + Ping(2) + Ping(3);
        std::string list = FullHeader(4, 104, 4 + 2 * 3);
        Put32(list, 3);
        list += std::string("\x09\x03\x02\x00\x09\x01", 6);
        server += list;
        ASSERT_TRUE(Feed(main, server, chunk)) << chunk;

        // Six sends in order: link message, auth mechanism, encrypted ticket, first pong, channel
        // list request, second pong.
        ASSERT_EQ(sent.size(), 6u) << chunk;
        EXPECT_EQ(sent[1].label, "SpiceLinkAuthMechanism");
        EXPECT_EQ(Hex(sent[1].bytes), "01000000");
        EXPECT_EQ(sent[2].label, "SpiceLinkEncryptedTicket");
        ASSERT_EQ(sent[2].bytes.size(), 128u);
        EXPECT_EQ(key.decrypt(sent[2].bytes), "s3cret");
        // The first ping's pong, then the channel list request, then the second pong.
        EXPECT_EQ(sent[3].bytes.substr(0, 18),
                  FullHeader(2, 3, 12).substr(0, 14) + std::string("\0\0\0\0", 4));
        // Only the first 10 bytes, serial and type, are compared, so the size field is not checked
        // for this message.
        EXPECT_EQ(sent[4].bytes.substr(0, 10), FullHeader(2, 104, 0).substr(0, 10));
        EXPECT_EQ(sent[5].bytes.substr(0, 10), FullHeader(3, 3, 12).substr(0, 10));
        EXPECT_EQ(main.connectionId(), 0xABCDu);
        EXPECT_TRUE(main.isReady());
        EXPECT_FALSE(main.inLinkPhase());
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0], (std::vector<std::uint8_t>{3, 1}));
        // Everything fed has been consumed, so no partial message is held.
        EXPECT_EQ(main.bufferedBytes(), 0u);
    }
}

TEST(SpiceProtocol, UsbRedirDataBothWays) {
    const ServerKey key;
    std::vector<Sent> sent;
    std::vector<std::string> received;
    SpiceUsbRedirProtocol redir(
        Kestro::SecretString(""), 0xABCD, 3,
        [&](const std::string& label, std::string bytes) {
            sent.push_back({label, std::move(bytes)});
            return true;
        },
        [&](const std::uint8_t* data, std::size_t length) {
            received.emplace_back(reinterpret_cast<const char*>(data), length);
        });
    ASSERT_TRUE(redir.sendLinkMess());
    // Link result, then two messages of type 101 carrying 5 and 3 bytes; fed in 5-byte pieces,
    // both headers arrive split.
    std::string server = LinkReply(key.publicDer, 0, 2);  // no auth selection: no mechanism sent
    Put32(server, 0);
    server += FullHeader(1, 101, 5) + "hello" + FullHeader(2, 101, 3) + "usb";
    ASSERT_TRUE(Feed(redir, server, 5));
    EXPECT_EQ(received, (std::vector<std::string>{"hello", "usb"}));
    // Only the link message and ticket were sent, since no auth mechanism is sent here.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].label, "SpiceLinkEncryptedTicket");
    EXPECT_EQ(key.decrypt(sent[1].bytes), "");

    const std::string data = "device bytes";
    redir.sendUsbRedirData(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ASSERT_EQ(sent.size(), 3u);
    // Bytes 8 to 13 hold type and size; the size 12 is the length of "device bytes", and the
    // serial is not compared.
    EXPECT_EQ(sent[2].bytes.substr(8, 6), FullHeader(0, 101, 12).substr(8, 6));
    EXPECT_EQ(sent[2].bytes.substr(18), data);
}

TEST(SpiceProtocol, HostileServersStopTheChannel) {
    const ServerKey key;
    auto linked = [&](std::uint32_t caps = 3) {
        std::string s = LinkReply(key.publicDer, 0, caps);
        Put32(s, 0);
        return s;
    };
    std::string hugeReply;
    Put32(hugeReply, 0x51444552);
    Put32(hugeReply, 2);
    Put32(hugeReply, 2);
    Put32(hugeReply, 0xFFFFFFFF);
    std::string badCaps = LinkReply(key.publicDer, 0, 3);
    // The first count word sits after the 16-byte header, 4-byte error and 162-byte key.
    badCaps[16 + 4 + 162] = '\x7f';  // 127 common capability words in a 182-byte reply
    struct Case {
        const char* what;
        std::string server;
    };
    const Case cases[] = {
        {"bad magic", LinkReply(key.publicDer, 0, 3, 0x12345678)},
        {"version 3", LinkReply(key.publicDer, 0, 3, 0x51444552, 3)},
        {"link reply of 4 GiB", hugeReply},
        {"capabilities past the reply", badCaps},
        {"reply error 9", LinkReply(key.publicDer, 9, 3)},
        {"reply error 42", LinkReply(key.publicDer, 42, 3)},
        {"auth selection without SPICE auth", LinkReply(key.publicDer, 0, 1 | 4)},
        {"key that is not a key", LinkReply(std::string(162, '\x30'), 0, 3)},
        {"link result 7", LinkReply(key.publicDer, 0, 3) + std::string("\x07\0\0\0", 4)},
        {"message of 4 GiB", linked() + FullHeader(1, 4, 0xFFFFFFFF)},
        {"message over the cap", linked() + FullHeader(1, 4, Spice::kMaxMessageBodySize + 1)},
        {"mini header", linked() + std::string("\x04\x00\x0c\x00\x00\x00", 6) + std::string(12, '\0')},
        {"ping shorter than 12", linked() + Ping(1, 8)},
        {"unknown main message 119", linked() + FullHeader(1, 119, 4) + "abcd"},
        {"list with too many entries", linked() + FullHeader(1, 104, 4) + std::string("\xff\xff\x00\x00", 4)},
    };
    // Each case must make onReadData refuse and leave nothing buffered; 64-byte pieces let some
    // cases fail mid-message.
    for (const auto& c : cases) {
        bool sendFailed = false;
        SpiceMainProtocol main(
            Kestro::SecretString("s3cret"), [&](const std::string&, std::string) { return !sendFailed; },
            nullptr);
        ASSERT_TRUE(main.sendLinkMess());
        EXPECT_FALSE(Feed(main, c.server, 64)) << c.what;
        EXPECT_EQ(main.bufferedBytes(), 0u) << c.what;
    }
    // A transport that refuses to send stops the channel too.
    SpiceMainProtocol refused(
        Kestro::SecretString("s3cret"), [](const std::string&, std::string) { return false; }, nullptr);
    EXPECT_FALSE(refused.sendLinkMess());
    // With sends refused, the protocol also refuses the server's reply.
    EXPECT_FALSE(Feed(refused, linked(), 1000));
}

TEST(SpiceTicket, OaepSha1ReadableByAnIndependentImplementation) {
    const ServerKey key;
    const auto cipher = RsaEncrypt(reinterpret_cast<const std::uint8_t*>(key.publicDer.data()),
                                   key.publicDer.size(), "s3cret");
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 128u);
    KestroTest::TempDir dir("kestro-spice-ticket");
    const std::string pem = dir.File("key.pem");
    {
        // Closed at the end of the block, so the file is complete before Python reads it.
        std::unique_ptr<FILE, decltype(&fclose)> file(fopen(pem.c_str(), "w"), fclose);
        fputs(key.privatePem().c_str(), file.get());
    }
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import padding\n"
        "key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
        "text = key.decrypt(bytes.fromhex(sys.argv[2]), padding.OAEP(padding.MGF1(hashes.SHA1()), "
        "hashes.SHA1(), None))\n"
        "print(text.decode())\n";
    // The script travels in an environment variable and the shell expands it as one quoted
    // argument, so its quotes and newlines need no escaping in the command.
    const std::string command = "/usr/bin/python3 -c \"$KESTRO_TICKET_SCRIPT\" " + pem + " " +
                                Hex(std::string(cipher->begin(), cipher->end()));
    ::setenv("KESTRO_TICKET_SCRIPT", script.c_str(), 1);
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof(line), pipe.get()), nullptr);
    // The separate implementation prints the ticket followed by print's newline.
    EXPECT_STREQ(line, "s3cret\n");

    // Longer than the ticket record, or not RSA: refused.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> big(EVP_RSA_gen(2048), EVP_PKEY_free);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(big.get(), &der);
    EXPECT_FALSE(RsaEncrypt(der, static_cast<std::size_t>(length), "s3cret"));
    OPENSSL_free(der);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
    der = nullptr;
    const int ecLength = i2d_PUBKEY(ec.get(), &der);
    EXPECT_FALSE(RsaEncrypt(der, static_cast<std::size_t>(ecLength), "s3cret"));
    OPENSSL_free(der);
}

}  // namespace
