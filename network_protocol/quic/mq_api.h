// The process-wide QUIC API instance and MQApi, which owns one registration and
// one configuration (ALPN, settings, credential, server trust) per client.
//
// Threads: constructors and destructors run on the caller's thread; one
// process-wide lock serialises every initialisation.
#pragma once

#include <memory>
#include <string>

#include "platform/quic/quic_api.h"
#include "network_protocol/quic/quic_interfaces.h"

namespace Kestro::NetworkProtocol {

// One opened back end; the last holder's destruction closes it.
class MsQuicApi {
  public:
    MsQuicApi();
    ~MsQuicApi();
    MsQuicApi(const MsQuicApi&) = delete;
    MsQuicApi& operator=(const MsQuicApi&) = delete;
    QUIC_STATUS status() const { return m_Status; }
    const QUIC_API_TABLE* table() const { return m_Table; }

  private:
    QUIC_STATUS m_Status = QUIC_STATUS_SUCCESS;
    const QUIC_API_TABLE* m_Table = nullptr;
};

// The table every call of the layer goes through (the last one opened).
const QUIC_API_TABLE* MsQuic();

// Counts the layer's callbacks running on this thread: a destructor that runs
// inside one must not wait for an event that this very thread delivers.
class CallbackScope {
  public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    static bool active();
};

class MQApi {
  public:
    // Certificate hash: 40 hexadecimal digits (a trailing odd digit is
    // ignored); any other character or length is refused.
    MQApi(const std::string& certificateHash, uint32_t flags, const ClientConfig& config,
          const QUIC_SETTINGS& settings, std::string name);
    MQApi(const std::string& certificateFile, const std::string& privateKeyFile, uint32_t flags,
          const ClientConfig& config, const QUIC_SETTINGS& settings, std::string name);
    MQApi(uint32_t flags, const ClientConfig& config, const QUIC_SETTINGS& settings, std::string name);
    virtual ~MQApi();
    MQApi(const MQApi&) = delete;
    MQApi& operator=(const MQApi&) = delete;

  protected:
    HQUIC registration() const { return m_Registration; }
    HQUIC configuration() const { return m_Configuration; }
    const std::string& name() const { return m_Name; }

  private:
    void initialize(QUIC_CREDENTIAL_CONFIG& credential, const ClientConfig& config, const QUIC_SETTINGS& settings);
    void release();

    std::shared_ptr<MsQuicApi> m_Api;
    std::string m_Name;
    HQUIC m_Registration = nullptr;
    HQUIC m_Configuration = nullptr;
};

// Streams the server may open on one connection (each direction). The
// channels need a handful; every stream can make us buffer, so the server
// gets no more than this.
inline constexpr uint16_t kPeerStreamLimit = 100;

// Settings built from a client configuration: exactly seven fields set.
QUIC_SETTINGS BuildSettings(const ClientConfig& config);

}  // namespace Kestro::NetworkProtocol
