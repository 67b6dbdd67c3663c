#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// How a client checks the server it talks to. Every TLS and DTLS client
// verifies its peer; there is no mode that accepts any certificate.
struct TlsPeerVerification {
    // PEM file of trusted CA certificates. Empty: the system's trust store.
    std::string caFile;
    // SHA-256 fingerprint of the server's certificate (DER), as 64 hex digits
    // (colons allowed). When set, exactly that certificate is accepted,
    // whoever signed it and whatever names it carries.
    std::string pinnedSha256;
};

// An OpenSSL client context: TLS 1.2 at least (DTLS 1.2 for datagrams),
// peer verification on, no compression. Two process-wide contexts exist
// (TlsClientContext, DtlsClientContext); tests and channels with their own
// trust settings make their own.
//
// Configure on one thread before channels use the context; afterwards only
// CreateSslObject is called, from any engine thread.
class SslContext {
  public:
    // `method` is TLS_client_method() or DTLS_client_method().
    explicit SslContext(const SSL_METHOD* method, const TlsPeerVerification& verification = {});
    // Trusts the certificates of `caFile` (PEM). A file that cannot be loaded
    // is logged; the context then trusts nothing and every handshake fails.
    SslContext(const SSL_METHOD* method, const std::string& caFile);
    ~SslContext();

    SslContext(const SslContext&) = delete;
    SslContext& operator=(const SslContext&) = delete;

    // Replaces the trust settings. False (logged) when the CA file cannot be
    // loaded or the fingerprint is not 32 hex bytes; the context then refuses
    // every peer.
    bool SetVerification(const TlsPeerVerification& verification);

    // A new SSL object, or null with an error line.
    SSL* CreateSslObject() const;

    bool IsDatagram() const { return m_Datagram; }
    SSL_CTX* get() const { return m_Context; }

  private:
    static int VerifyPinned(X509_STORE_CTX* store, void* arg);

    SSL_CTX* m_Context = nullptr;
    bool m_Datagram = false;
    // Set in pinned mode.
    std::optional<std::array<std::uint8_t, 32>> m_Pin;
    // A setting that could not be applied: refuse every peer.
    bool m_RefuseAll = false;
};

// The process-wide TLS and DTLS client contexts (system trust store until
// configured otherwise). Created on first use, released at exit.
SslContext& TlsClientContext();
SslContext& DtlsClientContext();
