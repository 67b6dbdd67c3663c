/*
 * Loads the MsQuic library once per process and shares it among client objects, each of which
 * opens its own registration and configuration with a chosen credential. MQApi's constructors
 * build a credential (certificate hash, certificate files or none) and pass it to initialize.
 * Under g_ApiMutex, initialize reuses a live MsQuicApi through the weak pointer, or creates one
 * and publishes its table for MsQuic(). The library stays loaded while any MQApi holds its shared
 * pointer; the last one released closes it and clears the published table. CallbackScope keeps a
 * per-thread nesting count that active() reports.
 */
#include "network_protocol/quic/mq_api.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic/quic_status.h"

namespace Kestro::NetworkProtocol {

namespace {

// Guards g_Api and the creation, reuse and release of the shared MsQuicApi; release() is always
// called with it held.
std::mutex g_ApiMutex;
// Weak, so the library is closed once the last MQApi drops it rather than staying loaded for the
// whole process.
std::weak_ptr<MsQuicApi> g_Api;
// Read without the mutex by MsQuic(); null whenever no loaded instance is published.
std::atomic<const QUIC_API_TABLE*> g_Table{nullptr};
thread_local int t_CallbackDepth = 0;

// Value of one hexadecimal digit in either case, or -1 for any other character.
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

// Pairs of hexadecimal digits; a trailing odd digit is ignored. A character
// that is no digit is refused rather than read as 0, which would silently
// name another certificate.
std::vector<uint8_t> DecodeHex(const std::string& text, const std::string& name) {
    std::vector<uint8_t> bytes;
    // The bound i + 1 < size stops before an unpaired last digit, so "abc" yields the single byte
    // 0xab.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            throw std::runtime_error(fmt::format("{} Invalid certificate hash character", name));
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

// A load failure is kept in m_Status rather than thrown; callers must check status() before using
// the table.
MsQuicApi::MsQuicApi() { m_Status = QuicOpenVersion(QUIC_API_VERSION_2, &m_Table); }

MsQuicApi::~MsQuicApi() {
    if (QuicSucceeded(m_Status) && m_Table != nullptr) {
        const QUIC_API_TABLE* expected = m_Table;
        // Clears the published table only if it still points to this instance's, leaving any other
        // published table in place.
        g_Table.compare_exchange_strong(expected, nullptr);
        QuicClose(m_Table);
    }
}

const QUIC_API_TABLE* MsQuic() { return g_Table.load(); }

CallbackScope::CallbackScope() { ++t_CallbackDepth; }
CallbackScope::~CallbackScope() { --t_CallbackDepth; }
bool CallbackScope::active() { return t_CallbackDepth > 0; }

// Each value is paired with its IsSet bit, and fields left unset keep the library's defaults;
// 8388608 bytes is an 8 MiB default receive window per stream.
QUIC_SETTINGS BuildSettings(const ClientConfig& config) {
    QUIC_SETTINGS settings{};
    settings.IdleTimeoutMs = config.idleTimeoutMs;
    settings.IsSet.IdleTimeoutMs = true;
    settings.KeepAliveIntervalMs = config.keepAliveIntervalMs;
    settings.IsSet.KeepAliveIntervalMs = true;
    settings.PeerBidiStreamCount = kPeerStreamLimit;
    settings.IsSet.PeerBidiStreamCount = true;
    settings.PeerUnidiStreamCount = kPeerStreamLimit;
    settings.IsSet.PeerUnidiStreamCount = true;
    settings.StreamRecvWindowDefault = 8388608;
    settings.IsSet.StreamRecvWindowDefault = true;
    settings.SendBufferingEnabled = false;
    settings.IsSet.SendBufferingEnabled = true;
    settings.StreamMultiReceiveEnabled = true;
    settings.IsSet.StreamMultiReceiveEnabled = true;
    return settings;
}

MQApi::MQApi(const std::string& certificateHash, uint32_t flags, const ClientConfig& config,
             const QUIC_SETTINGS& settings, std::string name)
    : m_Name(std::move(name)) {
    logf(LogLevel::Info, "{} Init MsQuicApi with certificate hash", m_Name);
    const std::vector<uint8_t> bytes = DecodeHex(certificateHash, m_Name);
    QUIC_CERTIFICATE_HASH hash{};
    // Rejects any digit count whose decoded byte count differs from the hash field's size.
    if (bytes.size() != sizeof(hash.ShaHash)) {
        throw std::runtime_error(fmt::format("{} Invalid certificate hash size", m_Name));
    }
    std::memcpy(hash.ShaHash, bytes.data(), bytes.size());
    QUIC_CREDENTIAL_CONFIG credential{};
    credential.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH;
    credential.Flags = flags;
    // The pointer refers to a local that is valid only because initialize consumes the credential
    // before this constructor returns.
    credential.CertificateHash = &hash;
    initialize(credential, config, settings);
}

MQApi::MQApi(const std::string& certificateFile, const std::string& privateKeyFile, uint32_t flags,
             const ClientConfig& config, const QUIC_SETTINGS& settings, std::string name)
    : m_Name(std::move(name)) {
    logf(LogLevel::Info, "{} Init MsQuicApi with certificate file", m_Name);
    QUIC_CERTIFICATE_FILE file{};
    file.PrivateKeyFile = privateKeyFile.c_str();
    file.CertificateFile = certificateFile.c_str();
    QUIC_CREDENTIAL_CONFIG credential{};
    credential.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
    credential.Flags = flags;
    credential.CertificateFile = &file;
    initialize(credential, config, settings);
}

MQApi::MQApi(uint32_t flags, const ClientConfig& config, const QUIC_SETTINGS& settings, std::string name)
    : m_Name(std::move(name)) {
    QUIC_CREDENTIAL_CONFIG credential{};
    credential.Type = QUIC_CREDENTIAL_TYPE_NONE;
    credential.Flags = flags;
    credential.CertificateHash = nullptr;
    initialize(credential, config, settings);
}

void MQApi::initialize(QUIC_CREDENTIAL_CONFIG& credential, const ClientConfig& config,
                       const QUIC_SETTINGS& settings) {
    QUIC_SERVER_TRUST trust{};
    if (!config.caFile.empty()) {
        trust.CaCertificateFile = config.caFile.c_str();
    }
    if (!config.pinnedSha256.empty()) {
        const std::vector<uint8_t> pin = DecodeHex(config.pinnedSha256, m_Name);
        // Both checks are needed: a 65-digit string decodes to the same byte count as a 64-digit
        // one, because the odd digit is dropped, and only the length test rejects it.
        if (pin.size() != sizeof(trust.PinnedSha256) || config.pinnedSha256.size() != 64) {
            throw std::invalid_argument(fmt::format("{} Invalid pinned certificate fingerprint", m_Name));
        }
        std::memcpy(trust.PinnedSha256, pin.data(), pin.size());
        trust.PinnedSha256Set = true;
    }
    credential.ServerTrust = &trust;

    // Reuse, creation and, on failure, release of the shared instance all happen under this lock,
    // so they cannot interleave with another thread's.
    std::lock_guard lock(g_ApiMutex);
    try {
        m_Api = g_Api.lock();
        if (m_Api) {
            logf(LogLevel::Info, "{} Reusing existing MsQuic API instance", m_Name);
        } else {
            logf(LogLevel::Info, "{} Creating new MsQuic API instance", m_Name);
            auto api = std::make_shared<MsQuicApi>();
            if (QuicFailed(api->status())) {
                throw std::runtime_error(
                    fmt::format("{} Failed to load MsQuic API : {}", m_Name, QuicStatusToString(api->status())));
            }
            g_Api = api;
            // Published before RegistrationOpen, because the MsQuic() calls below read the table
            // through g_Table.
            g_Table = api->table();
            m_Api = std::move(api);
        }
        QUIC_STATUS status = MsQuic()->RegistrationOpen(nullptr, &m_Registration);
        if (QuicFailed(status)) {
            m_Registration = nullptr;
            throw std::runtime_error(
                fmt::format("{} Failed to create MsQuic registration : {}", m_Name, QuicStatusToString(status)));
        }
        // The ALPN up to its first NUL.
        const std::string alpn(config.alpn.c_str());
        const QUIC_BUFFER alpnBuffer{static_cast<uint32_t>(alpn.size()),
                                     reinterpret_cast<uint8_t*>(const_cast<char*>(alpn.data()))};
        status = MsQuic()->ConfigurationOpen(m_Registration, &alpnBuffer, 1, &settings, sizeof(settings), nullptr,
                                             &m_Configuration);
        // If ConfigurationOpen fails, the handle is nulled so release() skips it. If only the
        // credential load fails, the open handle stays set and release() closes it.
        if (QuicSucceeded(status)) {
            status = MsQuic()->ConfigurationLoadCredential(m_Configuration, &credential);
        } else {
            m_Configuration = nullptr;
        }
        if (QuicFailed(status)) {
            throw std::runtime_error(
                fmt::format("{} Failed to create MsQuic configuration : {}", m_Name, QuicStatusToString(status)));
        }
        status = MsQuic()->SetParam(m_Configuration, QUIC_PARAM_CONFIGURATION_SETTINGS, sizeof(settings), &settings);
        if (QuicFailed(status)) {
            throw std::runtime_error(fmt::format("{} Failed to set MsQuic configuration settings : {}", m_Name,
                                                 QuicStatusToString(status)));
        }
    } catch (...) {
        // Undoes partial work, in reverse order, while the lock is still held, as release()
        // requires.
        release();
        throw;
    }
}

// Closes what was opened, in reverse order, and drops the API reference.
void MQApi::release() {
    if (m_Configuration != nullptr) {
        MsQuic()->ConfigurationClose(m_Configuration);
        m_Configuration = nullptr;
    }
    if (m_Registration != nullptr) {
        MsQuic()->RegistrationShutdown(m_Registration, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 1);
        MsQuic()->RegistrationClose(m_Registration);
        m_Registration = nullptr;
    }
    // Dropped last because the handles above are closed through MsQuic(), and this reset may null
    // that table by destroying the final MsQuicApi.
    m_Api.reset();
}

MQApi::~MQApi() {
    logf(LogLevel::Info, "{} Destroy MsQuicApi", m_Name);
    // Taken because release() may drop the last reference and close the library.
    std::lock_guard lock(g_ApiMutex);
    release();
}

}  // namespace Kestro::NetworkProtocol
