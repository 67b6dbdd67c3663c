// The session client's states, numbered as logs and the application read them.
#pragma once

#include <cstdint>

namespace QOZ {

enum class ClientState : std::int32_t {
    WaitingVmProxy = 0,
    SessionStarting = 1,
    SessionStarted = 2,
    ReconfiguringStreaming = 3,
    ReconfiguringDisplayManagement = 4,
    StoppingStreaming = 5,
    RestartStreaming = 6,
    CtrlChanStarting = 7,
    ClientStarting = 8,
    ClientReady = 9,
    Stopping = 10,
    RestartingVmproxy = 11,
    WaitingVmShutdownOrReboot = 12,
};

// The state's name; "???" for a value outside the table. Any thread.
const char* ClientStateName(ClientState state);

}  // namespace QOZ
