/*
 * Maps each renderer state to the fixed name used in logs and notifications by indexing a table
 * with the enum value. RendererStateToString returns an empty view for any value outside
 * 0..kRendererStateCount-1. RendererStateLogName builds on it and falls back to the decimal
 * number, so a log line never loses the state.
 */
#include "renderer_state/renderer_state.h"

#include <array>

namespace QOZ {

namespace {

// The index of each name must equal the enum value it names; inserting or reordering an entry
// without doing the same in the enum shifts every later name. The array size is
// kRendererStateCount, so a short list gives empty trailing entries and a long one does not
// compile.
constexpr std::array<std::string_view, kRendererStateCount> kNames = {
    "Starting",
    "StartingVMP",
    "StartedVMP",
    "ListingVMPClients",
    "ListedVMPClients",
    "DeletingVMPClients",
    "DeletedVMPClients",
    "CreatingVMPClient",
    "CreatedVMPClient",
    "ConnectingVMPSSE",
    "ConnectedVMPSSE",
    "VMProxyGettingVersion",
    "VMProxyGotVersion",
    "VMProxyGettingVMStatus",
    "VMProxyGotVMStatus",
    "ConnectingCtrlChan",
    "CtrlChanConnected",
    "Authenticating",
    "Authenticated",
    "CheckingVersion",
    "VersionChecked",
    "AskingForEncryption",
    "EncryptionSetup",
    "ConnectingQuicClient",
    "QuicClientConnected",
    "SettingDisplayConfig",
    "DisplayConfigSet",
    "RegisteringStreamingSessions",
    "StreamingSessionsRegistered",
    "ConnectingVideoChannel",
    "ConnectingInputChannel",
    "ConnectingCursorChannel",
    "ConnectingAudioOutChannel",
    "ConnectingGamepadChannel",
    "ConnectingAudioInChannel",
    "ConnectingClipboardChannel",
    "ConnectingFileTransferChannel",
    "Ready",
    "WaitingShutdownOrReboot",
    "VMProxySendingHello",
    "ConnectingVMProxy",
    "VMProxyConnected",
    "VMProxyReceivedHello",
    "WaitingForVmToStart",
    "NoState",
    "StartupFailed",
    "ReconfiguringAudioCodec",
    "PluggingNewScreen",
    "ReconfiguringDisplayManagement",
    "ReconfiguringVideoPipeline",
    "StoppingVMP",
};

}  // namespace

std::string_view RendererStateToString(RendererState state) {
    const auto value = static_cast<int32_t>(state);
    if (value < 0 || value >= kRendererStateCount) {
        // The view refers to string literals with static storage, so callers can keep it after the
        // call.
        return {};
    }
    return kNames[static_cast<std::size_t>(value)];
}

std::string RendererStateLogName(RendererState state) {
    const std::string_view name = RendererStateToString(state);
    if (name.empty()) {
        // Example: 51 becomes "51" and -1 becomes "-1".
        return std::to_string(static_cast<int32_t>(state));
    }
    return std::string(name);
}

}  // namespace QOZ
