// How long each start-up step may last and the error code reported when it
// lasts longer. Ready and the session states (NoState and after) have neither
// and are never timed. The tables are built once and only read: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "renderer_state/renderer_state.h"

namespace QOZ {

// State -> time-out in milliseconds.
const std::map<RendererState, std::int64_t>& RendererStateTimeoutsMs();
// State -> error code (KestroErrorCode) of its time-out. Same keys as above.
const std::map<RendererState, std::int32_t>& RendererStateTimeoutErrorCodes();

// The steps of the VM proxy client: states 1 to 10.
inline constexpr std::array<RendererState, 10> kVmProxyClientSteps = {
    RendererState::StartingVMP,       RendererState::StartedVMP,         RendererState::ListingVMPClients,
    RendererState::ListedVMPClients,  RendererState::DeletingVMPClients, RendererState::DeletedVMPClients,
    RendererState::CreatingVMPClient, RendererState::CreatedVMPClient,   RendererState::ConnectingVMPSSE,
    RendererState::ConnectedVMPSSE,
};

// The steps towards the streamer: state 0 and states 11 to 37.
inline constexpr std::array<RendererState, 28> kStreamerSteps = {
    RendererState::Starting,
    RendererState::VMProxyGettingVersion,
    RendererState::VMProxyGotVersion,
    RendererState::VMProxyGettingVMStatus,
    RendererState::VMProxyGotVMStatus,
    RendererState::ConnectingCtrlChan,
    RendererState::CtrlChanConnected,
    RendererState::Authenticating,
    RendererState::Authenticated,
    RendererState::CheckingVersion,
    RendererState::VersionChecked,
    RendererState::AskingForEncryption,
    RendererState::EncryptionSetup,
    RendererState::ConnectingQuicClient,
    RendererState::QuicClientConnected,
    RendererState::SettingDisplayConfig,
    RendererState::DisplayConfigSet,
    RendererState::RegisteringStreamingSessions,
    RendererState::StreamingSessionsRegistered,
    RendererState::ConnectingVideoChannel,
    RendererState::ConnectingInputChannel,
    RendererState::ConnectingCursorChannel,
    RendererState::ConnectingAudioOutChannel,
    RendererState::ConnectingGamepadChannel,
    RendererState::ConnectingAudioInChannel,
    RendererState::ConnectingClipboardChannel,
    RendererState::ConnectingFileTransferChannel,
    RendererState::Ready,
};

}  // namespace QOZ
