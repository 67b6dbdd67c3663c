// What the application tells the world. Every registered observer (the
// window manager, the front end, the launcher link, the overlay) receives
// each notification through one of these operations and overrides only what
// it handles; the default bodies do nothing. Observers are called one after
// another on the thread that raised the notification (the main thread for
// nearly all; the renderer-state, renderer-ready and layout notifications
// are posted there too), so an override must not block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_interface/global_state.h"
#include "app_interface/notification_values.h"
#include "app_interface/topology.h"
#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/control_notification_vr.h"
#include "ctrlchanv2/display_config_status.h"
#include "ctrlchanv2/quendor_stats.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "edid/composition_manager.h"
#include "edid/screen.h"
#include "network/http_message.h"
#include "renderer_state/renderer_state.h"
#include "settings/setting_records.h"
#include "settings/settings.h"
#include "values/file_transfer_values.h"
#include "values/network_error_type.h"
#include "values/quit_reason.h"
#include "values/session_notification_type.h"
#include "values/streaming_profile.h"
#include "values/video_chroma.h"
#include "values/video_network_state.h"

class AudioDevice;  // a local audio device of the audio pipeline
namespace v1 {
struct VideoExtensionVrHMDTracking;  // head-set tracking carried by a video frame
}  // namespace v1

namespace QOZ {

// An override must match a default's signature exactly; mark each one override, since a mismatch
// such as uint32_t for int32_t otherwise compiles into a new method that is never called.
class Observer {
  public:
    // Virtual, so an observer held through a std::shared_ptr<Observer> or any base pointer is
    // destroyed through its own destructor.
    virtual ~Observer() = default;

    // The snapshot carries vmToken and usbToken as SecretString; an override that logs or stores
    // it should keep them in that type so their printed form stays redacted.
    virtual void OnStateFetched(const GlobalState&) {}
    // Arguments passed by reference are only guaranteed alive during the call; an observer that
    // keeps a topology, screen, list or JSON value must copy it.
    virtual void OnTopologyChanged(const Topology&) {}
    virtual void OnCapabilitiesChanged(const Capabilities&) {}
    virtual void OnFullscreen(bool) {}
    virtual void OnMouseModeChanged(MouseUserState) {}
    virtual void OnMouseControlChanged(MouseControl) {}
    virtual void OnUserAction(UserAction) {}
    virtual void OnAuthorizationMissing(const SystemAuthorizations&) {}
    virtual void OnAudioEnableRecordingChanged(bool) {}
    // AudioDevice is only forward-declared in this header, so an override that dereferences these
    // pointers must include its definition; copying the vector shares ownership of each device.
    virtual void OnAudioDevicesListChanged(const std::vector<std::shared_ptr<AudioDevice>>&) {}
    virtual void OnAudioFollowDefaultRecordingChanged() {}
    virtual void OnAudioDeviceAdded(uint32_t, const std::string&) {}
    virtual void OnAudioDeviceRemoved(uint32_t, const std::string&) {}
    virtual void OnUserSetBitrate(uint32_t) {}
    virtual void OnUserBitrateApplied(uint32_t, int32_t) {}
    virtual void OnBitrateChanged(uint32_t) {}
    virtual void OnBitrateRatioChanged(float) {}
    virtual void OnUserSetCodec(VideoCodecEnum) {}
    // Codec first, result second; OnCodecChanged below takes its int32_t first, so the two orders
    // differ.
    virtual void OnUserCodecApplied(VideoCodecEnum, int32_t) {}
    virtual void OnCodecChanged(int32_t, VideoCodecEnum) {}
    virtual void OnVideoChromaChanged(VideoChroma) {}
    virtual void OnVideoLayoutChanged(const std::vector<VideoLayout>&) {}
    virtual void OnVideoFallbackSoftware() {}
    virtual void OnAutomaticFramerateUpdate(float, float) {}
    virtual void OnAutomaticFramerateSettingChanged(bool) {}
    virtual void OnVmStats(const QuendorStats&) {}
    virtual void OnCurrentDisplayResolutionChanged(int32_t, const Settings::ScreenConfiguration&) {}
    // The four unnamed uint64_t after the string are positional; a caller and an override must
    // agree on their order, and the types alone cannot catch a swap.
    virtual void OnVideoResolutionFallback(uint64_t, const std::string&, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {}
    virtual void OnVideoConfigurationNotSupported(uint64_t, const std::string&, VideoCodecEnum, uint64_t,
                                                  uint64_t) {}
    virtual void OnDisplayConfigStatus(DisplayConfigStatus, uint64_t) {}
    virtual void OnCurrentScreenChanged(int32_t, const Settings::ScreenConfiguration&, const Screen&) {}
    virtual void OnChangingScreen(int32_t, const Screen&) {}
    virtual void OnChangingConfiguration(int32_t, const Settings::ScreenConfiguration&) {}
    virtual void OnScreenAdded(uint64_t) {}
    virtual void OnScreenRemoved(uint64_t) {}
    virtual void OnStartingWindow(int32_t) {}
    virtual void OnWindowRemoved(int32_t) {}
    // GamepadData's localIndex and remoteIndex default to 255, so 255 in either field is the value
    // of a record whose index was left unset.
    virtual void OnGamepadListChanged(const std::vector<GamepadData>&) {}
    virtual void OnGamepadAdded(const GamepadData&) {}
    virtual void OnGamepadRemoved(const GamepadData&) {}
    virtual void OnGamepadError(uint32_t, int32_t) {}
    virtual void OnGamepadCompatibilityMode(bool) {}
    virtual void OnGamepadToMouseMode(bool) {}
    virtual void OnGamepadToMouseSpeedUpdate(uint16_t) {}
    virtual void OnVmProxyStateNotified(int32_t) {}
    virtual void OnVmProxyNetworkError(int32_t, Kestro::NetworkErrorType, Kestro::NetworkError) {}
    virtual void OnCtrlChanStarted(int32_t) {}
    virtual void OnClipboardStarted(int32_t) {}
    virtual void OnVideoAvailable(int32_t, bool) {}
    virtual void OnGamepadsConnected() {}
    virtual void OnAppStopped(int32_t, QuitReason) {}
    virtual void OnRequestShutdown() {}
    virtual void OnAppRestartSent() {}
    virtual void OnWindowVisible() {}
    virtual void OnWindowHidden() {}
    virtual void OnRendererStateChanged(RendererState) {}
    virtual void OnRendererReady(bool) {}
    virtual void OnSendMetric(const nlohmann::json&) {}
    virtual void OnChannelStatus(const std::string&, const std::string&, const std::string&) {}
    virtual void OnChannelError(const std::string&, const std::string&, int64_t, QuitReason) {}
    virtual void OnNetworkState(VideoNetworkNotifications::State) {}
    virtual void OnPingUpdated(double, double, uint32_t) {}
    virtual void OnDynamicBitrateStateChanged(bool, bool) {}
    virtual void OnStreamingProfileChanged(StreamingProfile) {}
    virtual void OnAudioOutCodecChanged(AudioCodecEnum) {}
    virtual void OnVRNotification(ControlNotificationVR) {}
    // VideoExtensionVrHMDTracking is forward-declared in the top-level namespace v1, not in QOZ;
    // reading its fields needs its definition included.
    virtual void OnVrHmdTracking(uint64_t, const v1::VideoExtensionVrHMDTracking&) {}
    virtual void OnDebugInfo(const DebugInfo&) {}
    virtual void OnShortcutTriggered(uint64_t) {}
    virtual void OnDragNDropStarted() {}
    virtual void OnDragNDropCancelled() {}
    virtual void OnDragNDropCompleted() {}
    // Of the batch notifications only this one carries a FileTransferDirection;
    // OnFileTransferBatchReady and OnFileTransferBatchEnded take only uint64_t values, so an
    // observer that needs the direction later must keep it from here.
    virtual void OnFileTransferBatchStarted(FileTransferDirection, uint64_t) {}
    virtual void OnFileTransferBatchReady(uint64_t, uint64_t, uint64_t, uint64_t) {}
    virtual void OnFileTransferBatchEnded(uint64_t) {}
    virtual void OnFileTransferStarted(FileTransferDirection, const std::string&, const std::string&, uint64_t,
                                       uint64_t, uint64_t, uint64_t) {}
    virtual void OnFileTransferProgress(FileTransferDirection, const std::string&, const std::string&, uint64_t,
                                        uint64_t, int32_t, uint64_t) {}
    // Unlike OnFileTransferStarted and OnFileTransferProgress, which take seven arguments, this
    // one takes six and closes with a FileTransferStatus.
    virtual void OnFileTransferEnded(FileTransferDirection, const std::string&, const std::string&, uint64_t,
                                     uint64_t, FileTransferStatus) {}
    virtual void OnClientStarted(int32_t) {}
    virtual void OnEndOfSession(int32_t, SessionNotificationType) {}
    // The dates come as strings, the same type as GlobalState's sessionStartDate and
    // sessionEndDate; nothing in this interface parses them.
    virtual void OnSessionDatesUpdated(const std::string&, const std::string&) {}
};

}  // namespace QOZ
