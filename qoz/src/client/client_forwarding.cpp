// Requests the application hands to the session's media managers, the
// channel notifications the managers send back, and the engine events the
// application forwards whole.
#include <cstdlib>
#include <filesystem>

#include "client/client.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

// ------------------------------------------------------------------ channel notifications

void Client::OnKindNotification(StreamType type, std::int32_t value, std::int32_t started, std::int32_t stopped) {
    // Shared handler for the channel kinds whose notifications carry only a started or stopped
    // meaning. Each caller supplies its own codes (input 1/7, sound out 1/11, microphone 1/7,
    // clipboard 1/5, cursor 1/5, file transfer 0/1, game pads 1/3). The manager is always looked
    // up for the configured outputId, never for a caller's output.
    auto manager = GetStreamManager(type, m_Config.outputId);
    // A notification for a kind with no manager is logged and dropped, so nothing reaches
    // OnStreamingChannelStarted or OnStreamingChannelStopped.
    if (!manager) {
        KLOG_WARN("Client {} : {} notification {} without manager", m_Id, StreamTypeToString(type), value);
        return;
    }
    // The started code is tested first. Only an exact match counts, so for file transfer a value
    // of 0 starts and 1 stops.
    if (value == started) {
        manager->OnChannelStarted();
        KLOG_INFO("Client {} : streaming channel {} reported Started", m_Id, StreamTypeToString(type));
        OnStreamingChannelStarted(type);
    } else if (value == stopped) {
        manager->OnChannelStopped();
        // The manager is reset and unregistered only when it reports Stopped after
        // OnChannelStopped. The client's stop handling below runs in either case.
        if (manager->IsState(NetworkState::Stopped, false, "")) {
            ResetAndUnregister(manager);
        }
        OnStreamingChannelStopped(type, m_Config.outputId);
    } else {
        // Any other code, such as 3 for input, is only logged.
        KLOG_INFO("Client {} : unhandled {} {} channel notification", m_Id, value, StreamTypeToString(type));
    }
}

// Decides what a stopped streaming channel means for the session, based on the client state.
// During RestartStreaming and RestartingVmproxy the channel is not unregistered from the control
// channel. In any other state it is unregistered, and ReconfiguringStreaming ends there, without
// stopping the control channel or calling OnChannelStopped.
void Client::OnStreamingChannelStopped(StreamType type, std::uint8_t outputId) {
    KLOG_INFO("Client {} : streaming channel {}-{} stopped (in state {})", m_Id, StreamTypeToString(type), outputId,
              ClientStateName(m_State));
    // The control channel is held weakly and may already be gone. Every use below checks it, so
    // unregistering and stopping are skipped rather than failing.
    auto ctrl = m_CtrlChan.lock();
    if (m_State != State::RestartStreaming && m_State != State::RestartingVmproxy) {
        if (ctrl) {
            ctrl->UnregisterStreaming(type, outputId);
        }
        if (m_State == State::ReconfiguringStreaming) {
            return;
        }
    }
    // The control channel is stopped only once the last streaming manager has stopped, and only in
    // the three states that end or restart the connection. Stopping, for example, waits for every
    // kind.
    if ((m_State == State::Stopping || m_State == State::RestartingVmproxy ||
         m_State == State::WaitingVmShutdownOrReboot) &&
        AllStopped(ManagerCategory::Streaming) && ctrl) {
        ctrl->Stop();
    }
    // Reached in every state except ReconfiguringStreaming, whether or not the control channel was
    // stopped.
    OnChannelStopped();
}

void Client::OnInputChannelNotification(std::int32_t value) { OnKindNotification(StreamType::INPUT, value, 1, 7); }

// Sound output uses started 1 and stopped 11. The inclusive range 5 to 8 is handled as a failure
// here and never reaches OnKindNotification. Example: a value of 6 calls Stop on the manager and
// returns. When there is no sound manager, the failure is dropped without the warning
// OnKindNotification would log.
void Client::OnAudioOutChannelNotification(std::int32_t value) {
    if (value >= 5 && value <= 8) {
        // The sound channel failed: stopping it reports Stopped next.
        if (auto manager = GetStreamManager(StreamType::AUDIO, m_Config.outputId)) {
            manager->Stop();
        }
        return;
    }
    OnKindNotification(StreamType::AUDIO, value, 1, 11);
}

// Microphone channel: 1 means started and 7 means stopped.
void Client::OnAudioInChannelNotification(std::int32_t value) { OnKindNotification(StreamType::MICRO, value, 1, 7); }

// Clipboard channel: 1 means started and 5 means stopped.
void Client::OnClipboardChannelNotification(std::int32_t code) {
    OnKindNotification(StreamType::CLIPBOARD, code, 1, 5);
}

// Cursor channel: 1 means started and 5 means stopped. This is also reached from the forwarded
// cursor engine event.
void Client::OnCursorChannelNotification(std::int32_t value) { OnKindNotification(StreamType::CURSOR, value, 1, 5); }

// File transfer is the one kind whose started code is 0, and its stopped code is 1.
void Client::OnFileTransferChannelNotification(std::int32_t code) {
    OnKindNotification(StreamType::FILETRANSFER, code, 0, 1);
}

// Unlike the other kinds, a missing game pad manager is reported to the caller as CHANNEL_INVALID.
// Otherwise 1 starts, 3 stops, and the result is 0 even for codes that are only logged.
std::int32_t Client::OnGamepadChannelNotification(std::int32_t code) {
    if (!GetStreamManager(StreamType::CONTROLLER, m_Config.outputId)) {
        return CHANNEL_INVALID;
    }
    OnKindNotification(StreamType::CONTROLLER, code, 1, 3);
    return 0;
}

// Video is per output: the manager is looked up, and stop handling is done, for the notification's
// own outputId rather than the configured one.
void Client::OnVideoChannelNotification(std::int32_t notification, std::uint8_t outputId) {
    auto manager = GetStreamManager(StreamType::VIDEO, outputId);
    if (!manager) {
        KLOG_WARN("Client {} / Output {} : no VideoChannelManager found ", m_Id, outputId);
        return;
    }
    KLOG_INFO("Client {} / Output {} : video channel notification : {}", m_Id, outputId, notification);
    constexpr std::int32_t kStarted = 1;
    constexpr std::int32_t kTcpConnectionFailed = 5;
    constexpr std::int32_t kStopped = 7;
    constexpr std::int32_t kFatalError = 8;
    switch (notification) {
        case kStarted:
            manager->OnChannelStarted();
            // The application is told of the started output before OnStreamingChannelStarted runs.
            Post(MakeKestroEvent(KestroVideoChannelStartedEvent{m_Id, outputId}));
            OnStreamingChannelStarted(StreamType::VIDEO);
            break;
        // The manager is not told and OnStreamingChannelStopped is not called. Only this output's
        // decoding stream and its rendering entry are removed.
        case kTcpConnectionFailed:
            // Nothing arrives any more: the decoding stops until a new grant.
            m_VideoStreams.Stop(outputId);
            m_RenderingOutputs.erase(outputId);
            break;
        case kStopped:
            manager->OnChannelStopped();
            // Same stopped path as OnKindNotification, but for the notified outputId.
            if (manager->IsState(NetworkState::Stopped, false, "")) {
                ResetAndUnregister(manager);
            }
            OnStreamingChannelStopped(StreamType::VIDEO, outputId);
            break;
        case kFatalError:
            // This branch only logs and raises a session event. The manager's state is not
            // touched.
            KLOG_ERROR("Client {} : video had a fatal error for outputId {}", m_Id, outputId);
            SessionEvent("debug_event", "video_channel_fatal_error");
            break;
        default:
            KLOG_INFO("Client {} : unhandled {} VideoChannelNotification for outputId {}", m_Id, notification,
                      outputId);
            break;
    }
}

// ------------------------------------------------------------------ clipboard, files, cursor

std::int32_t Client::ClipboardRequest(std::uint16_t format) {
    // Each clipboard call returns CHANNEL_INVALID when there is no clipboard control, and
    // otherwise the control's own result.
    auto* clipboard = ControlOf<ClipboardControl>(StreamType::CLIPBOARD);
    return clipboard ? clipboard->Request(format) : CHANNEL_INVALID;
}

std::int32_t Client::ClipboardFlush() {
    auto* clipboard = ControlOf<ClipboardControl>(StreamType::CLIPBOARD);
    return clipboard ? clipboard->Flush() : CHANNEL_INVALID;
}

std::int32_t Client::ClipboardUpdate(std::uint16_t format) {
    auto* clipboard = ControlOf<ClipboardControl>(StreamType::CLIPBOARD);
    return clipboard ? clipboard->Update(format) : CHANNEL_INVALID;
}

std::int32_t Client::ClipboardSendText(const std::string& text) {
    auto* clipboard = ControlOf<ClipboardControl>(StreamType::CLIPBOARD);
    return clipboard ? clipboard->SendText(text) : CHANNEL_INVALID;
}

// Uploads pass an empty destination and a path callback that returns false for every path.
// Downloads pass a callback that checks whether the path exists.
std::int32_t Client::SendFiles(const std::vector<std::string>& paths) {
    auto* files = ControlOf<FileTransferControl>(StreamType::FILETRANSFER);
    if (!files) {
        KLOG_ERROR("Cannot send files, no file transfer manager");
        return CHANNEL_INVALID;
    }
    const auto copies = ToTransfers(paths, TransferDirection::Upload, {}, [](const std::string&) { return false; });
    // Returns -1 when no path turned into a transfer, such as for an empty list, and also when the
    // upload is refused.
    if (copies.empty()) {
        return -1;
    }
    return files->Upload(copies) ? 0 : -1;
}

// Every id is tried, even after a failure. Cancel is evaluated before the && so it is never
// skipped. Example: ids {4, 9} where 4 fails gives -1 and 9 is still cancelled. An empty list
// gives 0.
std::int32_t Client::CancelTransfer(const std::vector<std::uint64_t>& transferIds) {
    auto* files = ControlOf<FileTransferControl>(StreamType::FILETRANSFER);
    if (!files) {
        KLOG_ERROR("Cannot cancel file transfer, no file transfer manager");
        return CHANNEL_INVALID;
    }
    bool all = true;
    for (const auto id : transferIds) {
        all = files->Cancel(id) && all;
    }
    return all ? 0 : -1;
}

std::int32_t Client::Forward(const KestroCtrlChanV2RequestFileTransferEvent& event) {
    auto* files = ControlOf<FileTransferControl>(StreamType::FILETRANSFER);
    if (!files) {
        KLOG_ERROR("Cannot download files, no file transfer manager");
        return CHANNEL_INVALID;
    }
    // The streamer names the files: each becomes one safe name inside the
    // user's Downloads folder that replaces nothing.
    const auto downloads = DownloadDirectory(m_Deps.home != nullptr ? m_Deps.home : std::getenv("HOME"));
    if (!downloads) {
        KLOG_ERROR("Client {} : no Downloads folder for the requested files", m_Id);
        return -1;
    }
    // The check uses symlink_status, so a link counts as present even when its target is missing.
    // The error_code overload means an unreadable path answers false instead of throwing.
    const auto copies = ToTransfers(event.paths, TransferDirection::Download, *downloads, [](const std::string& path) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    });
    if (copies.empty()) {
        return -1;
    }
    // Returns -1 when no requested file could be mapped into Downloads, or when the download is
    // refused.
    return files->Download(copies) ? 0 : -1;
}

void Client::AskForNewCursor() {
    // Asking without a cursor manager does nothing and reports nothing.
    if (auto* cursor = ControlOf<CursorControl>(StreamType::CURSOR)) {
        cursor->AskForNewCursor();
    }
}

// The checks run in a fixed order. A client whose role is not the main screen gets CALL_REJECTED,
// a missing control channel gets CHANNEL_INVALID, and a channel not yet authenticated gets
// NETWORK_STATE_INVALID.
std::int32_t Client::SetHIDStatus(std::int8_t caps, std::int8_t num, std::int8_t scroll) {
    if (!m_Config.role.IsMainScreen()) {
        return CALL_REJECTED;
    }
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    if (!ctrl->HasAuthenticationResult()) {
        return NETWORK_STATE_INVALID;
    }
    // The control channel is flushed before the lock-key state is queued.
    ctrl->Flush();
    ctrl->SetHIDStatus(num, caps, scroll);
    return 0;
}

// ------------------------------------------------------------------ microphone

void Client::EnableRecordingDevice(bool enable) {
    // The microphone calls have no result: each is ignored when there is no microphone control.
    if (auto* micro = ControlOf<AudioInControl>(StreamType::MICRO)) {
        micro->EnableRecordingDevice(enable);
    }
}

void Client::SelectRecordingDevice(std::uint32_t selector, bool byKind) {
    if (auto* micro = ControlOf<AudioInControl>(StreamType::MICRO)) {
        micro->SelectRecordingDevice(selector, byKind);
    }
}

void Client::FollowDefaultRecordingDevice() {
    if (auto* micro = ControlOf<AudioInControl>(StreamType::MICRO)) {
        micro->FollowDefaultRecordingDevice();
    }
}

// Local recording-device changes are passed on only while a microphone manager exists. Otherwise
// they are lost, not queued.
void Client::OnAudioDeviceAdded(std::uint32_t deviceId, const std::string& name) {
    if (auto* micro = ControlOf<AudioInControl>(StreamType::MICRO)) {
        micro->OnDeviceAdded(deviceId, name);
    }
}

void Client::OnAudioDeviceRemoved(std::uint32_t deviceId, const std::string& name) {
    if (auto* micro = ControlOf<AudioInControl>(StreamType::MICRO)) {
        micro->OnDeviceRemoved(deviceId, name);
    }
}

void Client::OnAudioDeviceDefaultChanged(std::uint32_t deviceId, const std::string& name) {
    if (auto* micro = ControlOf<AudioInControl>(StreamType::MICRO)) {
        micro->OnDeviceDefaultChanged(deviceId, name);
    }
}

void Client::OnAudioDeviceStateUpdated(std::uint32_t deviceId, const std::string& name) {
    if (auto* micro = ControlOf<AudioInControl>(StreamType::MICRO)) {
        micro->OnDeviceStateUpdated(deviceId, name);
    }
}

// ------------------------------------------------------------------ game pads

std::int32_t Client::PlugGamepad(std::uint8_t localId, std::uint32_t type) {
    // Each game pad call returns CHANNEL_INVALID when there is no game pad control, and otherwise
    // the control's result.
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->Plug(localId, type) : CHANNEL_INVALID;
}

std::int32_t Client::UnplugGamepad(std::uint8_t localId, bool replug) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->Unplug(localId, replug) : CHANNEL_INVALID;
}

std::int32_t Client::SendGamepadButton(std::uint8_t padId, std::uint64_t timestamp, std::uint8_t button, bool pressed,
                                       bool flag) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->SendButton(padId, timestamp, button, pressed, flag) : CHANNEL_INVALID;
}

std::int32_t Client::SendGamepadAxis(std::uint8_t padId, std::uint64_t timestamp, std::int32_t axis,
                                     std::int16_t value) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->SendAxis(padId, timestamp, axis, value) : CHANNEL_INVALID;
}

std::int32_t Client::SendGamepadHat(std::uint8_t padId, float x, float y) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->SendHat(padId, x, y) : CHANNEL_INVALID;
}

std::int32_t Client::GamepadPlugReply(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->PlugReply(localId, remoteId, state) : CHANNEL_INVALID;
}

std::int32_t Client::OnGamepadError(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->OnError(localId, remoteId, state) : CHANNEL_INVALID;
}

std::int32_t Client::GamepadReply(std::uint8_t remoteId, std::int32_t answeredKind, GamepadStateRecord& state) {
    constexpr std::int32_t kUnplugReply = 4;
    // Only the reply to an unplug, kind 4, is handled. Any other kind returns NOT_IMPLEMENTED
    // before the control is even looked up.
    if (answeredKind != kUnplugReply) {
        return NOT_IMPLEMENTED;
    }
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    // The pad is found by the remote id that the streamer assigned.
    return pads ? pads->FindGamepadFromRemoteId(remoteId, state) : CHANNEL_INVALID;
}

// The tracking record is a fixed array of 21 words, passed on whole.
std::int32_t Client::SendGamepadTracking(std::uint8_t padId, std::uint64_t timestamp,
                                         const std::array<std::uint32_t, 21>& record) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->SendTracking(padId, timestamp, record) : CHANNEL_INVALID;
}

std::int32_t Client::SendGamepadVrIpd(std::uint8_t padId, std::uint64_t timestamp, std::uint32_t distance) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->SendVrIpd(padId, timestamp, distance) : CHANNEL_INVALID;
}

std::int32_t Client::SendGamepadVrFov(std::uint8_t padId, std::uint64_t timestamp,
                                      const std::array<std::uint32_t, 4>& fov) {
    auto* pads = ControlOf<GamepadControl>(StreamType::CONTROLLER);
    return pads ? pads->SendVrFov(padId, timestamp, fov) : CHANNEL_INVALID;
}

// ------------------------------------------------------------------ input

std::int32_t Client::OnScanCodeEvent(std::uint16_t scanCode, bool pressed, std::uint64_t timestamp) {
    // Each input call returns CHANNEL_INVALID when there is no input control, and otherwise the
    // control's result.
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    return input ? input->SendScanCode(scanCode, pressed, timestamp) : CHANNEL_INVALID;
}

std::int32_t Client::OnUnicodeEvent(std::uint32_t character, bool pressed, std::uint64_t timestamp) {
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    return input ? input->SendUnicode(character, pressed, timestamp) : CHANNEL_INVALID;
}

std::int32_t Client::OnMouseButtonEvent(std::uint8_t outputId, std::uint8_t button, std::int32_t x, std::int32_t y,
                                        bool pressed, bool positioned, std::uint64_t timestamp) {
    constexpr std::uint8_t kButtonCount = 5;
    // Button indexes 0 to 4 are accepted. Example: button 5 returns CALL_REJECTED without an input
    // manager being looked up.
    if (button >= kButtonCount) {
        return CALL_REJECTED;
    }
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    return input ? input->SendMouseButton(outputId, button, x, y, pressed, positioned, timestamp) : CHANNEL_INVALID;
}

// With no input control the result is CHANNEL_INVALID, even for a zero move.
std::int32_t Client::OnMouseWheelEvent(std::uint64_t timestamp, std::int32_t horizontal, std::int32_t vertical) {
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    if (!input) {
        return CHANNEL_INVALID;
    }
    std::int32_t result = 0;
    // The horizontal amount is sent first, with the last argument false. The vertical amount
    // follows with true, only when it is non-zero and the horizontal send did not fail. Example:
    // (0, -3) sends one vertical call, and (0, 0) sends nothing and returns 0.
    if (horizontal != 0) {
        result = input->SendMouseWheel(timestamp, horizontal, false);
    }
    if (vertical != 0 && result >= 0) {
        result = input->SendMouseWheel(timestamp, vertical, true);
    }
    return result;
}

std::int32_t Client::Forward(const KestroTouchEvent& event) {
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    return input ? input->SendTouch(event) : CHANNEL_INVALID;
}

std::int32_t Client::Forward(const KestroPenEvent& event) {
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    return input ? input->SendPen(event) : CHANNEL_INVALID;
}

std::int32_t Client::OnMouseRelativeMoveEvent(std::int32_t dx, std::int32_t dy, std::uint64_t timestamp) {
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    return input ? input->SendMouseRelative(dx, dy, timestamp) : CHANNEL_INVALID;
}

std::int32_t Client::OnMouseAbsoluteMoveEvent(std::uint8_t outputId, std::int32_t x, std::int32_t y,
                                              std::uint64_t timestamp) {
    auto* input = ControlOf<InputControl>(StreamType::INPUT);
    return input ? input->SendMouseAbsolute(outputId, x, y, timestamp) : CHANNEL_INVALID;
}

std::int32_t Client::SendVideoVrVsync(const VideoVrVsync&) { return CHANNEL_INVALID; }

// ------------------------------------------------------------------ forwarded engine events

std::int32_t Client::Forward(const KestroVmProxyVersionEvent& event) {
    // Each VM proxy result returns CHANNEL_INVALID when the session has no VM proxy client, and
    // otherwise what that client's handler returns.
    return m_VmProxy ? m_VmProxy->OnVersion(event.result, event.version) : CHANNEL_INVALID;
}

std::int32_t Client::Forward(const KestroVmProxyClientCreatedEvent& event) {
    return m_VmProxy ? m_VmProxy->OnClientCreated(event.error, event.id) : CHANNEL_INVALID;
}

std::int32_t Client::Forward(const KestroVmProxyClientRemovedEvent& event) {
    return m_VmProxy ? m_VmProxy->OnClientDeleted(event.error, event.id) : CHANNEL_INVALID;
}

std::int32_t Client::Forward(const KestroVmproxyListClientsFullEvent& event) {
    return m_VmProxy ? m_VmProxy->OnListClients(event.error, event.clients) : CHANNEL_INVALID;
}

std::int32_t Client::Forward(const KestroVmProxyNotifyEvent& event) {
    if (!m_VmProxy) {
        return CHANNEL_INVALID;
    }
    // The client also says whether it is waiting for the VM to shut down or reboot, so the
    // notification can be read in that light.
    return m_VmProxy->OnNotification(static_cast<Kestro::VmProxyNotification>(event.notification),
                                     m_State == State::WaitingVmShutdownOrReboot);
}

std::int32_t Client::Forward(const KestroVmProxyNetworkErrorEvent& event) {
    // Network errors and the up-and-running report go to the client's own handlers even when no VM
    // proxy client exists.
    return OnVmProxyNetworkError(event.type, event.error);
}

std::int32_t Client::Forward(const KestroVmProxyVmStatusEvent& event) {
    if (!m_VmProxy) {
        return CHANNEL_INVALID;
    }
    // The VM status number is converted to the same notification enum as pushed notifications.
    return m_VmProxy->OnStatus(event.result, event.reachable, event.streamerUp,
                               static_cast<Kestro::VmProxyNotification>(event.vmStatus));
}

std::int32_t Client::Forward(const KestroVmProxyUpAndRunningEvent& event) { return OnVmProxyUpAndRunning(event.flag); }

std::int32_t Client::Forward(const KestroVmProxyMetricCmdUnsupportedEvent&) {
    // Always 0: this turns off video metric sending (see OnVmProxyMetricCmdUnsupported).
    OnVmProxyMetricCmdUnsupported();
    return 0;
}

std::int32_t Client::Forward(const KestroCtrlChanV2NotifyEvent& event) {
    // The control-channel events below are handed to the client's own handlers, which produce the
    // results.
    return OnCtrlChanV2Notification(event.notification);
}

std::int32_t Client::Forward(const KestroCtrlChanV2VersionEvent& event) { return OnCtrlChanV2Version(event); }

std::int32_t Client::Forward(const KestroCtrlChanV2AuthEvent& event) { return OnCtrlChanV2Auth(event); }

std::int32_t Client::Forward(const KestroCtrlChanV2EncryptEvent& event) { return OnCtrlChanV2Encrypt(event); }

std::int32_t Client::Forward(const KestroCtrlChanV2RegisteredEvent& event) {
    return OnCtrlChanV2SessionRegistered(event);
}

std::int32_t Client::Forward(const KestroCtrlChanV2UnregisteredEvent& event) {
    // Only the session index reaches the control channel's reply handler. The session id is only
    // logged.
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    KLOG_INFO("Client {} : session {} #{} unregistered", m_Id, StreamTypeToString(event.streamType), event.sessionId);
    ctrl->OnUnregisterStreamingReply(event.streamType, event.sessionIndex);
    return 0;
}

std::int32_t Client::Forward(const KestroCtrlChanV2RestartSessionEvent& event) {
    // A session the streamer restarts on its side comes back through a new
    // registration: the streaming restarts as a whole.
    KLOG_INFO("Client {} : streamer restarts session {} #{}", m_Id, StreamTypeToString(event.streamType),
              event.sessionId);
    // Always returns 0. The whole streaming restarts regardless of which kind the streamer named.
    OnCtrlChanV2RestartStreaming();
    return 0;
}

std::int32_t Client::Forward(const KestroCtrlChanV2DisplayConfigSetEvent& event) {
    return OnCtrlChanV2DisplayConfigSet(event);
}

std::int32_t Client::Forward(const KestroCtrlChanV2InitVRStatusEvent& event) {
    return OnCtrlChanV2InitVRStatus(event);
}

std::int32_t Client::Forward(const KestroCursorNotifyEvent& event) {
    // A cursor event without a cursor manager returns CHANNEL_INVALID. Otherwise it takes the
    // cursor notification path and returns 0.
    if (!GetStreamManager(StreamType::CURSOR, m_Config.outputId)) {
        return CHANNEL_INVALID;
    }
    OnCursorChannelNotification(event.notification);
    return 0;
}

void Client::OnChannelManagerFailedToConnect(const std::string& reason) {
    // Logs the reason, then takes the same path as a failure without a reason.
    KLOG_ERROR("Client {}: QUIC connection failed: {}", m_Id, reason);
    OnChannelManagerFailedToConnect();
}

}  // namespace QOZ
