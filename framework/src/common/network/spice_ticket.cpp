/*
 * Encrypts the SPICE ticket with the server's RSA public key through the OpenSSL EVP API. The DER
 * key is parsed and checked for type and size. OAEP padding with SHA-1 then encrypts the text in
 * two calls, one to get the output size and one to write the data. Every failure is logged with
 * OpenSSL's error text and returns nothing.
 */
#include "network/spice_ticket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "logger/logger.h"

namespace {

// Takes the earliest queued OpenSSL error and removes it from the queue. Its text is bounded to
// 256 bytes.
std::string LastOpenSslError() {
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> RsaEncrypt(const std::uint8_t* publicKey, std::size_t keyLength,
                                                    const std::string& plaintext) {
    // d2i_PUBKEY advances the pointer it is given, so a copy is passed and publicKey itself is
    // left unchanged.
    const unsigned char* cursor = publicKey;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(keyLength)), EVP_PKEY_free);
    if (!key) {
        KLOG_ERROR("Cannot load DER RSA public key from data: {}", LastOpenSslError());
        return std::nullopt;
    }
    // Refusing keys longer than kMaxTicketKeyBits keeps the cipher text within the fixed ticket
    // record the link stage sends.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(key.get()) > Spice::kMaxTicketKeyBits) {
        KLOG_ERROR("Cannot use the server's ticket key: RSA of at most {} bits expected",
                   Spice::kMaxTicketKeyBits);
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    // The first EVP_PKEY_encrypt call, with a null output, only stores the maximum output size in
    // `length`.
    std::size_t length = 0;
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length,
                         reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()) <= 0) {
        KLOG_ERROR("Unable to encrypt text: {}", LastOpenSslError());
        return std::nullopt;
    }
    std::vector<std::uint8_t> cipher(length, 0);
    if (EVP_PKEY_encrypt(context.get(), cipher.data(), &length,
                         reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()) <= 0) {
        KLOG_ERROR("Unable to encrypt text: {}", LastOpenSslError());
        return std::nullopt;
    }
    // The second call may report fewer bytes than the first call reserved, so the vector is
    // trimmed to the actual length.
    cipher.resize(length);
    return cipher;
}
