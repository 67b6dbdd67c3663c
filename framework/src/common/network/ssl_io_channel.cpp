/*
 * Runs a TLS or DTLS client session over two memory BIOs, leaving the socket to the owner.
 * Encrypted bytes from the network enter through OnEncryptedData into the read BIO. Decrypted
 * bytes go either to the reassembler (framed mode) or to OnDecryptedData. Whatever OpenSSL
 * produces for the peer collects in the write BIO, and FlushWriteBuffer moves it out through
 * SendEncrypted. doHandshake must run first, outgoing plain data is refused until the handshake
 * finishes, and any fatal step sets m_ShuttingDown and reports through OnSslError.
 */
#include "network/ssl_io_channel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "logger/logger.h"
#include "network/io_channel.h"

namespace {

// Application-data slot of the SSL object that holds the channel.
constexpr int kChannelIndex = 1;

// Takes the oldest entry off this thread's OpenSSL error queue, so successive calls report
// successive errors.
std::string NextErrorText() {
    const unsigned long error = ERR_get_error();
    if (error == 0) {
        return "no library error";
    }
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    return text;
}

// The buffer is sized for an IPv6 address, which also holds IPv4's four bytes.
bool IsIpAddress(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Framed channels read straight into the reassembler's buffer, so their plain buffer stays empty.
// The SSL object made here may be null; doHandshake checks for that and makes another.
SslIOChannel::SslIOChannel(SslContext& context, std::string pskKey, std::string pskIdentity,
                           std::string cipherList, bool framed)
    : m_PskKey(std::move(pskKey)),
      m_PskIdentity(std::move(pskIdentity)),
      m_Framed(framed),
      m_PlainBuffer(framed ? 0 : kRecordBufferSize),
      m_Reassembler(this, 1024),
      m_WriteScratch(kRecordBufferSize),
      m_Context(context),
      m_CipherList(std::move(cipherList)),
      m_Ssl(context.CreateSslObject()) {}

SslIOChannel::SslIOChannel(SslContext& context, std::string cipherList, bool framed)
    : SslIOChannel(context, {}, {}, std::move(cipherList), framed) {}

SslIOChannel::~SslIOChannel() {
    // Freeing the SSL object frees the BIOs attached to it.
    SSL_free(m_Ssl);
}

std::string SslIOChannel::LogName() const {
    if (const auto* channel = dynamic_cast<const Channel*>(this)) {
        return ChannelTypeName(*channel);
    }
    return DemangledTypeName(typeid(*this));
}

// Maps an OpenSSL return to Done, Wait, Closed or Fatal, and a positive result is Done without
// consulting SSL_get_error. The want cases still flush, since a handshake step may have queued
// records for the peer before asking for more input.
SslIOChannel::Outcome SslIOChannel::HandleSslError(int result) {
    if (result > 0) {
        return Outcome::Done;
    }
    const int kind = SSL_get_error(m_Ssl, result);
    switch (kind) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_X509_LOOKUP:
            if (FlushWriteBuffer() < 0) {
                return Outcome::Fatal;
            }
            return Outcome::Wait;
        case SSL_ERROR_ZERO_RETURN:
            return Outcome::Closed;
        default:
            KLOG_ERROR("{}: error {} -> {}", LogName(), kind, NextErrorText());
            ERR_clear_error();
            // Sends the alert that tells the peer why.
            FlushWriteBuffer();
            return Outcome::Fatal;
    }
}

// Sets m_ShuttingDown before the callback, so the read loop and GenerateSSLBuffers stop even if
// the owner does nothing.
void SslIOChannel::Fail(std::int32_t code) {
    m_ShuttingDown = true;
    OnSslError(code);
}

void SslIOChannel::OnPeerClosed() {
    KLOG_INFO("{}: the peer closed the TLS session", LogName());
    m_ShuttingDown = true;
    // Answer with our own close_notify.
    SSL_shutdown(m_Ssl);
    FlushWriteBuffer();
    OnSslError(kSslErrorClosedByPeer);
}

// A non-null m_ReadBio means a session has already run. Freeing its SSL object also frees the
// BIOs, so only the pointers are cleared.
void SslIOChannel::doHandshake() {
    // A channel started again gets a fresh session.
    if (m_Ssl == nullptr || m_ReadBio != nullptr) {
        SSL_free(m_Ssl);
        m_Ssl = m_Context.CreateSslObject();
        m_ReadBio = nullptr;
        m_WriteBio = nullptr;
    }
    m_ShuttingDown = false;
    m_HandshakeReported = false;
    m_VerifyResult = X509_V_OK;
    // Clears per-session state so leftovers of a previous session cannot mix into this one.
    m_Reassembler.reset();
    ERR_clear_error();

    if (m_Ssl == nullptr) {
        KLOG_ERROR("{}: could not retreive ssl object from ssl_context", LogName());
        Fail(kSslErrorFatal);
        return;
    }
    m_ReadBio = BIO_new(BIO_s_mem());
    if (m_ReadBio == nullptr) {
        KLOG_ERROR("{}: could not create read bio", LogName());
        Fail(kSslErrorFatal);
        return;
    }
    m_WriteBio = BIO_new(BIO_s_mem());
    if (m_WriteBio == nullptr) {
        BIO_free(m_ReadBio);
        m_ReadBio = nullptr;
        KLOG_ERROR("{}: could not create write bio", LogName());
        Fail(kSslErrorFatal);
        return;
    }
    // An empty BIO asks for a retry instead of reporting end of file.
    BIO_set_mem_eof_return(m_ReadBio, -1);
    BIO_set_mem_eof_return(m_WriteBio, -1);
    // Ownership of both BIOs passes to the SSL object here. The failure path above frees m_ReadBio
    // itself because this call has not happened yet.
    SSL_set_bio(m_Ssl, m_ReadBio, m_WriteBio);

    if (!m_PskKey.empty()) {
        SSL_set_psk_client_callback(m_Ssl, &SslIOChannel::OnPSKClientCallback);
    }
    // Keeps peer verification on for each session and adds the logging callback, while the verdict
    // itself stays with the library.
    SSL_set_verify(m_Ssl, SSL_VERIFY_PEER, &SslIOChannel::OnSslVerifyCert);
    if (m_Context.IsDatagram()) {
        // Memory BIOs cannot tell the path MTU.
        SSL_set_options(m_Ssl, SSL_OP_NO_QUERY_MTU);
        DTLS_set_link_mtu(m_Ssl, 1400);
    }
    if (!m_PeerHost.empty()) {
        // Literal IP addresses are matched against the certificate's IP entries and sent without
        // SNI; host names get both SNI and a name check.
        if (IsIpAddress(m_PeerHost)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_Ssl), m_PeerHost.c_str());
        } else {
            SSL_set_tlsext_host_name(m_Ssl, m_PeerHost.c_str());
            SSL_set1_host(m_Ssl, m_PeerHost.c_str());
        }
    }
    SSL_set_connect_state(m_Ssl);
    // Stores this in the SSL object so the static callbacks can find the channel.
    if (SSL_set_ex_data(m_Ssl, kChannelIndex, this) != 1) {
        KLOG_ERROR("{}: error, could not store the ssl ctx...", LogName());
        Fail(kSslErrorFatal);
        return;
    }
    if (!m_CipherList.empty() && SSL_set_cipher_list(m_Ssl, m_CipherList.c_str()) != 1) {
        KLOG_ERROR("{}: error, could not set cipher list...", LogName());
        Fail(kSslErrorFatal);
        return;
    }
    ContinueHandshake(true);
}

// Done reports success once per session, Wait only reports progress, and Closed answers the peer's
// close. Everything else fails the channel.
void SslIOChannel::ContinueHandshake(bool first) {
    const int result = SSL_do_handshake(m_Ssl);
    const Outcome outcome = HandleSslError(result);
    if (outcome == Outcome::Done) {
        FlushWriteBuffer();
        // OnHandshakeProgress runs on both Done and Wait, so the owner sees every step.
        OnHandshakeProgress();
        if (!m_HandshakeReported) {
            m_HandshakeReported = true;
            KLOG_INFO("{}: the handshake is finished", LogName());
            OnSslHandshakeSuccess();
        }
        return;
    }
    if (outcome == Outcome::Wait) {
        if (first) {
            KLOG_INFO("{}: handshake is still in progress", LogName());
        }
        OnHandshakeProgress();
        return;
    }
    if (outcome == Outcome::Closed) {
        OnPeerClosed();
        return;
    }
    // Checked only on failure, to report a refused certificate as kSslErrorPeerUnverified rather
    // than as a plain fatal error.
    m_VerifyResult = SSL_get_verify_result(m_Ssl);
    if (m_VerifyResult != X509_V_OK) {
        KLOG_ERROR("{}: peer certificate refused for {}: {} ({})", LogName(), m_PeerHost, m_VerifyResult,
                   X509_verify_cert_error_string(m_VerifyResult));
        Fail(kSslErrorPeerUnverified);
        return;
    }
    if (first) {
        KLOG_ERROR("{}: fatal error returned from handle ssl while doing handshake. ({})", LogName(), result);
    } else {
        KLOG_ERROR("{}: fatal error when continuing handshake ({})", LogName(), result);
    }
    Fail(kSslErrorFatal);
}

// Feeds bytes from the network. A call with size 0 writes nothing but still advances the handshake
// and drains records already in the read BIO.
void SslIOChannel::OnEncryptedData(const std::uint8_t* data, std::size_t size) {
    if (m_Ssl == nullptr || m_ReadBio == nullptr) {
        return;
    }
    if (m_ShuttingDown) {
        KLOG_ERROR("{}: in rcv callback, ssl socket is shutting down", LogName());
        return;
    }
    if (size > 0 && BIO_write(m_ReadBio, data, static_cast<int>(size)) != static_cast<int>(size)) {
        KLOG_ERROR("{}: fatal error could not write to BIO. ({})", LogName(), size);
        FlushWriteBuffer();
        Fail(kSslErrorFatal);
        return;
    }
    if (!SSL_is_init_finished(m_Ssl)) {
        KLOG_INFO("{}: the handshake continues", LogName());
        ContinueHandshake(false);
        // Returns while the handshake is unfinished. Once it finishes, application data that
        // arrived with its last flight is read in the same call.
        if (m_ShuttingDown || !SSL_is_init_finished(m_Ssl)) {
            return;
        }
    }

    // Reads until OpenSSL wants more input or the session closes or fails.
    while (!m_ShuttingDown) {
        std::uint8_t* target = nullptr;
        std::size_t room = 0;
        if (m_Framed) {
            m_Reassembler.getWriteBuffer(target, room);
        } else {
            target = m_PlainBuffer.data();
            room = m_PlainBuffer.size();
        }
        // SSL_read takes an int, so a larger room is capped at 2^30 bytes.
        const int count = SSL_read(m_Ssl, target, static_cast<int>(std::min<std::size_t>(room, 1 << 30)));
        if (count <= 0) {
            const Outcome outcome = HandleSslError(count);
            if (outcome == Outcome::Closed) {
                OnPeerClosed();
            } else if (outcome == Outcome::Fatal) {
                KLOG_ERROR("{}: fatal error in SSL_read ({})", LogName(), count);
                Fail(kSslErrorFatal);
            }
            break;
        }
        if (m_Framed) {
            if (!m_Reassembler.onDataWritten(static_cast<std::size_t>(count))) {
                // Later bytes could no longer be placed in the stream: stop
                // reading it and let the owner close the connection.
                KLOG_ERROR("{}: Error while parsing data", LogName());
                m_Reassembler.reset();
                Fail(kSslErrorFraming);
                break;
            }
        } else {
            OnDecryptedData(target, static_cast<std::size_t>(count));
        }
    }
    // Sends anything the reads produced, such as post-handshake messages or alerts.
    FlushWriteBuffer();
}

// Returns the bytes handed to SendEncrypted, or -1 when it refuses one; after -1 the rest stays in
// the BIO.
std::int64_t SslIOChannel::FlushWriteBuffer() {
    std::int64_t total = 0;
    while (m_Ssl != nullptr && m_WriteBio != nullptr && BIO_ctrl_pending(m_WriteBio) > 0) {
        const int count =
            BIO_read(m_WriteBio, m_WriteScratch.data(), static_cast<int>(m_WriteScratch.size()));
        if (count <= 0) {
            break;
        }
        // Queued rather than tried: a record the socket cannot take now must
        // still go out, in order.
        if (!SendEncrypted(m_WriteScratch.data(), static_cast<std::size_t>(count))) {
            KLOG_ERROR("{}: flushing write buffer failed... (ret: {})", LogName(), count);
            return -1;
        }
        total += count;
    }
    return total;
}

bool SslIOChannel::isHandshakeDone() const {
    return m_Ssl != nullptr && m_ReadBio != nullptr && SSL_is_init_finished(m_Ssl);
}

// Encrypts plain data into ready-to-send pieces of at most 4096 bytes. Input goes in chunks of at
// most 2^30 bytes, and each chunk must yield output. For example, 10,000 plain bytes become at
// least three pieces, the first two of 4096 bytes. Any failure returns an empty list and drops
// pieces already made, so callers treat empty as failure; an empty input also gives an empty list.
std::vector<std::vector<std::uint8_t>> SslIOChannel::GenerateSSLBuffers(const std::uint8_t* data,
                                                                        std::size_t size) {
    std::vector<std::vector<std::uint8_t>> buffers;
    if (!isHandshakeDone() || m_ShuttingDown) {
        KLOG_ERROR("{}: channel not ready", LogName());
        return buffers;
    }
    std::size_t offset = 0;
    while (offset < size) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size - offset, 1 << 30));
        const int written = SSL_write(m_Ssl, data + offset, chunk);
        if (written <= 0) {
            if (HandleSslError(written) != Outcome::Wait) {
                KLOG_ERROR("{}: could not write into the SSL ({})", LogName(), written);
            } else {
                KLOG_ERROR("{}: nothing wrote, retry later... ({})", LogName(), written);
            }
            return {};
        }
        offset += static_cast<std::size_t>(written);
        bool produced = false;
        while (BIO_ctrl_pending(m_WriteBio) > 0) {
            std::vector<std::uint8_t> piece(4096);
            const int count = BIO_read(m_WriteBio, piece.data(), static_cast<int>(piece.size()));
            if (count <= 0) {
                break;
            }
            piece.resize(static_cast<std::size_t>(count));
            buffers.push_back(std::move(piece));
            produced = true;
        }
        if (!produced) {
            KLOG_ERROR("{}: nothing wrote, retry later... ({})", LogName(), written);
            return {};
        }
    }
    return buffers;
}

// Both send paths share the encryption and differ only in which encrypted-vector call takes the
// pieces.
bool SslIOChannel::TrySendPlain(const std::uint8_t* data, std::size_t size) {
    auto buffers = GenerateSSLBuffers(data, size);
    return !buffers.empty() && TrySendEncryptedVector(buffers);
}

bool SslIOChannel::SendPlain(const std::uint8_t* data, std::size_t size) {
    auto buffers = GenerateSSLBuffers(data, size);
    return !buffers.empty() && SendEncryptedVector(std::move(buffers));
}

// The base handling of unframed plain data discards it.
void SslIOChannel::OnDecryptedData(const std::uint8_t* data, std::size_t size) {
    (void)data;
    (void)size;
}

// The base versions of the framing hooks report no header size, no body size, an invalid header
// and a rejected block.
std::int64_t SslIOChannel::GetHeaderSize(std::uint8_t) {
    return -1;
}
std::int64_t SslIOChannel::GetBodySize(const std::uint8_t*, std::size_t) {
    return -1;
}
bool SslIOChannel::IsHeaderValid(const std::uint8_t*, std::size_t) {
    return false;
}
bool SslIOChannel::OnDataBlockCompleted(const std::uint8_t*, std::size_t) {
    return false;
}

// Called for each certificate the library checks, and it only logs.
int SslIOChannel::OnSslVerifyCert(int verdict, X509_STORE_CTX* store) {
    // The SSL object is found through the store's ex data, and the channel through the slot set in
    // doHandshake.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) {
        KLOG_ERROR("info callback: could not retrieve SSL object...");
        return 0;
    }
    auto* self = static_cast<SslIOChannel*>(SSL_get_ex_data(ssl, kChannelIndex));
    if (self == nullptr) {
        KLOG_ERROR("info callback: could not retrieve context");
        return 0;
    }
    const int error = X509_STORE_CTX_get_error(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    char name[256] = "";
    if (X509* certificate = X509_STORE_CTX_get_current_cert(store)) {
        X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof(name));
    }
    if (verdict == 1) {
        KLOG_INFO("SSL_verify_callback({}), ok: {}, error: {}:{}, depth: {} name: {}", self->LogName(),
                  verdict, error, X509_verify_cert_error_string(error), depth, name);
    } else {
        KLOG_WARN("SSL_verify_callback({}), ok: {}, error: {}:{}, depth: {} name: {}", self->LogName(),
                  verdict, error, X509_verify_cert_error_string(error), depth, name);
    }
    // The library's verdict decides: a refused certificate ends the handshake.
    return verdict;
}

// Supplies the identity and the binary key from the channel's strings. Example: key "0a1B" becomes
// bytes 0x0a and 0x1b and the call returns 2. Returning 0 makes the handshake fail.
unsigned SslIOChannel::OnPSKClientCallback(SSL* ssl, const char* hint, char* identity,
                                           unsigned maxIdentityLength, unsigned char* psk,
                                           unsigned maxPskLength) {
    (void)hint;
    auto* self = static_cast<SslIOChannel*>(SSL_get_ex_data(ssl, kChannelIndex));
    if (self == nullptr) {
        KLOG_ERROR("info callback: could not retrieve context");
        return 0;
    }
    // The identity goes with its terminating NUL.
    if (maxIdentityLength < self->m_PskIdentity.size() + 1) {
        KLOG_ERROR("{}: max_identity_len is shorter than identity provided {}", self->LogName(),
                   self->m_PskIdentity.size());
        return 0;
    }
    std::memcpy(identity, self->m_PskIdentity.c_str(), self->m_PskIdentity.size() + 1);

    const std::string& hex = self->m_PskKey;
    // An odd digit count cannot form whole bytes, and the decoded length must fit the library's
    // buffer.
    if (hex.size() % 2 != 0 || hex.size() / 2 > maxPskLength) {
        KLOG_ERROR("{}: max_psk_len is shorter than psk provided", self->LogName());
        return 0;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            KLOG_ERROR("{}: the pre-shared key is not hexadecimal", self->LogName());
            return 0;
        }
        psk[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    return static_cast<unsigned>(hex.size() / 2);
}
