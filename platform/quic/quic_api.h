// The QUIC transport interface the NetworkProtocol layer is written against:
// handles, one table of operations, the events delivered to connection and
// stream callbacks, and the status codes. Two back ends implement it: ngtcp2 +
// GnuTLS (a real QUIC client) and a scripted fake for tests.
//
// Contract every back end keeps:
// - one event at a time per object; a callback may call any operation, and may
//   close its own connection or stream from SHUTDOWN_COMPLETE;
// - STREAM START_COMPLETE is never delivered inside StreamStart;
// - SHUTDOWN_COMPLETE comes once per object, a connection's after every one of
//   its streams'; SEND_COMPLETE once per accepted StreamSend (sent or
//   cancelled);
// - no callback runs for an object once its Close returned;
// - an operation that fails never runs the callback it was given.
//
// Status codes: SUCCESS, PENDING and CONTINUE are not failures (QuicFailed).
// Codes built on error numbers use Linux errno values.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

using QUIC_STATUS = uint32_t;

inline constexpr bool QuicFailed(QUIC_STATUS status) { return static_cast<int32_t>(status) > 0; }
inline constexpr bool QuicSucceeded(QUIC_STATUS status) { return !QuicFailed(status); }

inline constexpr QUIC_STATUS QUIC_STATUS_SUCCESS = 0;
inline constexpr QUIC_STATUS QUIC_STATUS_PENDING = static_cast<QUIC_STATUS>(-2);
inline constexpr QUIC_STATUS QUIC_STATUS_CONTINUE = static_cast<QUIC_STATUS>(-1);

inline constexpr QUIC_STATUS QUIC_STATUS_INVALID_STATE = EPERM;
inline constexpr QUIC_STATUS QUIC_STATUS_NOT_FOUND = ENOENT;
inline constexpr QUIC_STATUS QUIC_STATUS_INTERNAL_ERROR = EIO;
inline constexpr QUIC_STATUS QUIC_STATUS_OUT_OF_MEMORY = ENOMEM;
inline constexpr QUIC_STATUS QUIC_STATUS_INVALID_PARAMETER = EINVAL;
inline constexpr QUIC_STATUS QUIC_STATUS_ALPN_IN_USE = EPROTOTYPE;
inline constexpr QUIC_STATUS QUIC_STATUS_ALPN_NEG_FAILURE = ENOPROTOOPT;
inline constexpr QUIC_STATUS QUIC_STATUS_VER_NEG_ERROR = EPROTONOSUPPORT;
inline constexpr QUIC_STATUS QUIC_STATUS_INVALID_ADDRESS = EAFNOSUPPORT;
inline constexpr QUIC_STATUS QUIC_STATUS_ADDRESS_IN_USE = EADDRINUSE;
inline constexpr QUIC_STATUS QUIC_STATUS_HANDSHAKE_FAILURE = ECONNABORTED;
inline constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_TIMEOUT = ETIMEDOUT;
inline constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_REFUSED = ECONNREFUSED;
inline constexpr QUIC_STATUS QUIC_STATUS_UNREACHABLE = EHOSTUNREACH;
inline constexpr QUIC_STATUS QUIC_STATUS_BUFFER_TOO_SMALL = EOVERFLOW;
inline constexpr QUIC_STATUS QUIC_STATUS_STREAM_LIMIT_REACHED = ESTRPIPE;
inline constexpr QUIC_STATUS QUIC_STATUS_ABORTED = ECANCELED;
inline constexpr QUIC_STATUS QUIC_STATUS_PROTOCOL_ERROR = EPROTO;
inline constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_IDLE = ETIME;
inline constexpr QUIC_STATUS QUIC_STATUS_NOT_SUPPORTED = EOPNOTSUPP;
inline constexpr QUIC_STATUS QUIC_STATUS_USER_CANCELED = EOWNERDEAD;
inline constexpr QUIC_STATUS QUIC_STATUS_TLS_ERROR = ENOKEY;

// A TLS alert received or raised during the handshake, and a certificate
// verdict; both sit above every errno value.
inline constexpr QUIC_STATUS kQuicTlsAlertBase = 0x10000;
inline constexpr QUIC_STATUS kQuicCertErrorBase = 0x20000;
inline constexpr QUIC_STATUS QuicStatusTlsAlert(uint8_t alert) { return kQuicTlsAlertBase + alert; }
inline constexpr QUIC_STATUS QuicStatusCertError(uint8_t code) { return kQuicCertErrorBase + code; }
inline constexpr QUIC_STATUS QUIC_STATUS_CERT_EXPIRED = QuicStatusCertError(1);
inline constexpr QUIC_STATUS QUIC_STATUS_CERT_UNTRUSTED_ROOT = QuicStatusCertError(2);
inline constexpr QUIC_STATUS QUIC_STATUS_CERT_NO_CERT = QuicStatusCertError(3);
inline constexpr QUIC_STATUS QUIC_STATUS_BAD_CERTIFICATE = QuicStatusTlsAlert(42);
inline constexpr QUIC_STATUS QUIC_STATUS_NO_APPLICATION_PROTOCOL = QuicStatusTlsAlert(120);

using HQUIC = struct QuicHandle*;

struct QUIC_BUFFER {
    uint32_t Length;
    uint8_t* Buffer;
};

union QUIC_ADDR {
    sockaddr Ip;
    sockaddr_in Ipv4;
    sockaddr_in6 Ipv6;
};

inline constexpr uint16_t QUIC_ADDRESS_FAMILY_UNSPEC = AF_UNSPEC;

// Settings: only the fields whose IsSet bit is on are applied.
struct QUIC_SETTINGS {
    struct {
        bool IdleTimeoutMs = false;
        bool KeepAliveIntervalMs = false;
        bool PeerBidiStreamCount = false;
        bool PeerUnidiStreamCount = false;
        bool StreamRecvWindowDefault = false;
        bool SendBufferingEnabled = false;
        bool StreamMultiReceiveEnabled = false;
    } IsSet;
    uint64_t IdleTimeoutMs = 0;
    uint32_t KeepAliveIntervalMs = 0;
    uint16_t PeerBidiStreamCount = 0;
    uint16_t PeerUnidiStreamCount = 0;
    uint32_t StreamRecvWindowDefault = 0;
    bool SendBufferingEnabled = false;
    bool StreamMultiReceiveEnabled = false;
};

enum QUIC_CREDENTIAL_TYPE : uint32_t {
    QUIC_CREDENTIAL_TYPE_NONE = 0,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH = 1,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE = 4,
};

enum QUIC_CREDENTIAL_FLAGS : uint32_t {
    QUIC_CREDENTIAL_FLAG_NONE = 0,
    QUIC_CREDENTIAL_FLAG_CLIENT = 1,
    // Not honoured by any back end here: they answer NOT_SUPPORTED.
    QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION = 4,
};

struct QUIC_CERTIFICATE_HASH {
    uint8_t ShaHash[20];
};

struct QUIC_CERTIFICATE_FILE {
    const char* PrivateKeyFile;
    const char* CertificateFile;
};

// How the server is trusted: a PEM bundle of CAs, or the SHA-256 of its leaf
// certificate, or (neither) the system store. The host name or IP address
// given to ConnectionStart is checked against the certificate in every case
// but the pin.
struct QUIC_SERVER_TRUST {
    const char* CaCertificateFile = nullptr;
    bool PinnedSha256Set = false;
    uint8_t PinnedSha256[32] = {};
};

struct QUIC_CREDENTIAL_CONFIG {
    QUIC_CREDENTIAL_TYPE Type = QUIC_CREDENTIAL_TYPE_NONE;
    uint32_t Flags = QUIC_CREDENTIAL_FLAG_NONE;
    union {
        QUIC_CERTIFICATE_HASH* CertificateHash;
        QUIC_CERTIFICATE_FILE* CertificateFile;
    };
    const QUIC_SERVER_TRUST* ServerTrust = nullptr;
};

inline constexpr uint32_t QUIC_PARAM_CONFIGURATION_SETTINGS = 0x3000000;
inline constexpr uint32_t QUIC_PARAM_STREAM_PRIORITY = 0x8000003;

enum QUIC_CONNECTION_SHUTDOWN_FLAGS : uint32_t {
    QUIC_CONNECTION_SHUTDOWN_FLAG_NONE = 0,
    QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT = 1,
};

enum QUIC_STREAM_OPEN_FLAGS : uint32_t {
    QUIC_STREAM_OPEN_FLAG_NONE = 0,
    QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL = 1,
};

enum QUIC_STREAM_START_FLAGS : uint32_t {
    QUIC_STREAM_START_FLAG_NONE = 0,
};

enum QUIC_STREAM_SHUTDOWN_FLAGS : uint32_t {
    QUIC_STREAM_SHUTDOWN_FLAG_NONE = 0,
    QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL = 1,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND = 2,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE = 4,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT = 6,
};

enum QUIC_SEND_FLAGS : uint32_t {
    QUIC_SEND_FLAG_NONE = 0,
};

enum QUIC_CONNECTION_EVENT_TYPE : uint32_t {
    QUIC_CONNECTION_EVENT_CONNECTED = 0,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT = 1,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER = 2,
    QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE = 3,
    QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED = 4,
    QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED = 5,
    QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED = 6,
    QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE = 7,
    QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS = 8,
    QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED = 9,
    QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED = 10,
    QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED = 11,
    QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED = 12,
    QUIC_CONNECTION_EVENT_RESUMED = 13,
    QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED = 14,
    QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED = 15,
    QUIC_CONNECTION_EVENT_RELIABLE_RESET_NEGOTIATED = 16,
    QUIC_CONNECTION_EVENT_ONE_WAY_DELAY_NEGOTIATED = 17,
    QUIC_CONNECTION_EVENT_NETWORK_STATISTICS = 18,
};

struct QUIC_CONNECTION_EVENT {
    QUIC_CONNECTION_EVENT_TYPE Type;
    union {
        struct {
            bool SessionResumed;
            uint8_t NegotiatedAlpnLength;
            const uint8_t* NegotiatedAlpn;
        } CONNECTED;
        struct {
            QUIC_STATUS Status;
            uint64_t ErrorCode;
        } SHUTDOWN_INITIATED_BY_TRANSPORT;
        struct {
            uint64_t ErrorCode;
        } SHUTDOWN_INITIATED_BY_PEER;
        struct {
            bool HandshakeCompleted;
            bool PeerAcknowledgedShutdown;
            bool AppCloseInProgress;
        } SHUTDOWN_COMPLETE;
        struct {
            const QUIC_ADDR* Address;
        } LOCAL_ADDRESS_CHANGED;
        struct {
            const QUIC_ADDR* Address;
        } PEER_ADDRESS_CHANGED;
        struct {
            HQUIC Stream;
            uint32_t Flags;
        } PEER_STREAM_STARTED;
        struct {
            uint16_t BidirectionalCount;
            uint16_t UnidirectionalCount;
        } STREAMS_AVAILABLE;
        struct {
            bool Bidirectional;
        } PEER_NEEDS_STREAMS;
        struct {
            uint16_t IdealProcessor;
            uint16_t PartitionIndex;
        } IDEAL_PROCESSOR_CHANGED;
        struct {
            bool SendEnabled;
            uint16_t MaxSendLength;
        } DATAGRAM_STATE_CHANGED;
        struct {
            const QUIC_BUFFER* Buffer;
            uint32_t Flags;
        } DATAGRAM_RECEIVED;
        struct {
            void* ClientContext;
            uint32_t State;
        } DATAGRAM_SEND_STATE_CHANGED;
        struct {
            uint16_t ResumptionStateLength;
            const uint8_t* ResumptionState;
        } RESUMED;
        struct {
            uint32_t ResumptionTicketLength;
            const uint8_t* ResumptionTicket;
        } RESUMPTION_TICKET_RECEIVED;
        struct {
            void* Certificate;
            uint32_t DeferredErrorFlags;
            QUIC_STATUS DeferredStatus;
        } PEER_CERTIFICATE_RECEIVED;
        struct {
            bool IsNegotiated;
        } RELIABLE_RESET_NEGOTIATED;
        struct {
            bool SendNegotiated;
            bool ReceiveNegotiated;
        } ONE_WAY_DELAY_NEGOTIATED;
        struct {
            uint32_t BytesInFlight;
            uint64_t PostedBytes;
            uint64_t IdealBytes;
            uint64_t SmoothedRTT;
            uint32_t CongestionWindow;
            uint64_t Bandwidth;
        } NETWORK_STATISTICS;
    };
};

enum QUIC_STREAM_EVENT_TYPE : uint32_t {
    QUIC_STREAM_EVENT_START_COMPLETE = 0,
    QUIC_STREAM_EVENT_RECEIVE = 1,
    QUIC_STREAM_EVENT_SEND_COMPLETE = 2,
    QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN = 3,
    QUIC_STREAM_EVENT_PEER_SEND_ABORTED = 4,
    QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED = 5,
    QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE = 6,
    QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE = 7,
    QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE = 8,
    QUIC_STREAM_EVENT_PEER_ACCEPTED = 9,
    QUIC_STREAM_EVENT_CANCEL_ON_LOSS = 10,
};

struct QUIC_STREAM_EVENT {
    QUIC_STREAM_EVENT_TYPE Type;
    union {
        struct {
            QUIC_STATUS Status;
            uint64_t ID;
            bool PeerAccepted;
        } START_COMPLETE;
        struct {
            uint64_t AbsoluteOffset;
            uint64_t TotalBufferLength;
            const QUIC_BUFFER* Buffers;
            uint32_t BufferCount;
            uint32_t Flags;
        } RECEIVE;
        struct {
            bool Canceled;
            void* ClientContext;
        } SEND_COMPLETE;
        struct {
            uint64_t ErrorCode;
        } PEER_SEND_ABORTED;
        struct {
            uint64_t ErrorCode;
        } PEER_RECEIVE_ABORTED;
        struct {
            bool Graceful;
        } SEND_SHUTDOWN_COMPLETE;
        struct {
            bool ConnectionShutdown;
            bool AppCloseInProgress;
            bool ConnectionShutdownByApp;
            bool ConnectionClosedRemotely;
            uint64_t ConnectionErrorCode;
            QUIC_STATUS ConnectionCloseStatus;
        } SHUTDOWN_COMPLETE;
        struct {
            uint64_t ByteCount;
        } IDEAL_SEND_BUFFER_SIZE;
        struct {
            uint64_t ErrorCode;
        } CANCEL_ON_LOSS;
    };
};

using QUIC_CONNECTION_CALLBACK_HANDLER = QUIC_STATUS (*)(HQUIC connection, void* context,
                                                         QUIC_CONNECTION_EVENT* event);
using QUIC_STREAM_CALLBACK_HANDLER = QUIC_STATUS (*)(HQUIC stream, void* context, QUIC_STREAM_EVENT* event);

// Every operation of a back end. Registration, configuration, connection and
// stream handles are the back end's; each Close frees its handle.
struct QUIC_API_TABLE {
    void (*SetCallbackHandler)(HQUIC handle, void* handler, void* context);
    QUIC_STATUS (*SetParam)(HQUIC handle, uint32_t param, uint32_t length, const void* buffer);

    QUIC_STATUS (*RegistrationOpen)(const void* config, HQUIC* registration);
    void (*RegistrationClose)(HQUIC registration);
    void (*RegistrationShutdown)(HQUIC registration, uint32_t flags, uint64_t errorCode);

    QUIC_STATUS (*ConfigurationOpen)(HQUIC registration, const QUIC_BUFFER* alpnBuffers, uint32_t alpnCount,
                                     const QUIC_SETTINGS* settings, uint32_t settingsSize, void* context,
                                     HQUIC* configuration);
    void (*ConfigurationClose)(HQUIC configuration);
    QUIC_STATUS (*ConfigurationLoadCredential)(HQUIC configuration, const QUIC_CREDENTIAL_CONFIG* credential);

    QUIC_STATUS (*ConnectionOpen)(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context,
                                  HQUIC* connection);
    void (*ConnectionClose)(HQUIC connection);
    void (*ConnectionShutdown)(HQUIC connection, uint32_t flags, uint64_t errorCode);
    QUIC_STATUS (*ConnectionStart)(HQUIC connection, HQUIC configuration, uint16_t family, const char* serverName,
                                   uint16_t serverPort);
    QUIC_STATUS (*ConnectionSetConfiguration)(HQUIC connection, HQUIC configuration);

    QUIC_STATUS (*StreamOpen)(HQUIC connection, uint32_t flags, QUIC_STREAM_CALLBACK_HANDLER handler,
                              void* context, HQUIC* stream);
    void (*StreamClose)(HQUIC stream);
    QUIC_STATUS (*StreamStart)(HQUIC stream, uint32_t flags);
    QUIC_STATUS (*StreamShutdown)(HQUIC stream, uint32_t flags, uint64_t errorCode);
    QUIC_STATUS (*StreamSend)(HQUIC stream, const QUIC_BUFFER* buffers, uint32_t bufferCount, uint32_t flags,
                              void* clientSendContext);
    void (*StreamReceiveComplete)(HQUIC stream, uint64_t bufferLength);
};

inline constexpr uint32_t QUIC_API_VERSION_2 = 2;

namespace Kestro::Platform::Quic {

// One back end: opening gives its table (shared by every opener); each
// successful open is balanced by one close.
struct Backend {
    QUIC_STATUS (*open)(uint32_t version, const QUIC_API_TABLE** table);
    void (*close)(const QUIC_API_TABLE* table);
};

// The ngtcp2 back end, used unless another one is installed.
const Backend& Ngtcp2Backend();

// Replaces the back end that QuicOpenVersion uses and returns the previous
// one. For tests, before any table is opened.
const Backend& InstallBackend(const Backend& backend);

}  // namespace Kestro::Platform::Quic

// Opens the installed back end for `version` (QUIC_API_VERSION_2 only).
QUIC_STATUS QuicOpenVersion(uint32_t version, const QUIC_API_TABLE** table);
void QuicClose(const QUIC_API_TABLE* table);
