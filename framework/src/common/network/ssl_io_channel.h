#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/data_block_factory.h"
#include "network/ssl_context.h"

// What the TLS engine needs of the socket below it and of the channel above.
class SslIOChannelInterface {
  public:
    virtual ~SslIOChannelInterface() = default;

    // Encrypted bytes out. The "Try" forms write now; for a byte stream they
    // queue whatever the socket cannot take, since a cut record would break
    // the session for good.
    virtual bool TrySendEncrypted(const std::uint8_t* data, std::size_t size) = 0;
    virtual bool TrySendEncryptedVector(const std::vector<std::vector<std::uint8_t>>& buffers) = 0;
    virtual bool SendEncrypted(const std::uint8_t* data, std::size_t size) = 0;
    virtual bool SendEncryptedVector(std::vector<std::vector<std::uint8_t>>&& buffers) = 0;
    // The session failed or ended; `code` is one of SslIOChannel's kSslError*.
    virtual void OnSslError(std::int32_t code) = 0;
    // The handshake finished and the peer was verified; called once per
    // handshake.
    virtual void OnSslHandshakeSuccess() = 0;
};

// A TLS or DTLS client session run over memory BIOs: the socket code moves the
// encrypted bytes, this class turns them into plaintext and back.
//
// Plaintext arrives in one of two modes chosen at construction: framed (into
// a DataBlockFactory whose block rules the derived class supplies through the
// Observer operations) or unframed (to OnDecryptedData).
//
// The peer is always verified against the context's trust settings; its name
// (or IP address) must match the host given with SetPeerHost, which is also
// sent as SNI for names. The PSK key is a secret: it never reaches a log.
//
// Engine thread only.
class SslIOChannel : public SslIOChannelInterface, public DataBlockFactory::Observer {
  public:
    // OnSslError codes.
    static constexpr std::int32_t kSslErrorFatal = 0;           // a TLS failure
    static constexpr std::int32_t kSslErrorPeerUnverified = 1;  // certificate or name refused
    static constexpr std::int32_t kSslErrorClosedByPeer = 2;    // close_notify received
    static constexpr std::int32_t kSslErrorFraming = 3;         // framed plaintext broke its rules

    static constexpr std::size_t kRecordBufferSize = 16384;

    SslIOChannel(SslContext& context, std::string pskKey, std::string pskIdentity, std::string cipherList,
                 bool framed);
    SslIOChannel(SslContext& context, std::string cipherList, bool framed);
    ~SslIOChannel() override;

    SslIOChannel(const SslIOChannel&) = delete;
    SslIOChannel& operator=(const SslIOChannel&) = delete;

    // The host name or address the certificate must be issued for.
    void SetPeerHost(std::string host) { m_PeerHost = std::move(host); }

    // Starts a new session (a fresh SSL object) and the handshake.
    void doHandshake();
    // Encrypted bytes from the socket.
    void OnEncryptedData(const std::uint8_t* data, std::size_t size);
    // Encrypts and writes plaintext; false before the handshake finished or
    // on failure.
    bool TrySendPlain(const std::uint8_t* data, std::size_t size);
    bool SendPlain(const std::uint8_t* data, std::size_t size);
    // Sends everything the engine wrote out (queued, in order); bytes sent.
    std::int64_t FlushWriteBuffer();
    bool isHandshakeDone() const;
    // True once the session is closing or failed: received bytes are ignored.
    bool GetSslState() const { return m_ShuttingDown; }
    // The last verification result (X509_V_OK when the peer was accepted).
    long GetVerifyResult() const { return m_VerifyResult; }

    // Refusing defaults: a framed channel must supply its block rules.
    std::int64_t GetHeaderSize(std::uint8_t firstByte) override;
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override;
    bool IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) override;
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override;

  protected:
    // Unframed plaintext; the bytes are valid during the call only.
    virtual void OnDecryptedData(const std::uint8_t* data, std::size_t size);
    // The handshake advanced or a session started; DTLS arms its
    // retransmission timer here.
    virtual void OnHandshakeProgress() {}
    // Lets DTLS retransmit a lost flight: the library's pending timeout, and
    // the expiry handling.
    SSL* GetSsl() const { return m_Ssl; }
    // Name used in log lines: the run-time type of the complete channel.
    std::string LogName() const;

    void setShuttingDown() { m_ShuttingDown = true; }

  private:
    enum class Outcome { Done, Wait, Fatal, Closed };

    Outcome HandleSslError(int result);
    // Runs the handshake once more; reports success or failure.
    void ContinueHandshake(bool first);
    void Fail(std::int32_t code);
    void OnPeerClosed();
    std::vector<std::vector<std::uint8_t>> GenerateSSLBuffers(const std::uint8_t* data, std::size_t size);
    static unsigned OnPSKClientCallback(SSL* ssl, const char* hint, char* identity,
                                        unsigned maxIdentityLength, unsigned char* psk,
                                        unsigned maxPskLength);
    static int OnSslVerifyCert(int verdict, X509_STORE_CTX* store);

    std::string m_PskKey;
    std::string m_PskIdentity;
    bool m_Framed;
    bool m_ShuttingDown = false;
    bool m_HandshakeReported = false;
    std::vector<std::uint8_t> m_PlainBuffer;
    DataBlockFactory m_Reassembler;
    BIO* m_ReadBio = nullptr;
    BIO* m_WriteBio = nullptr;
    std::vector<std::uint8_t> m_WriteScratch;
    SslContext& m_Context;
    std::string m_CipherList;
    std::string m_PeerHost;
    SSL* m_Ssl = nullptr;
    long m_VerifyResult = X509_V_OK;
};
