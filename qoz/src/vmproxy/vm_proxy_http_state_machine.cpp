/*
 * Names the session state machine and registers a readable name for each of its signal hashes.
 */
#include "vmproxy/vm_proxy_http_state_machine.h"

namespace QOZ {

VmProxyHttpStateMachine::VmProxyHttpStateMachine() : KestroUtils::StateMachine("VmProxyHttpStateMachine") {
    // Pairs each of the header's 20 signal constants with its name. A signal added to the header
    // but left out here gets no registered name.
    const std::pair<uint64_t, const char*> names[] = {
        {ClientCreated, "ClientCreated"},
        {ClientCreationFailed, "ClientCreationFailed"},
        {CreateClient, "CreateClient"},
        {DeletionRequired, "DeletionRequired"},
        {ClientDeletionFailed, "ClientDeletionFailed"},
        {DoneDeletingClients, "DoneDeletingClients"},
        {Error, "Error"},
        {ListClients, "ListClients"},
        {ListClientsFailed, "ListClientsFailed"},
        {SSEConnected, "SSEConnected"},
        {Start, "Start"},
        {Stop, "Stop"},
        {Stopped, "Stopped"},
        {VersionReceived, "VersionReceived"},
        {VmReboot, "VmReboot"},
        {VmStopped, "VmStopped"},
        {VmStopping, "VmStopping"},
        {VmStarted, "VmStarted"},
        {VmNotReachable, "VmNotReachable"},
        {StreamerNotUp, "StreamerNotUp"},
    };
    for (const auto& [signal, name] : names) RegisterSignalName(signal, name);
}

VmProxyHttpStateMachine::~VmProxyHttpStateMachine() = default;

}  // namespace QOZ
