#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "crypto/crypto_cipher.h"
#include "crypto/crypto_factory.h"
#include "logger/log_throttle.h"
#include "crypto/replay_window.h"

// ChaCha20-Poly1305 over OpenSSL EVP. The transmit nonce starts at a random
// 96-bit value and grows by one per payload. A received payload is accepted
// only when its tag verifies and its nonce is fresh for the replay window;
// the window moves only after the tag verified.
//
// Each context is keyed once, on first use; every payload then only sets its
// nonce, so no per-payload context setup or allocation happens.
// Encrypt on the sending thread, Decrypt on the receiving thread.
class CryptoCipherOpenSsl final : public CryptoCipher {
  public:
    // The factory has checked that `rx` fits the cipher.
    CryptoCipherOpenSsl(std::string name, const EVP_CIPHER* cipher, const CryptoFactoryTxConfig& tx,
                        const CryptoFactoryRxConfig& rx);
    ~CryptoCipherOpenSsl() override;

    CryptoCipherOpenSsl(const CryptoCipherOpenSsl&) = delete;
    CryptoCipherOpenSsl& operator=(const CryptoCipherOpenSsl&) = delete;

    std::uint16_t GetRxNonceLength() const override { return m_Rx.nonceLength; }
    std::uint16_t GetRxTagLength() const override { return m_Rx.tagLength; }
    std::uint16_t GetTxNonceLength() const override { return m_Tx.nonceLength; }
    std::uint16_t GetTxTagLength() const override { return m_Tx.tagLength; }

    std::uint32_t Encrypt(std::uint8_t* buffer, std::uint32_t length, std::uint32_t capacity) override;
    bool Decrypt(std::uint8_t* buffer, std::uint32_t length, const std::uint8_t* nonce,
                 const std::uint8_t* tag) override;

    // Receiving thread: payloads refused for a replayed or too old nonce, and
    // payloads whose tag did not verify.
    std::uint64_t GetRefusedNonceCount() const { return m_RefusedNonces; }
    std::uint64_t GetFailedTagCount() const { return m_FailedTags; }

  private:
    using Nonce = ReplayWindow::Nonce;

    bool InitEncrypt();
    bool InitDecrypt();

    std::string m_Name;
    const EVP_CIPHER* m_Cipher;
    CryptoFactoryTxConfig m_Tx;
    EVP_CIPHER_CTX* m_EncryptContext = nullptr;
    Nonce m_TxNonce = 0;
    CryptoFactoryRxConfig m_Rx;
    EVP_CIPHER_CTX* m_DecryptContext = nullptr;
    ReplayWindow m_RxWindow;

    std::uint64_t m_RefusedNonces = 0;
    std::uint64_t m_FailedTags = 0;
    LogThrottle m_NonceLogThrottle;
};
