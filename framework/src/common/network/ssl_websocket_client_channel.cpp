/*
 * Runs a WebSocket client over TLS. The TCP connect starts the TLS handshake, and only when it
 * succeeds does the WebSocket layer begin its upgrade, which leaves through the encrypting Send.
 * Ciphertext from the socket goes to the TLS engine. Decrypted bytes are copied and passed into
 * WebsocketClientChannel's own receive path, so the WebSocket code sees plaintext as if it came
 * from the socket.
 */
#include "network/ssl_websocket_client_channel.h"

#include "utils/network_utils.h"

// One TLS client context is shared by every websocket channel built without its own, created on
// first use. Function-local static initialisation is thread-safe from C++11 on.
SslContext& WebsocketTlsContext() {
    static SslContext context(TLS_client_method());
    return context;
}

SslWebsocketClientChannel::SslWebsocketClientChannel(std::string name, std::string url, std::size_t sendBufferSize,
                                                     bool framed, std::set<std::int32_t> allowedFamilies)
    : SslWebsocketClientChannel(std::move(name), std::move(url), sendBufferSize, WebsocketTlsContext(), framed,
                                std::move(allowedFamilies)) {}

SslWebsocketClientChannel::SslWebsocketClientChannel(std::string name, std::string url, std::size_t sendBufferSize,
                                                     SslContext& context, bool framed,
                                                     std::set<std::int32_t> allowedFamilies)
    : SslIOChannel(context, kCipherList, framed),
      WebsocketClientChannel(std::move(name), std::move(url), sendBufferSize, std::move(allowedFamilies)) {
    // All bases are built before the constructor body runs, so GetHost can supply the host the
    // certificate must match.
    SetPeerHost(GetHost());
}

bool SslWebsocketClientChannel::IsConnected() {
    // The socket-level check from TcpIOChannel plus a finished handshake; the WebSocket upgrade
    // plays no part in this result.
    return TcpIOChannel::IsConnected() && isHandshakeDone();
}

// Plaintext from the WebSocket layer, including the upgrade request, is encrypted here.
bool SslWebsocketClientChannel::Send(const std::uint8_t* data, std::uint32_t length) {
    return SendPlain(data, length);
}

bool SslWebsocketClientChannel::TrySend(const std::uint8_t* data, std::uint64_t length) {
    return TrySendPlain(data, static_cast<std::size_t>(length));
}

// Raw socket bytes are TLS records and must reach the engine, not
// WebsocketClientChannel::OnDataReceived directly.
void SslWebsocketClientChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    OnEncryptedData(data, length);
}

bool SslWebsocketClientChannel::TrySendEncrypted(const std::uint8_t* data, std::size_t size) {
    return WriteNowOrQueue(data, size);
}

bool SslWebsocketClientChannel::TrySendEncryptedVector(const std::vector<std::vector<std::uint8_t>>& buffers) {
    return WriteNowOrQueue(buffers);
}

// Encrypted records are written now, and what the socket cannot take is queued, so no record is
// cut.
bool SslWebsocketClientChannel::SendEncrypted(const std::uint8_t* data, std::size_t size) {
    return WriteNowOrQueue(data, size);
}

bool SslWebsocketClientChannel::SendEncryptedVector(std::vector<std::vector<std::uint8_t>>&& buffers) {
    return SendVector(std::move(buffers));
}

// The WebSocket start is moved from the TCP connect to this point, so nothing it writes leaves
// before the session can encrypt it.
void SslWebsocketClientChannel::OnSslHandshakeSuccess() {
    // The upgrade request leaves through the encrypting Send.
    WebsocketClientChannel::OnConnectSuccess();
}

void SslWebsocketClientChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) {
    (void)suggestedSize;
    *buffer = uv_buf_init(reinterpret_cast<char*>(m_ReceiveBuffer.data()),
                          static_cast<unsigned>(m_ReceiveBuffer.size()));
}

// Replaces WebsocketClientChannel's connect handler: the TCP connect only starts TLS, and the
// WebSocket start waits for OnSslHandshakeSuccess.
void SslWebsocketClientChannel::OnConnectSuccess() {
    doHandshake();
}

void SslWebsocketClientChannel::OnDecryptedData(const std::uint8_t* data, std::size_t size) {
    // The frame decoder unmasks in place; decrypted bytes are the TLS
    // engine's, so they are copied into a buffer of our own first.
    m_Plain.assign(data, data + size);
    // m_Plain is reused on every call, so its data pointer stays valid only until the next
    // decrypted chunk arrives.
    WebsocketClientChannel::OnDataReceived(m_Plain.data(), m_Plain.size());
}
