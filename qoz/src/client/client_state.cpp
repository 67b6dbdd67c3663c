/*
 * Turns a ClientState into its log name through a table indexed by the enum's value, so the
 * table's order must follow the enum's numbering.
 */
#include "client/client_state.h"

namespace QOZ {

const char* ClientStateName(ClientState state) {
    static constexpr const char* kNames[] = {
        "WaitingVmProxy",   "SessionStarting", "SessionStarted",   "ReconfiguringStreaming",
        "ReconfiguringDisplayManagement", "StoppingStreaming", "RestartStreaming", "CtrlChanStarting",
        "ClientStarting",   "ClientReady",     "Stopping",         "RestartingVmproxy",
        "WaitingVmShutdownOrReboot",
    };
    const auto index = static_cast<std::int32_t>(state);
    if (index < 0 || index >= static_cast<std::int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
        return "???";
    }
    return kNames[index];
}

}  // namespace QOZ
