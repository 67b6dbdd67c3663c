// Tells the overlay's page what happens in the application: each forwarded
// notification becomes one process message of the same meaning, built
// afresh and sent through the page's frame. Notifications not listed here
// keep the interface's empty defaults and never reach the page.
// Called on whatever thread notifies; it keeps no state but the frame.
#pragma once

#include "app_interface/observer.h"
#include "platform/browser/cef_frame.h"

namespace QOZ {

// Marked final, so the set of notifications that reach the page is exactly the overrides declared
// below.
class CefRendererAppObserver final : public Observer {
  public:
    // Explicit, so a frame pointer never converts into an observer by accident; the frame given
    // here receives every message for the observer's whole lifetime.
    explicit CefRendererAppObserver(KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame);

    // Receives the whole application state in one call, unlike the single-value notifications that
    // follow.
    void OnStateFetched(const GlobalState& state) override;
    void OnTopologyChanged(const Topology& topology) override;
    void OnCapabilitiesChanged(const Capabilities& capabilities) override;
    void OnFullscreen(bool status) override;
    void OnMouseModeChanged(MouseUserState mode) override;
    void OnMouseControlChanged(MouseControl control) override;
    void OnUserAction(UserAction action) override;
    void OnAuthorizationMissing(const SystemAuthorizations& authorizations) override;
    void OnRequestShutdown() override;
    void OnAppRestartSent() override;
    void OnRendererReady(bool ready) override;
    // remainingSeconds is a signed 32-bit count, and the type says which kind of session-end
    // notice this is.
    void OnEndOfSession(int32_t remainingSeconds, SessionNotificationType type) override;
    void OnSessionDatesUpdated(const std::string& start, const std::string& end) override;
    void OnDragNDropStarted() override;
    void OnDragNDropCancelled() override;
    void OnDragNDropCompleted() override;
    void OnAudioEnableRecordingChanged(bool enabled) override;
    // Gets the full device list as shared pointers, while OnAudioDeviceAdded and
    // OnAudioDeviceRemoved report one device at a time by id and name.
    void OnAudioDevicesListChanged(const std::vector<std::shared_ptr<AudioDevice>>& devices) override;
    void OnAudioFollowDefaultRecordingChanged() override;
    void OnAudioDeviceAdded(uint32_t id, const std::string& name) override;
    void OnAudioDeviceRemoved(uint32_t id, const std::string& name) override;
    void OnAudioOutCodecChanged(AudioCodecEnum codec) override;
    void OnUserSetBitrate(uint32_t bitrate) override;
    // Bitrate and codec changes each come as a user setting followed by an applied call; the
    // applied call carries the value together with a signed error code.
    void OnUserBitrateApplied(uint32_t bitrate, int32_t error) override;
    void OnBitrateChanged(uint32_t bitrate) override;
    void OnBitrateRatioChanged(float ratio) override;
    void OnUserSetCodec(VideoCodecEnum codec) override;
    void OnUserCodecApplied(VideoCodecEnum codec, int32_t error) override;
    void OnCodecChanged(int32_t windowId, VideoCodecEnum codec) override;
    void OnVideoChromaChanged(VideoChroma chroma) override;
    void OnVideoFallbackSoftware() override;
    void OnAutomaticFramerateUpdate(float oldRate, float newRate) override;
    void OnAutomaticFramerateSettingChanged(bool automatic) override;
    // Carries both the size that was refused (badWidth by badHeight) and the size used instead,
    // for one screen and source.
    void OnVideoResolutionFallback(uint64_t screenId, const std::string& source, uint64_t badWidth,
                                   uint64_t badHeight, uint64_t fallbackWidth, uint64_t fallbackHeight) override;
    void OnVideoConfigurationNotSupported(uint64_t screenId, const std::string& source, VideoCodecEnum codec,
                                          uint64_t width, uint64_t height) override;
    void OnVideoAvailable(int32_t windowId, bool available) override;
    void OnDynamicBitrateStateChanged(bool enabled, bool automatic) override;
    void OnStreamingProfileChanged(StreamingProfile profile) override;
    void OnDisplayConfigStatus(DisplayConfigStatus status, uint64_t screenId) override;
    void OnCurrentDisplayResolutionChanged(int32_t windowId, const Settings::ScreenConfiguration& mode) override;
    void OnCurrentScreenChanged(int32_t windowId, const Settings::ScreenConfiguration& mode,
                                const Screen& screen) override;
    void OnChangingScreen(int32_t windowId, const Screen& screen) override;
    void OnChangingConfiguration(int32_t windowId, const Settings::ScreenConfiguration& mode) override;
    void OnVideoLayoutChanged(const std::vector<VideoLayout>& layouts) override;
    void OnVmStats(const QuendorStats& stats) override;
    // Screen ids are unsigned 64-bit and window ids are signed 32-bit in every notification of
    // this class, so they can't be passed for one another without a conversion.
    void OnScreenAdded(uint64_t screenId) override;
    void OnScreenRemoved(uint64_t screenId) override;
    void OnStartingWindow(int32_t windowId) override;
    void OnWindowRemoved(int32_t windowId) override;
    void OnGamepadListChanged(const std::vector<GamepadData>& gamepads) override;
    void OnGamepadAdded(const GamepadData& gamepad) override;
    void OnGamepadRemoved(const GamepadData& gamepad) override;
    void OnGamepadError(uint32_t error, int32_t remoteIndex) override;
    void OnGamepadCompatibilityMode(bool enabled) override;
    void OnGamepadToMouseMode(bool enabled) override;
    void OnGamepadToMouseSpeedUpdate(uint16_t percentage) override;
    void OnNetworkState(VideoNetworkNotifications::State state) override;
    // Two round-trip values as doubles, one for the box and one for the VM, stamped with a 32-bit
    // timestamp.
    void OnPingUpdated(double box, double vm, uint32_t timestamp) override;
    // Takes its error kind and error value from the Kestro namespace rather than from this one.
    void OnVmProxyNetworkError(int32_t clientId, Kestro::NetworkErrorType type, Kestro::NetworkError error) override;
    void OnDebugInfo(const DebugInfo& info) override;
    // A batch is reported in three steps: started with its direction, ready with its counts of
    // files, directories and bytes, and ended by batchId alone.
    void OnFileTransferBatchStarted(FileTransferDirection direction, uint64_t batchId) override;
    void OnFileTransferBatchReady(uint64_t batchId, uint64_t files, uint64_t directories, uint64_t bytes) override;
    void OnFileTransferBatchEnded(uint64_t batchId) override;
    // Each per-file call carries both its own id and the batchId of the batch it belongs to.
    void OnFileTransferStarted(FileTransferDirection direction, const std::string& localPath,
                               const std::string& remotePath, uint64_t id, uint64_t batchId, uint64_t further,
                               uint64_t bytes) override;
    // progress is a signed 32-bit value, while sentBytes is an unsigned 64-bit byte count.
    void OnFileTransferProgress(FileTransferDirection direction, const std::string& localPath,
                                const std::string& remotePath, uint64_t id, uint64_t batchId, int32_t progress,
                                uint64_t sentBytes) override;
    // The file's outcome arrives as a FileTransferStatus and not as an error code.
    void OnFileTransferEnded(FileTransferDirection direction, const std::string& localPath,
                             const std::string& remotePath, uint64_t id, uint64_t batchId,
                             FileTransferStatus status) override;

  private:
    // Takes a message name and any number of values of any types, given in argument order, so each
    // override can forward its own parameters with one call.
    template <typename... T>
    void Send(const char* name, const T&... values);

    // Being const, it is set once at construction and never points anywhere else.
    const KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame;
};

}  // namespace QOZ
