// The client's start-up steps and the few states of a running session. The
// names are the vocabulary of the start-up logs, metrics and launcher
// notifications. Plain values: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QOZ {

enum class RendererState : int32_t {
    Starting = 0,
    StartingVMP = 1,
    StartedVMP = 2,
    ListingVMPClients = 3,
    ListedVMPClients = 4,
    DeletingVMPClients = 5,
    DeletedVMPClients = 6,
    CreatingVMPClient = 7,
    CreatedVMPClient = 8,
    ConnectingVMPSSE = 9,
    ConnectedVMPSSE = 10,
    VMProxyGettingVersion = 11,
    VMProxyGotVersion = 12,
    VMProxyGettingVMStatus = 13,
    VMProxyGotVMStatus = 14,
    ConnectingCtrlChan = 15,
    CtrlChanConnected = 16,
    Authenticating = 17,
    Authenticated = 18,
    CheckingVersion = 19,
    VersionChecked = 20,
    AskingForEncryption = 21,
    EncryptionSetup = 22,
    ConnectingQuicClient = 23,
    QuicClientConnected = 24,
    SettingDisplayConfig = 25,
    DisplayConfigSet = 26,
    RegisteringStreamingSessions = 27,
    StreamingSessionsRegistered = 28,
    ConnectingVideoChannel = 29,
    ConnectingInputChannel = 30,
    ConnectingCursorChannel = 31,
    ConnectingAudioOutChannel = 32,
    ConnectingGamepadChannel = 33,
    ConnectingAudioInChannel = 34,
    ConnectingClipboardChannel = 35,
    ConnectingFileTransferChannel = 36,
    Ready = 37,  // start-up is complete
    WaitingShutdownOrReboot = 38,
    VMProxySendingHello = 39,
    ConnectingVMProxy = 40,
    VMProxyConnected = 41,
    VMProxyReceivedHello = 42,
    WaitingForVmToStart = 43,
    NoState = 44,        // a monitor that has seen no state yet
    StartupFailed = 45,  // final: no state is accepted after it
    ReconfiguringAudioCodec = 46,
    PluggingNewScreen = 47,
    ReconfiguringDisplayManagement = 48,
    ReconfiguringVideoPipeline = 49,
    StoppingVMP = 50,
};

inline constexpr int32_t kRendererStateCount = 51;

// The state's name; empty for a value outside the enumeration (launcher
// notifications and metric values send it so).
std::string_view RendererStateToString(RendererState state);

// For log lines: the name, or the decimal value when the state has none.
std::string RendererStateLogName(RendererState state);

}  // namespace QOZ
