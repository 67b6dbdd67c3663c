/*
 * Implements the OpenSSL per-channel AEAD cipher. Each direction builds its EVP context with its
 * key on first use, and each message then sets only the nonce as the IV. Encrypt starts from a
 * random nonce, counts up by one per message and writes the nonce and tag after the ciphertext.
 * Decrypt refuses nonces the replay window does not judge fresh, verifies the tag, and only then
 * accepts the nonce. The destructor frees both contexts and wipes both keys.
 */
#include "crypto/crypto_cipher_openssl.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>

#include "logger/logger.h"

namespace {

// Nonces are kept as integers of at most 96 bits; the IV length of
// ChaCha20-Poly1305 is checked by the factory.
constexpr std::size_t kMaxNonceLength = 12;

// Writes the low `length` bytes, least significant first: 0x0201 with length 3 gives 01 02 00.
void WriteLittleEndian(ReplayWindow::Nonce value, std::uint8_t* out, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

ReplayWindow::Nonce ReadLittleEndian(const std::uint8_t* in, std::size_t length) {
    ReplayWindow::Nonce value = 0;
    // Walks from the last byte down, so the first byte ends up least significant: bytes 01 02 read
    // back as 0x0201 = 513.
    for (std::size_t i = length; i-- > 0;) {
        value = (value << 8) | in[i];
    }
    return value;
}

ReplayWindow::Nonce NonceLimit(std::size_t length) {
    // Largest value a nonce of `length` bytes can hold: length 3 gives 2^24 - 1 = 16777215. At 16
    // bytes or more, all bits set is used instead of shifting.
    return length >= 16 ? ~ReplayWindow::Nonce{0} : (ReplayWindow::Nonce{1} << (8 * length)) - 1;
}

}  // namespace

CryptoCipherOpenSsl::CryptoCipherOpenSsl(std::string name, const EVP_CIPHER* cipher,
                                         const CryptoFactoryTxConfig& tx, const CryptoFactoryRxConfig& rx)
    : m_Name(std::move(name)), m_Cipher(cipher), m_Tx(tx), m_Rx(rx) {}

CryptoCipherOpenSsl::~CryptoCipherOpenSsl() {
    EVP_CIPHER_CTX_free(m_EncryptContext);
    EVP_CIPHER_CTX_free(m_DecryptContext);
    OPENSSL_cleanse(m_Tx.key.data(), m_Tx.key.size());
    OPENSSL_cleanse(m_Rx.key.data(), m_Rx.key.size());
}

bool CryptoCipherOpenSsl::InitEncrypt() {
    if (m_Tx.nonceLength == 0 || m_Tx.nonceLength > kMaxNonceLength || m_Tx.key.size() != m_Tx.keyLength) {
        return false;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        return false;
    }
    // Only the first nonceLength bytes are randomised and read back; the rest stay zero.
    std::array<std::uint8_t, kMaxNonceLength> start{};
    if (EVP_EncryptInit_ex(context, m_Cipher, nullptr, m_Tx.key.data(), nullptr) != 1 ||
        RAND_bytes(start.data(), m_Tx.nonceLength) != 1) {
        EVP_CIPHER_CTX_free(context);
        return false;
    }
    m_EncryptContext = context;
    m_TxNonce = ReadLittleEndian(start.data(), m_Tx.nonceLength);
    return true;
}

std::uint32_t CryptoCipherOpenSsl::Encrypt(std::uint8_t* buffer, std::uint32_t length,
                                           std::uint32_t capacity) {
    // The sum is done in 64 bits so that a length near 4 GiB cannot wrap and slip under capacity;
    // lengths over INT_MAX are refused because EVP takes int lengths.
    const std::uint64_t total = std::uint64_t{length} + m_Tx.nonceLength + m_Tx.tagLength;
    if (buffer == nullptr || total > capacity || length > INT_MAX) {
        return 0;
    }
    if (m_EncryptContext == nullptr) {
        if (!InitEncrypt()) {
            return 0;
        }
    } else {
        // Never reuse a nonce: past the largest value the nonce can carry the
        // cipher refuses to encrypt rather than wrap around.
        if (m_TxNonce == NonceLimit(m_Tx.nonceLength)) {
            return 0;
        }
        // The counter advances before encrypting, so a failure below still uses up that nonce and
        // it is never used twice; the first call uses the random start itself.
        ++m_TxNonce;
    }
    std::uint8_t* nonce = buffer + length;
    WriteLittleEndian(m_TxNonce, nonce, m_Tx.nonceLength);

    int written = 0;
    int finalWritten = 0;
    // The nonce is written into the payload first and passed as the IV; the tag goes right after
    // it, giving the layout ciphertext, nonce, tag.
    if (EVP_EncryptInit_ex(m_EncryptContext, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(m_EncryptContext, buffer, &written, buffer, static_cast<int>(length)) != 1 ||
        EVP_EncryptFinal_ex(m_EncryptContext, buffer + written, &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(m_EncryptContext, EVP_CTRL_AEAD_GET_TAG, m_Tx.tagLength,
                            nonce + m_Tx.nonceLength) != 1) {
        return 0;
    }
    return static_cast<std::uint32_t>(total);
}

bool CryptoCipherOpenSsl::InitDecrypt() {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        return false;
    }
    if (EVP_DecryptInit_ex(context, m_Cipher, nullptr, m_Rx.key.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(context);
        return false;
    }
    m_DecryptContext = context;
    return true;
}

bool CryptoCipherOpenSsl::Decrypt(std::uint8_t* buffer, std::uint32_t length, const std::uint8_t* nonce,
                                  const std::uint8_t* tag) {
    if ((buffer == nullptr && length != 0) || nonce == nullptr || tag == nullptr || length > INT_MAX ||
        m_Rx.nonceLength == 0 || m_Rx.nonceLength > kMaxNonceLength) {
        return false;
    }
    if (m_DecryptContext == nullptr && !InitDecrypt()) {
        return false;
    }
    const Nonce received = ReadLittleEndian(nonce, m_Rx.nonceLength);
    if (m_RxWindow.Check(received) != ReplayWindow::Verdict::Fresh) {
        // Every refusal is counted, but a line is logged only when the throttle allows it, with
        // the number of refusals since the last line.
        ++m_RefusedNonces;
        std::uint64_t suppressed = 0;
        if (m_NonceLogThrottle.Allow(suppressed)) {
            KLOG_ERROR("Decrypt(): Invalid nonce ({}: {} refused in all, {} since the last line)", m_Name,
                       m_RefusedNonces, suppressed + 1);
        }
        return false;
    }

    // The window moves only below, once the tag verified: a forged payload
    // cannot push the bound up and silence the genuine stream.
    int written = 0;
    int finalWritten = 0;
    std::uint8_t scratch = 0;
    // With an empty payload, a one-byte scratch gives EVP a non-null output for Final, and Update
    // is skipped.
    std::uint8_t* out = length == 0 ? &scratch : buffer;
    const bool ok = EVP_DecryptInit_ex(m_DecryptContext, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_CIPHER_CTX_ctrl(m_DecryptContext, EVP_CTRL_AEAD_SET_TAG, m_Rx.tagLength,
                                        const_cast<std::uint8_t*>(tag)) == 1 &&
                    (length == 0 || EVP_DecryptUpdate(m_DecryptContext, out, &written, out,
                                                      static_cast<int>(length)) == 1) &&
                    EVP_DecryptFinal_ex(m_DecryptContext, out + written, &finalWritten) == 1;
    if (!ok) {
        ++m_FailedTags;
        return false;
    }
    m_RxWindow.Accept(received);
    return true;
}
