// Engine events whose handlers are not carried out yet: each is logged, and
// a completion it carries is answered with NOT_IMPLEMENTED so that no caller
// waits. Handlers move out of this file as their areas are built.
#include "app/app.h"

#include <typeinfo>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

template <typename T>
void NotCarriedOut(const T& event) {
    KLOG_WARN("event {} not carried out yet", typeid(T).name());
    if constexpr (requires { event.completion.Complete(0); }) {
        event.completion.Complete(NOT_IMPLEMENTED);
    }
}

}  // namespace

void App::HandleEvent(const KestroAppFetchStateEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDeviceAddedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDeviceDefaultChangedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDeviceRemovedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDeviceStateUpdatedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDevicesEnableRecordingChangedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDevicesEnableRecordingEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDevicesFollowDefaultRecordingChangedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDevicesFollowDefaultRecordingEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDevicesListRecordingDevicesEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroAudioDevicesSelectRecordingDeviceEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroClientSendMetricEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCursorNotifyEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCursorReceivedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2AuthEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2DisplayConfigSetEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2EncryptEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2InitVRStatusEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2NotifyEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2NotifyVREvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2RatesChangedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2RegisteredEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2RequestFileTransferEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2RestartSessionEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2StatsEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2UnregisteredEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroCtrlChanV2VersionEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadAppErrorEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadAxisEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadButtonEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadCompatibilityModeEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadErrorEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadHapticEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadHatEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadListEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadNotifyEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadPlugEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadPlugReplyEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadReplyEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadToMouseSpeedUpdateEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadTrackingEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadUnplugEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadVibrationEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadVrFovEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroGamepadVrIpdEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroInputPositionEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroKeyboardEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroMouseButtonEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroMouseModeEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroMouseMotionEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroMouseWheelEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroPenEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroTouchEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroStatusShutdownEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoChannelFormatChangedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoChannelNotifyEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoChannelStartedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoChannelStoppedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoConfigurationNotSupportedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderExtensionsReceivedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderFatalErrorEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderInitFailedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderQueueFullEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderRequiresIFrameEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderStatsEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderTooSlowEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoRendererFatalErrorEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoRendererRequireRecreateEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoRendererStatsEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoRenderingStartEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyBsodEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyClientCreatedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyClientReceivedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyClientRemovedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyMetricCmdUnsupportedEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyNetworkErrorEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyNetworkErrorNeedsRestartEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyNotifyEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyUpAndRunningEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyVersionEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmProxyVmStatusEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmproxyListClientsFullEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVmproxyStopEvent& event) {
    NotCarriedOut(event);
}

}  // namespace QOZ
