/*
 * Holds one table of start-up steps, each with its time-out in milliseconds and the error code
 * reported when it runs out. On first use the table becomes two read-only maps keyed by state.
 * BuildTable picks one column of the table through a pointer to member, so both maps come from the
 * same rows and always have the same keys. Only the states listed here are timed; any other state,
 * such as Ready or StartupFailed, has no entry in either map.
 */
#include "state_monitor/renderer_state_timeouts.h"

#include "errors/kestro_error_codes.h"

namespace QOZ {

namespace {

// One row holds the state, how long it may last in milliseconds, and the error code reported when
// it lasts longer.
struct StepLimit {
    RendererState state;
    std::int64_t timeoutMs;
    std::int32_t errorCode;
};

using S = RendererState;

// Row order does not matter to the maps, which sort by state. A state listed twice would keep only
// its first row in both maps, because emplace never replaces an existing key. Every row except
// WaitingShutdownOrReboot reports a RENDERER_STATE_TIMEOUT_ code; that row reports
// VMPROXY_VM_SHUTDOWN_OR_REBOOT instead.
constexpr StepLimit kStepLimits[] = {
    {S::Starting, 10000, RENDERER_STATE_TIMEOUT_STARTING},
    {S::StartingVMP, 2000, RENDERER_STATE_TIMEOUT_STARTING_VMP},
    {S::StartedVMP, 1000, RENDERER_STATE_TIMEOUT_STARTED_VMP},
    {S::ListingVMPClients, 10000, RENDERER_STATE_TIMEOUT_LISTING_VMP_CLIENTS},
    {S::ListedVMPClients, 1000, RENDERER_STATE_TIMEOUT_LISTED_VMP_CLIENTS},
    {S::DeletingVMPClients, 5000, RENDERER_STATE_TIMEOUT_DELETING_VMP_CLIENTS},
    {S::DeletedVMPClients, 1000, RENDERER_STATE_TIMEOUT_DELETED_VMP_CLIENTS},
    {S::CreatingVMPClient, 5000, RENDERER_STATE_TIMEOUT_CREATING_VMP_CLIENT},
    {S::CreatedVMPClient, 1000, RENDERER_STATE_TIMEOUT_CREATED_VMP_CLIENT},
    {S::ConnectingVMPSSE, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_VMP_SSE},
    {S::ConnectedVMPSSE, 1000, RENDERER_STATE_TIMEOUT_CONNECTED_VMP_SSE},
    {S::VMProxyGettingVersion, 5000, RENDERER_STATE_TIMEOUT_VM_PROXY_GETTING_VERSION},
    {S::VMProxyGotVersion, 1000, RENDERER_STATE_TIMEOUT_VM_PROXY_GOT_VERSION},
    {S::VMProxyGettingVMStatus, 5000, RENDERER_STATE_TIMEOUT_VM_PROXY_GETTING_VM_STATUS},
    {S::VMProxyGotVMStatus, 1000, RENDERER_STATE_TIMEOUT_VM_PROXY_GOT_VM_STATUS},
    {S::ConnectingCtrlChan, 15000, RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN},
    {S::CtrlChanConnected, 1000, RENDERER_STATE_TIMEOUT_CTRL_CHAN_CONNECTED},
    {S::Authenticating, 5000, RENDERER_STATE_TIMEOUT_AUTHENTICATING},
    {S::Authenticated, 1000, RENDERER_STATE_TIMEOUT_AUTHENTICATED},
    {S::CheckingVersion, 5000, RENDERER_STATE_TIMEOUT_CHECKING_VERSION},
    {S::VersionChecked, 1000, RENDERER_STATE_TIMEOUT_VERSION_CHECKED},
    {S::AskingForEncryption, 5000, RENDERER_STATE_TIMEOUT_ASKING_FOR_ENCRYPTION},
    {S::EncryptionSetup, 2000, RENDERER_STATE_TIMEOUT_ENCRYPTION_SETUP},
    {S::ConnectingQuicClient, 5000, RENDERER_STATE_TIMEOUT_CONNECTING_QUIC_CLIENT},
    {S::QuicClientConnected, 1000, RENDERER_STATE_TIMEOUT_QUIC_CLIENT_CONNECTED},
    {S::SettingDisplayConfig, 25000, RENDERER_STATE_TIMEOUT_SETTING_DISPLAY_CONFIG},
    {S::DisplayConfigSet, 1000, RENDERER_STATE_TIMEOUT_DISPLAY_CONFIG_SET},
    {S::RegisteringStreamingSessions, 5000, RENDERER_STATE_TIMEOUT_REGISTERING_SESSIONS},
    {S::StreamingSessionsRegistered, 2000, RENDERER_STATE_TIMEOUT_SESSIONS_REGISTERED},
    {S::ConnectingVideoChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_VIDEO_CHANNEL},
    {S::ConnectingInputChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_INPUT_CHANNEL},
    {S::ConnectingCursorChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_CURSOR_CHANNEL},
    {S::ConnectingAudioOutChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_AUDIO_OUT_CHANNEL},
    {S::ConnectingGamepadChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_GAMEPAD_CHANNEL},
    {S::ConnectingAudioInChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_AUDIO_IN_CHANNEL},
    {S::ConnectingClipboardChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_CLIPBOARD_CHANNEL},
    {S::ConnectingFileTransferChannel, 2000, RENDERER_STATE_TIMEOUT_CONNECTING_FILETRANSFER_CHANNEL},
    // Ready (37) is never timed.
    {S::WaitingShutdownOrReboot, 15000, VMPROXY_VM_SHUTDOWN_OR_REBOOT},
    {S::VMProxySendingHello, 5000, RENDERER_STATE_TIMEOUT_VM_PROXY_SENDING_HELLO},
    {S::ConnectingVMProxy, 10000, RENDERER_STATE_TIMEOUT_CONNECTING_VM_PROXY},
    {S::VMProxyConnected, 1000, RENDERER_STATE_TIMEOUT_VM_PROXY_CONNECTED},
    {S::VMProxyReceivedHello, 1000, RENDERER_STATE_TIMEOUT_VM_PROXY_RECEIVED_HELLO},
    {S::WaitingForVmToStart, 5000, RENDERER_STATE_TIMEOUT_WAITING_FOR_VM_TO_START},
};

// With field &StepLimit::timeoutMs, the row for Starting becomes the entry Starting -> 10000. With
// &StepLimit::errorCode, the same row becomes Starting -> RENDERER_STATE_TIMEOUT_STARTING.
template <typename Value>
std::map<RendererState, Value> BuildTable(Value StepLimit::*field) {
    std::map<RendererState, Value> table;
    for (const auto& limit : kStepLimits) {
        table.emplace(limit.state, limit.*field);
    }
    return table;
}

}  // namespace

// Built on first use (thread-safe), so that no static initialiser elsewhere
// can see them empty.
const std::map<RendererState, std::int64_t>& RendererStateTimeoutsMs() {
    // The static local is built on the first call only, and every later call returns the same map.
    static const std::map<RendererState, std::int64_t> table = BuildTable(&StepLimit::timeoutMs);
    return table;
}

const std::map<RendererState, std::int32_t>& RendererStateTimeoutErrorCodes() {
    // This map is built from the same rows as the time-out map, so a state found there is also
    // found here. StateMonitor relies on this when it calls at() on a state it has just found in
    // the time-out map.
    static const std::map<RendererState, std::int32_t> table = BuildTable(&StepLimit::errorCode);
    return table;
}

}  // namespace QOZ
