#include "crypto/crypto_factory.h"

#include <openssl/rand.h>

#include "crypto/crypto_cipher_openssl.h"
#include "logger/logger.h"

namespace {
// Poly1305 produces 16 bytes; OpenSSL verifies a shortened tag of 1 to 16.
constexpr std::uint16_t kPoly1305TagLength = 16;
}  // namespace

CryptoFactory::CryptoFactory(CryptoCipherType type) : m_Type(type) {
    if (type != CryptoCipherType::ChaCha20Poly1305) {
        KLOG_ERROR("Invalid cipher type {}", static_cast<std::int32_t>(type));
        return;
    }
    m_Provider = &EVP_chacha20_poly1305;
    const EVP_CIPHER* cipher = m_Provider();
    m_TxConfig.keyLength = static_cast<std::uint16_t>(EVP_CIPHER_get_key_length(cipher));
    m_TxConfig.nonceLength = static_cast<std::uint16_t>(EVP_CIPHER_get_iv_length(cipher));
    m_TxConfig.tagLength = kPoly1305TagLength;
}

bool CryptoFactory::GenerateKey() {
    if (m_Provider == nullptr || m_TxConfig.keyLength == 0) {
        return false;
    }
    m_TxConfig.key.resize(m_TxConfig.keyLength);
    return RAND_bytes(m_TxConfig.key.data(), static_cast<int>(m_TxConfig.key.size())) == 1;
}

bool CryptoFactory::SetRxConfig(const CryptoFactoryRxConfig& config) {
    if (&config != &m_RxConfig) {
        m_RxConfig = config;
    }
    return true;
}

std::shared_ptr<CryptoCipher> CryptoFactory::NewCipher(const std::string& name) {
    if (m_Provider == nullptr || m_TxConfig.key.empty() || m_RxConfig.key.empty()) {
        KLOG_ERROR("{}: CryptoFactory not initialized", name);
        return nullptr;
    }
    // The peer's lengths decide how many bytes OpenSSL reads from the key and
    // the nonce of every payload: anything the cipher does not take as it is
    // would make it read past the bytes we hold, so it is refused here.
    if (m_RxConfig.key.size() != m_TxConfig.keyLength || m_RxConfig.nonceLength != m_TxConfig.nonceLength ||
        m_RxConfig.tagLength == 0 || m_RxConfig.tagLength > kPoly1305TagLength) {
        KLOG_ERROR(
            "{}: peer cipher configuration refused (key {} bytes, nonce {}, tag {}; expected key {}, nonce "
            "{})",
            name, m_RxConfig.key.size(), m_RxConfig.nonceLength, m_RxConfig.tagLength, m_TxConfig.keyLength,
            m_TxConfig.nonceLength);
        return nullptr;
    }
    return std::make_shared<CryptoCipherOpenSsl>(name, m_Provider(), m_TxConfig, m_RxConfig);
}
