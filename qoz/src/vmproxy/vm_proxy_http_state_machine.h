// The state machine of the VM proxy session: its signals (hashes of their
// names) and the data its signals carry. Signals may be raised from any
// thread; the framework machine serialises the transitions.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/hash_string.h"
#include "utils/src/state_machine/state_machine.h"
#include "values/vm_proxy_client.h"

namespace QOZ {

class VmProxyHttpStateMachine : public KestroUtils::StateMachine {
  public:
    VmProxyHttpStateMachine();
    ~VmProxyHttpStateMachine() override;

    static constexpr uint64_t ClientCreated = KestroUtils::HashString("ClientCreated");
    static constexpr uint64_t ClientCreationFailed = KestroUtils::HashString("ClientCreationFailed");
    static constexpr uint64_t CreateClient = KestroUtils::HashString("CreateClient");
    static constexpr uint64_t DeletionRequired = KestroUtils::HashString("DeletionRequired");
    static constexpr uint64_t ClientDeletionFailed = KestroUtils::HashString("ClientDeletionFailed");
    static constexpr uint64_t DoneDeletingClients = KestroUtils::HashString("DoneDeletingClients");
    static constexpr uint64_t Error = KestroUtils::HashString("Error");
    static constexpr uint64_t ListClients = KestroUtils::HashString("ListClients");
    static constexpr uint64_t ListClientsFailed = KestroUtils::HashString("ListClientsFailed");
    static constexpr uint64_t SSEConnected = KestroUtils::HashString("SSEConnected");
    static constexpr uint64_t Start = KestroUtils::HashString("Start");
    static constexpr uint64_t Stop = KestroUtils::HashString("Stop");
    static constexpr uint64_t Stopped = KestroUtils::HashString("Stopped");
    static constexpr uint64_t VersionReceived = KestroUtils::HashString("VersionReceived");
    static constexpr uint64_t VmReboot = KestroUtils::HashString("VmReboot");
    static constexpr uint64_t VmStopped = KestroUtils::HashString("VmStopped");
    static constexpr uint64_t VmStopping = KestroUtils::HashString("VmStopping");
    static constexpr uint64_t VmStarted = KestroUtils::HashString("VmStarted");
    static constexpr uint64_t VmNotReachable = KestroUtils::HashString("VmNotReachable");
    static constexpr uint64_t StreamerNotUp = KestroUtils::HashString("StreamerNotUp");
};

// Carried by Error: the engine error code of the failure.
class ErrorData : public KestroUtils::SignalData {
  public:
    explicit ErrorData(int32_t code) : code(code) {}
    int32_t code;
};

// The reason a stop travels with, up to the stop event.
class StopData : public KestroUtils::SignalData {
  public:
    explicit StopData(int32_t code) : code(code) {}
    int32_t code;
};

// Carried by DeletionRequired: the stale clients to delete.
class ClientsData : public KestroUtils::SignalData {
  public:
    explicit ClientsData(std::vector<VmProxyClient> clients) : clients(std::move(clients)) {}
    std::vector<VmProxyClient> clients;
};

}  // namespace QOZ
