#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_cipher.h"

enum class CryptoCipherType : std::int32_t {
    ChaCha20Poly1305 = 1,
};

// What this side sends with: its own key (empty until GenerateKey) and the
// cipher's lengths. The session client sends it to the streamer.
struct CryptoFactoryTxConfig {
    std::vector<std::uint8_t> key;
    std::uint16_t keyLength = 0;
    std::uint16_t nonceLength = 0;
    std::uint16_t tagLength = 0;
};

// What the peer sends with, as it announced it: this side receives with it.
struct CryptoFactoryRxConfig {
    std::vector<std::uint8_t> key;
    std::uint16_t nonceLength = 0;
    std::uint16_t tagLength = 0;
};

// The key material of one streaming session. Written on one thread during
// session set-up (GenerateKey, SetRxConfig) before any channel calls
// NewCipher; afterwards NewCipher may run on any channel's thread.
class CryptoFactory {
  public:
    explicit CryptoFactory(CryptoCipherType type);
    virtual ~CryptoFactory() = default;

    CryptoFactory(const CryptoFactory&) = delete;
    CryptoFactory& operator=(const CryptoFactory&) = delete;

    virtual CryptoCipherType GetType() const { return m_Type; }
    virtual const CryptoFactoryTxConfig& GetTxConfig() const { return m_TxConfig; }
    // Fills the transmit key from OpenSSL's random generator. False when the
    // generator failed or the factory has no cipher.
    virtual bool GenerateKey();
    // Takes the peer's key and lengths. Always true; NewCipher checks them.
    virtual bool SetRxConfig(const CryptoFactoryRxConfig& config);
    // A new cipher with its own nonce state, or null (logged) when a key is
    // missing or the peer's configuration does not fit the cipher.
    virtual std::shared_ptr<CryptoCipher> NewCipher(const std::string& name);

  private:
    using CipherProvider = const EVP_CIPHER* (*)();

    CryptoCipherType m_Type;
    CryptoFactoryTxConfig m_TxConfig;
    CipherProvider m_Provider = nullptr;
    CryptoFactoryRxConfig m_RxConfig;
};
