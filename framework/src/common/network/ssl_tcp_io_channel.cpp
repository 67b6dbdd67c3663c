/*
 * Joins the TLS engine of SslIOChannel to a TcpIOChannel. Once the socket connects,
 * OnConnectSuccess starts the handshake. Each received segment is handed to the engine as
 * ciphertext, and plaintext Send and TrySend pass through the engine to be encrypted. The engine's
 * encrypted output comes back through the Send*Encrypted hooks, which write to the socket and
 * queue what it cannot take yet. IsConnected reports the channel as up only after both the TCP
 * connect and the handshake.
 */
#include "network/ssl_tcp_io_channel.h"

SslTcpIOChannel::SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, bool framed,
                                 std::set<std::int32_t> allowedFamilies)
    : SslTcpIOChannel(std::move(name), std::move(host), port, TlsClientContext(), framed,
                      std::move(allowedFamilies)) {}

SslTcpIOChannel::SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, SslContext& context,
                                 bool framed, std::set<std::int32_t> allowedFamilies)
    : TcpIOChannel(std::move(name), host, port, std::move(allowedFamilies)),
      SslIOChannel(context, kCipherList, framed) {
    // `host` is copied, not moved, into TcpIOChannel, so it is still whole here. It becomes the
    // name the server's certificate must match.
    SetPeerHost(host);
}

SslTcpIOChannel::SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, std::string pskKey,
                                 std::string pskIdentity, bool framed, std::set<std::int32_t> allowedFamilies)
    : TcpIOChannel(std::move(name), host, port, std::move(allowedFamilies)),
      SslIOChannel(TlsClientContext(), std::move(pskKey), std::move(pskIdentity), kCipherList, framed) {
    SetPeerHost(host);
}

SslTcpIOChannel::SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, SslContext& context,
                                 std::string pskKey, std::string pskIdentity, bool framed,
                                 std::set<std::int32_t> allowedFamilies)
    : TcpIOChannel(std::move(name), host, port, std::move(allowedFamilies)),
      SslIOChannel(context, std::move(pskKey), std::move(pskIdentity), kCipherList, framed) {
    SetPeerHost(host);
}

// A TCP connection whose handshake has not finished cannot carry plaintext, because TrySendPlain
// refuses before the handshake, so both conditions are required.
bool SslTcpIOChannel::IsConnected() {
    return TcpIOChannel::IsConnected() && isHandshakeDone();
}

// Plaintext from callers is encrypted by the engine, and the records leave through the
// Send*Encrypted hooks below.
bool SslTcpIOChannel::Send(const std::uint8_t* data, std::uint32_t length) {
    return SendPlain(data, length);
}

bool SslTcpIOChannel::TrySend(const std::uint8_t* data, std::uint64_t length) {
    return TrySendPlain(data, static_cast<std::size_t>(length));
}

// Socket bytes are TLS records; the engine decrypts them and delivers plaintext framed or
// unframed, as chosen at construction.
void SslTcpIOChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    OnEncryptedData(data, length);
}

bool SslTcpIOChannel::TrySendEncrypted(const std::uint8_t* data, std::size_t size) {
    return WriteNowOrQueue(data, size);
}

bool SslTcpIOChannel::TrySendEncryptedVector(const std::vector<std::vector<std::uint8_t>>& buffers) {
    return WriteNowOrQueue(buffers);
}

// The plain and Try forms both write now and queue the rest, so a record is never dropped halfway
// through the stream.
bool SslTcpIOChannel::SendEncrypted(const std::uint8_t* data, std::size_t size) {
    return WriteNowOrQueue(data, size);
}

bool SslTcpIOChannel::SendEncryptedVector(std::vector<std::vector<std::uint8_t>>&& buffers) {
    return SendVector(std::move(buffers));
}

// Reads land in one fixed buffer of kRecordBufferSize (16384) bytes, and libuv's suggested size is
// ignored. The buffer is reused for every read, so its bytes are only good during OnDataReceived.
void SslTcpIOChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) {
    (void)suggestedSize;
    *buffer = uv_buf_init(reinterpret_cast<char*>(m_ReceiveBuffer.data()),
                          static_cast<unsigned>(m_ReceiveBuffer.size()));
}

void SslTcpIOChannel::OnConnectSuccess() {
    doHandshake();
}
