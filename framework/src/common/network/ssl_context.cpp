/*
 * Builds the OpenSSL client contexts and applies their trust settings. The constructor fixes the
 * protocol floor, options and modes, then SetVerification picks one of three modes: a pinned leaf
 * fingerprint, a CA file, or the system store. Pinned mode and failed settings install
 * VerifyPinned as the whole certificate check, with this object as its argument. The context must
 * therefore stay at its address while any handshake made from it runs.
 */
#include "network/ssl_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

#include "logger/logger.h"

namespace {

// Reads 64 hex digits, skipping colons and spaces, two digits per byte. For "AB", 0xA goes in
// first and is shifted up when B arrives, giving 0xAB in pin[0].
std::optional<std::array<std::uint8_t, 32>> ParseFingerprint(const std::string& text) {
    std::array<std::uint8_t, 32> pin{};
    std::size_t nibbles = 0;
    for (const char c : text) {
        if (c == ':' || c == ' ') {
            continue;
        }
        // The count check rejects a 65th digit before it could index past the array.
        if (!std::isxdigit(static_cast<unsigned char>(c)) || nibbles >= 64) {
            return std::nullopt;
        }
        const int value = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        pin[nibbles / 2] = static_cast<std::uint8_t>(pin[nibbles / 2] << 4 | value);
        ++nibbles;
    }
    if (nibbles != 64) {
        return std::nullopt;
    }
    return pin;
}

}  // namespace

SslContext::SslContext(const SSL_METHOD* method, const TlsPeerVerification& verification)
    : m_Context(SSL_CTX_new(method)) {
    if (m_Context == nullptr) {
        KLOG_ERROR("ssl: could not create a context: {}", ERR_error_string(ERR_get_error(), nullptr));
        return;
    }
    // Only the two DTLS methods compared here mark the context as datagram.
    m_Datagram = method == DTLS_client_method() || method == DTLS_method();
    SSL_CTX_set_min_proto_version(m_Context, m_Datagram ? DTLS1_2_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_options(m_Context, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    SSL_CTX_set_mode(m_Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                    SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    SetVerification(verification);
}

SslContext::SslContext(const SSL_METHOD* method, const std::string& caFile)
    : SslContext(method, TlsPeerVerification{caFile, {}}) {}

SslContext::~SslContext() {
    SSL_CTX_free(m_Context);
}

bool SslContext::SetVerification(const TlsPeerVerification& verification) {
    if (m_Context == nullptr) {
        return false;
    }
    // Each call starts from a clean state, so settings from a previous call do not carry over.
    m_RefuseAll = false;
    m_Pin.reset();
    SSL_CTX_set_cert_verify_callback(m_Context, nullptr, nullptr);
    // Every client checks its peer; the handshake fails on a bad verdict.
    SSL_CTX_set_verify(m_Context, SSL_VERIFY_PEER, nullptr);

    bool ok = true;
    if (!verification.pinnedSha256.empty()) {
        m_Pin = ParseFingerprint(verification.pinnedSha256);
        if (!m_Pin) {
            KLOG_ERROR("ssl: pinned certificate fingerprint is not a SHA-256 digest in hex");
            m_RefuseAll = true;
            ok = false;
        }
    } else if (!verification.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(m_Context, verification.caFile.c_str(), nullptr) != 1) {
            KLOG_ERROR("Failed to load PEM file: {}", verification.caFile);
            m_RefuseAll = true;
            ok = false;
        }
    } else if (SSL_CTX_set_default_verify_paths(m_Context) != 1) {
        KLOG_ERROR("ssl: could not load the system trust store");
        ok = false;
    }
    // Pinned mode and refused settings replace the chain check altogether.
    if (m_Pin || m_RefuseAll) {
        SSL_CTX_set_cert_verify_callback(m_Context, &SslContext::VerifyPinned, this);
    }
    // Drops errors queued by the loads so they are not reported against a later call.
    ERR_clear_error();
    return ok;
}

// Checks only the leaf certificate's SHA-256 digest against the pin; chain, names and dates play
// no part. The first refusal branch covers refuse-all mode and a missing pin.
int SslContext::VerifyPinned(X509_STORE_CTX* store, void* arg) {
    const auto* self = static_cast<const SslContext*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (self->m_RefuseAll || !self->m_Pin || leaf == nullptr) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (X509_digest(leaf, EVP_sha256(), digest.data(), &length) != 1 || length != self->m_Pin->size() ||
        CRYPTO_memcmp(digest.data(), self->m_Pin->data(), length) != 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

SSL* SslContext::CreateSslObject() const {
    SSL* ssl = m_Context != nullptr ? SSL_new(m_Context) : nullptr;
    if (ssl == nullptr) {
        KLOG_ERROR("can't create ssl object, no context...");
    }
    return ssl;
}

// Initialization of a local static is thread-safe, so concurrent first calls build a single
// context.
SslContext& TlsClientContext() {
    static SslContext context(TLS_client_method());
    return context;
}

SslContext& DtlsClientContext() {
    static SslContext context(DTLS_client_method());
    return context;
}
