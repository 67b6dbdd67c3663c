// QOZ::App: the engine's application object. One per process, created by
// the front end (or the benchmark), always owned by a std::shared_ptr. It
// starts the engine (Init), handles every engine event on the main thread,
// answers the session client's display questions, carries the application
// interface's commands and notifications, and ends the program with an exit
// code (StopAll).
//
// Threads: everything runs on the main thread (the loop that delivers the
// engine's events) unless a method says otherwise. Callbacks the App hands to
// components running elsewhere hold it weakly and only post to the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_interface/app_interface.h"
#include "app_interface/display_interface.h"
#include "app_interface/global_state.h"
#include "app_interface/notification_values.h"
#include "app_interface/observer.h"
#include "app_interface/ports/client_pointer_port.h"
#include "app_interface/ports/component_factory.h"
#include "connection_tester/connection_tester.h"
#include "edid/platform_interface.h"
#include "events/kestro_event.h"
#include "logger/logger.h"
#include "options/options.h"
#include "settings/setting_records.h"
#include "values/quit_reason.h"
#include "values/video_network_state.h"
#include "window_manager/multi_control_interface.h"
#include "window_manager/renderer_capabilities.h"

class BaseEngine;

namespace QOZ {

class ComChanInterface;
class CompositionManager;
class StateMonitor;
class Overlay;

// The application's life cycle. Stopped at construction; Initializing while
// Init runs; Running from the end of start-up; Stopping after a quit request.
enum class AppState : int32_t { Initializing = 0, Running = 1, Stopping = 2, Stopped = 3 };

// "Initializing", "Running", "Stopping", "Stopped"; empty otherwise.
std::string_view AppStateName(AppState state);

// The metric metadata shared by the App and its clients: the control-channel
// manager reads it under the mutex.
struct ClientMetricMetadata {
    std::mutex mutex;
    nlohmann::json metadata;  // an object once set
};

class App : public std::enable_shared_from_this<App>, public AppInterface, public DisplayInterface {
  public:
    // How long Init waits for the launcher link to report that it runs.
    static constexpr std::chrono::milliseconds kLauncherReadyTimeout{10000};
    // Period of the traceroute towards the VM's site, in seconds.
    static constexpr int64_t kTraceroutePeriodSeconds = 1800;
    // The most a clipboard text may weigh either way; heavier server data
    // is dropped and counted, heavier local text is cut.
    static constexpr std::size_t kMaxClipboardBytes = 1048576;
    // Below this a screen's refresh rate is taken as this (Hz).
    static constexpr float kMinRefreshRate = 20.0f;
    // The version the engine reports.
    static constexpr const char* kVersion = "13.2.5";
    // A bitrate above this is clamped (bits per second).
    static constexpr uint32_t kMaxBitrate = 70000000;

    App(std::shared_ptr<Options> options, std::shared_ptr<PlatformInterface> platform,
        std::shared_ptr<MultiControlInterface> windowManager,
        std::shared_ptr<RendererCapabilities> rendererCapabilities,
        std::shared_ptr<AppComponentFactory> factory);
    ~App() override;

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The capabilities of the platform, with audio jitter handling cleared
    // when the options disable it. Called by the front end before the App
    // exists.
    static std::shared_ptr<RendererCapabilities> GetRendererCapabilities(const RendererCapabilities& platformCaps,
                                                                        const Options& options);

    // ---- Start-up --------------------------------------------------------
    // 0 on success; -1999 when called twice; otherwise the exit code of the
    // failure, after StopAll ran (10 launcher link, 600 start-up budget, the
    // mapped code of an InitAll failure such as 2 for an empty VM UUID, 4 for
    // missing resources).
    int32_t Init();
    // True when the launcher link is set up on `descriptor` (its actions
    // registered first); Init's wait is woken when the link runs.
    bool InitComChan(int descriptor);
    // 0 on success; -1 after a failure that already ran StopAll.
    int32_t InitAll();
    void SetTracerouteHost(const std::string& speedtestUrl, const std::string& vmAddress, VmProvider provider);
    const std::string& GetTracerouteHost() const { return tracerouteHost; }
    // Tests shorten the launcher wait.
    void SetLauncherReadyTimeout(std::chrono::milliseconds timeout) { launcherReadyTimeout = timeout; }

    // ---- Shutdown --------------------------------------------------------
    // Saves, reports the end once, and stops every component once; 0.
    int32_t StopAll();
    // Releases what the App holds for the primary client once it stopped.
    void OnClientStopped(int32_t clientId);
    // The quit path shared with the application interface.
    int32_t OnKestroQuit(int32_t code, QuitReason reason);
    void EndOfSession(int32_t minutes, SessionNotificationType type);

    // How the renderer-time-out diagnosis reaches the network; tests inject
    // their own. Both run on the diagnosis thread.
    using FamilyResolver = std::function<ConnectionTester::IpFamilies(const std::string& host)>;
    using ConnectionProbe = std::function<ConnectionTester::ConnectionTestResults(
        const std::string& baseUrl, int port, int64_t timeoutMs, const ConnectionTester::IpFamilies& families)>;
    void SetConnectionDiagnosis(FamilyResolver resolver, ConnectionProbe probe);
    // Main thread. Waits for a running diagnosis to finish (tests).
    void WaitForDiagnosis();

    // Any thread (the audio device manager's): posts the device change.
    void AudioDeviceManagerEvent(AudioDeviceManagerPort::Event event, uint32_t deviceId, const std::string& name);

    // ---- Events ----------------------------------------------------------
    void RegisterEventHandler();
    void UnregisterEventHandler();
    // Runs the overload of the event's structure, or logs it as not handled.
    void Dispatch(const KestroEvent& event);
    // Structures without an overload of their own.
    template <typename T>
    void HandleUnhandledEvent(const T& event);

    // App
    void HandleEvent(const KestroAppCancelFileTransferEvent& event);
    void HandleEvent(const KestroAppEndOfSessionEvent& event);
    void HandleEvent(const KestroAppFetchStateEvent& event);
    void HandleEvent(const KestroAppGetVmStatsEvent& event);
    void HandleEvent(const KestroAppGrabKeyboardEvent& event);
    void HandleEvent(const KestroAppGrabMouseEvent& event);
    void HandleEvent(const KestroAppOpenURLEvent& event);
    void HandleEvent(const KestroAppRendererStateChangedEvent& event);
    void HandleEvent(const KestroAppRendererStateTimeoutEvent& event);
    void HandleEvent(const KestroAppRequestShutdownEvent& event);
    void HandleEvent(const KestroAppRestartEvent& event);
    void HandleEvent(const KestroAppRestartSentEvent& event);
    void HandleEvent(const KestroAppSetAudioOutCodecEvent& event);
    void HandleEvent(const KestroAppSetAutomaticFramerateEvent& event);
    void HandleEvent(const KestroAppSetBitrateEvent& event);
    void HandleEvent(const KestroAppSetBitrateRatioEvent& event);
    void HandleEvent(const KestroAppSetCodecEvent& event);
    void HandleEvent(const KestroAppSetMouseControlEvent& event);
    void HandleEvent(const KestroAppSetMouseModeEvent& event);
    void HandleEvent(const KestroAppSetStreamingProfileEvent& event);
    void HandleEvent(const KestroAppSetVideoChromaEvent& event);
    void HandleEvent(const KestroAppShutdownEvent& event);
    void HandleEvent(const KestroAppStartDebugInfoEvent& event);
    void HandleEvent(const KestroAppStartFileTransferEvent& event);
    void HandleEvent(const KestroAppStopDebugInfoEvent& event);
    void HandleEvent(const KestroAppToggleFullscreenEvent& event);
    void HandleEvent(const KestroAppToggleMousemodeEvent& event);
    void HandleEvent(const KestroAppToggleOverlayEvent& event);
    void HandleEvent(const KestroAppToggleStatsOverlayEvent& event);
    // AudioDevice
    void HandleEvent(const KestroAudioDeviceAddedEvent& event);
    void HandleEvent(const KestroAudioDeviceDefaultChangedEvent& event);
    void HandleEvent(const KestroAudioDeviceRemovedEvent& event);
    void HandleEvent(const KestroAudioDeviceStateUpdatedEvent& event);
    void HandleEvent(const KestroAudioDevicesEnableRecordingChangedEvent& event);
    void HandleEvent(const KestroAudioDevicesEnableRecordingEvent& event);
    void HandleEvent(const KestroAudioDevicesFollowDefaultRecordingChangedEvent& event);
    void HandleEvent(const KestroAudioDevicesFollowDefaultRecordingEvent& event);
    void HandleEvent(const KestroAudioDevicesListRecordingDevicesEvent& event);
    void HandleEvent(const KestroAudioDevicesSelectRecordingDeviceEvent& event);
    void HandleEvent(const KestroAudioInNotifyEvent& event);
    void HandleEvent(const KestroAudioOutNotifyEvent& event);
    // ClientChannelManager
    void HandleEvent(const KestroClientChannelManagerConnectedEvent& event);
    void HandleEvent(const KestroClientChannelManagerFailedToConnectEvent& event);
    // Client
    void HandleEvent(const KestroClientChannelStatsEvent& event);
    void HandleEvent(const KestroClientFeaturesKnownEvent& event);
    void HandleEvent(const KestroClientRequireRestartEvent& event);
    void HandleEvent(const KestroClientSendMetricEvent& event);
    void HandleEvent(const KestroClientStartedEvent& event);
    void HandleEvent(const KestroClientOutputIdStoppedEvent& event);
    void HandleEvent(const KestroClientStoppedEvent& event);
    void HandleEvent(const KestroClientStreamingProfileChangedEvent& event);
    // ComChan
    void HandleEvent(const KestroComChanStartedEvent& event);
    void HandleEvent(const KestroComChanStoppedEvent& event);
    // Cursor
    void HandleEvent(const KestroCursorNotifyEvent& event);
    void HandleEvent(const KestroCursorReceivedEvent& event);
    // Clipboard
    void HandleEvent(const KestroClipboardDataAsyncEvent& event);
    void HandleEvent(const KestroClipboardDataEvent& event);
    void HandleEvent(const KestroClipboardFlushEvent& event);
    void HandleEvent(const KestroClipboardNotifyEvent& event);
    void HandleEvent(const KestroClipboardRequestEvent& event);
    void HandleEvent(const KestroClipboardSyncEvent& event);
    void HandleEvent(const KestroClipboardUpdateEvent& event);
    // CtrlChanV2
    void HandleEvent(const KestroCtrlChanV2AuthEvent& event);
    void HandleEvent(const KestroCtrlChanV2DisplayConfigSetEvent& event);
    void HandleEvent(const KestroCtrlChanV2EncryptEvent& event);
    void HandleEvent(const KestroCtrlChanV2InitVRStatusEvent& event);
    void HandleEvent(const KestroCtrlChanV2NotifyEvent& event);
    void HandleEvent(const KestroCtrlChanV2NotifyVREvent& event);
    void HandleEvent(const KestroCtrlChanV2RatesChangedEvent& event);
    void HandleEvent(const KestroCtrlChanV2RegisteredEvent& event);
    void HandleEvent(const KestroCtrlChanV2RequestFileTransferEvent& event);
    void HandleEvent(const KestroCtrlChanV2RestartSessionEvent& event);
    void HandleEvent(const KestroCtrlChanV2StatsEvent& event);
    void HandleEvent(const KestroCtrlChanV2UnregisteredEvent& event);
    void HandleEvent(const KestroCtrlChanV2VersionEvent& event);
    // Display
    void HandleEvent(const KestroDisplayApplyCurrentScreenEvent& event);
    void HandleEvent(const KestroDisplayChangingConfigurationEvent& event);
    void HandleEvent(const KestroDisplayChangingScreenEvent& event);
    void HandleEvent(const KestroDisplayChangingVideoModeEvent& event);
    void HandleEvent(const KestroDisplayCloseWindowEvent& event);
    void HandleEvent(const KestroDisplayFitToScreenModeEvent& event);
    void HandleEvent(const KestroDisplayListResolutionChangedEvent& event);
    void HandleEvent(const KestroDisplayOpenWindowEvent& event);
    void HandleEvent(const KestroDisplayResolutionChangedEvent& event);
    void HandleEvent(const KestroDisplayScreenAddedEvent& event);
    void HandleEvent(const KestroDisplayScreenRemovedEvent& event);
    void HandleEvent(const KestroDisplaySetResolutionEvent& event);
    // DynamicBitrate
    void HandleEvent(const KestroDynamicBitrateSetBitrateEvent& event);
    void HandleEvent(const KestroDynamicBitrateStateChangedEvent& event);
    void HandleEvent(const KestroDynamicBitrateToggleEvent& event);
    // FileTransfer
    void HandleEvent(const KestroFileTransferBatchEndedEvent& event);
    void HandleEvent(const KestroFileTransferBatchReadyEvent& event);
    void HandleEvent(const KestroFileTransferBatchStartedEvent& event);
    void HandleEvent(const KestroFileTransferEndedEvent& event);
    void HandleEvent(const KestroFileTransferNotifyEvent& event);
    void HandleEvent(const KestroFileTransferProgressEvent& event);
    void HandleEvent(const KestroFileTransferStartedEvent& event);
    // Gamepad
    void HandleEvent(const KestroGamepadAppErrorEvent& event);
    void HandleEvent(const KestroGamepadAxisEvent& event);
    void HandleEvent(const KestroGamepadButtonEvent& event);
    void HandleEvent(const KestroGamepadCompatibilityModeEvent& event);
    void HandleEvent(const KestroGamepadErrorEvent& event);
    void HandleEvent(const KestroGamepadHapticEvent& event);
    void HandleEvent(const KestroGamepadHatEvent& event);
    void HandleEvent(const KestroGamepadListEvent& event);
    void HandleEvent(const KestroGamepadNotifyEvent& event);
    void HandleEvent(const KestroGamepadPlugEvent& event);
    void HandleEvent(const KestroGamepadPlugReplyEvent& event);
    void HandleEvent(const KestroGamepadReplyEvent& event);
    void HandleEvent(const KestroGamepadToMouseModeEvent& event);
    void HandleEvent(const KestroGamepadToMouseSpeedUpdateEvent& event);
    void HandleEvent(const KestroGamepadTrackingEvent& event);
    void HandleEvent(const KestroGamepadUnplugEvent& event);
    void HandleEvent(const KestroGamepadVibrationEvent& event);
    void HandleEvent(const KestroGamepadVrFovEvent& event);
    void HandleEvent(const KestroGamepadVrIpdEvent& event);
    // Input
    void HandleEvent(const KestroInputNotifyEvent& event);
    void HandleEvent(const KestroInputPositionEvent& event);
    // Keyboard
    void HandleEvent(const KestroKeyboardEvent& event);
    // Mouse
    void HandleEvent(const KestroMouseButtonEvent& event);
    void HandleEvent(const KestroMouseModeEvent& event);
    void HandleEvent(const KestroMouseMotionEvent& event);
    void HandleEvent(const KestroMouseWheelEvent& event);
    // Network
    void HandleEvent(const KestroNetworkForceTracerouteEvent& event);
    void HandleEvent(const KestroNetworkNotificationStateChangedEvent& event);
    void HandleEvent(const KestroNetworkTracerouteStartedEvent& event);
    void HandleEvent(const KestroNetworkTracerouteUpdateEvent& event);
    // Pen
    void HandleEvent(const KestroPenEvent& event);
    void HandleEvent(const KestroTouchEvent& event);
    // Quit
    void HandleEvent(const KestroQuitEvent& event);
    // Shortcut
    void HandleEvent(const KestroShortcutAddGamepadEvent& event);
    void HandleEvent(const KestroShortcutAddKeyboardEvent& event);
    void HandleEvent(const KestroShortcutClearEvent& event);
    void HandleEvent(const KestroShortcutRemoveEvent& event);
    // Status
    void HandleEvent(const KestroStatusShutdownEvent& event);
    // User
    void HandleEvent(const KestroUserBitrateAppliedEvent& event);
    void HandleEvent(const KestroUserCodecAppliedEvent& event);
    // Video
    void HandleEvent(const KestroVideoChannelFormatChangedEvent& event);
    void HandleEvent(const KestroVideoChannelNotifyEvent& event);
    void HandleEvent(const KestroVideoChannelStartedEvent& event);
    void HandleEvent(const KestroVideoChannelStoppedEvent& event);
    void HandleEvent(const KestroVideoConfigurationNotSupportedEvent& event);
    void HandleEvent(const KestroVideoDecoderExtensionsReceivedEvent& event);
    void HandleEvent(const KestroVideoDecoderFatalErrorEvent& event);
    void HandleEvent(const KestroVideoDecoderInitFailedEvent& event);
    void HandleEvent(const KestroVideoDecoderQueueFullEvent& event);
    void HandleEvent(const KestroVideoDecoderRequiresIFrameEvent& event);
    void HandleEvent(const KestroVideoDecoderStatsEvent& event);
    void HandleEvent(const KestroVideoDecoderTooSlowEvent& event);
    void HandleEvent(const KestroVideoRendererFatalErrorEvent& event);
    void HandleEvent(const KestroVideoRendererRequestedEvent& event);
    void HandleEvent(const KestroVideoRendererRequireRecreateEvent& event);
    void HandleEvent(const KestroVideoRendererStatsEvent& event);
    void HandleEvent(const KestroVideoRenderingStartEvent& event);
    // VmProxy
    void HandleEvent(const KestroVmProxyBsodEvent& event);
    void HandleEvent(const KestroVmProxyClientCreatedEvent& event);
    void HandleEvent(const KestroVmProxyClientReceivedEvent& event);
    void HandleEvent(const KestroVmProxyClientRemovedEvent& event);
    void HandleEvent(const KestroVmProxyMetricCmdUnsupportedEvent& event);
    void HandleEvent(const KestroVmProxyNetworkErrorEvent& event);
    void HandleEvent(const KestroVmProxyNetworkErrorNeedsRestartEvent& event);
    void HandleEvent(const KestroVmProxyNotifyEvent& event);
    void HandleEvent(const KestroVmProxyUpAndRunningEvent& event);
    void HandleEvent(const KestroVmProxyVersionEvent& event);
    void HandleEvent(const KestroVmProxyVmStatusEvent& event);
    void HandleEvent(const KestroVmproxyListClientsFullEvent& event);
    void HandleEvent(const KestroVmproxyStopEvent& event);
    // Window
    void HandleEvent(const KestroWindowEvent& event);
    void HandleEvent(const KestroWindowDragNDropCancelledEvent& event);
    void HandleEvent(const KestroWindowDragNDropCompletedEvent& event);
    void HandleEvent(const KestroWindowDragNDropStartedEvent& event);

    // ---- Observers -------------------------------------------------------
    // Any thread.
    void AddObserver(const std::shared_ptr<Observer>& observer) override;
    // Any thread. Calls `call` on every live observer in registration order;
    // expired entries are dropped; an observer that throws is logged and the
    // walk goes on. Observers added during a walk are called from the next.
    void NotifyObservers(const std::function<void(Observer&)>& call);
    std::size_t ObserverCount();

    // A snapshot of the windows and screens.
    Topology GetTopology();
    void DumpTopology();
    void DumpClientWindowTopology();

    void NotifyStateFetched(const GlobalState& state);
    void NotifySessionDatesUpdated(const std::string& start, const std::string& end);
    void NotifyRendererStateChanged(RendererState state);
    void NotifyRendererReady(bool ready);
    void NotifyTopologyChanged();
    void NotifyScreenAdded(uint64_t screenId);
    void NotifyScreenRemoved(uint64_t screenId);
    void NotifyStartingWindow(int32_t windowId);
    void NotifyWindowRemoved(int32_t windowId);
    void NotifyCapabilitiesChanged(const Capabilities& capabilities);
    void NotifyFullscreen(bool fullscreen);
    void NotifyAuthorizationMissing(const SystemAuthorizations& authorizations);
    void NotifyMouseModeChanged(MouseUserState mode);
    void NotifyMouseControlChanged(MouseControl control);
    void NotifyUserAction(UserAction action);
    void NotifyChangingScreen(int32_t windowId, const Screen& screen);
    void NotifyChangingConfiguration(int32_t windowId, const Settings::ScreenConfiguration& config);
    void NotifyVideoLayoutChanged(const std::vector<VideoLayout>& layouts);
    void NotifyAudioEnableRecordingChanged(bool enabled);
    void NotifyAudioFollowDefaultRecordingChanged();
    void NotifyVmStats(const QuendorStats& stats);
    void NotifyAudioDeviceAdded(uint32_t deviceId, const std::string& name);
    void NotifyAudioDeviceRemoved(uint32_t deviceId, const std::string& name);
    void NotifyUserSetBitrate(uint32_t bitrate);
    void NotifyUserBitrateApplied(uint32_t bitrate, int32_t error);
    void NotifyBitrateChanged(uint32_t bitrate);
    void NotifyBitrateRatioChanged(float ratio);
    void NotifyUserSetCodec(VideoCodecEnum codec);
    void NotifyUserCodecApplied(VideoCodecEnum codec, int32_t error);
    void NotifyVideoAvailable(int32_t windowId, bool available);
    void NotifyCodecChanged(int32_t windowId, VideoCodecEnum codec);
    void NotifyVideoChromaChanged(VideoChroma chroma);
    void NotifyCurrentDisplayResolutionChanged(int32_t windowId, const Settings::ScreenConfiguration& config);
    void NotifyVideoResolutionFallback(uint64_t screenId, KestroSource source, uint64_t badWidth,
                                       uint64_t badHeight, uint64_t fallbackWidth, uint64_t fallbackHeight);
    void NotifyVideoConfigurationNotSupported(KestroSource source, VideoCodecEnum codec, uint64_t width,
                                              uint64_t height, int32_t clientId, uint8_t outputId);
    void NotifyCurrentScreenChanged(int32_t windowId, const Settings::ScreenConfiguration& config,
                                    const Screen& screen);
    void NotifyGamepadListChanged(const std::vector<GamepadData>& pads);
    void NotifyGamepadError(uint32_t remoteIndex, int32_t error);
    void NotifyGamepadCompatibilityMode(bool enabled);
    void NotifyGamepadToMouseMode(bool enabled);
    void NotifyGamepadToMouseSpeedUpdate(uint16_t speed);
    void NotifyAppStopped(int32_t exitCode, QuitReason reason);
    void NotifyAppRestartSent();
    void NotifyNetworkState(VideoNetworkNotifications::State state);
    void NotifyDynamicBitrateStateChanged(bool enabled, bool automatic);
    void NotifyStreamingProfileChanged(StreamingProfile profile);
    void NotifyAudioOutCodecChanged(AudioCodecEnum codec);
    void NotifyRequestShutdown();
    void NotifyVRNotification(ControlNotificationVR notification);
    void NotifyDebugInfo(const DebugInfo& info);
    void NotifyShortcutTriggered(uint64_t shortcutId);
    void NotifyDragNDropStarted();
    void NotifyDragNDropCancelled();
    void NotifyDragNDropCompleted();
    void NotifyPingUpdated(double boxPing, double vmPing, uint32_t timestamp);
    void NotifyClientStarted(int32_t clientId);
    void NotifyVideoFallbackSoftware();
    void NotifyVmProxyNetworkError(int32_t clientId, Kestro::NetworkErrorType type, Kestro::NetworkError error);
    void NotifyDisplayConfigStatus(DisplayConfigStatus status, uint64_t screenId);
    void NotifySendMetric(const nlohmann::json& metric);
    void NotifyAutomaticFramerateUpdate(float oldRate, float newRate);
    void NotifyAutomaticFramerateSettingChanged(bool automatic);
    void NotifyWindowVisible();
    void NotifyWindowHidden();
    void NotifyChannelStatus(const std::string& channel, const std::string& status, const std::string& detail);
    void NotifyChannelError(const std::string& channel, const std::string& error, int64_t code,
                            QuitReason reason);
    void NotifyAudioDevicesListChanged(const std::vector<std::shared_ptr<AudioDevice>>& devices);
    void NotifyGamepadAdded(const GamepadData& pad);
    void NotifyGamepadRemoved(const GamepadData& pad);
    void NotifyFileTransferBatchStarted(FileTransferDirection direction, uint64_t batchId);
    void NotifyFileTransferBatchReady(uint64_t batchId, uint64_t files, uint64_t directories, uint64_t totalKb);
    void NotifyFileTransferBatchEnded(uint64_t batchId);
    void NotifyFileTransferStarted(FileTransferDirection direction, const std::string& localPath,
                                   const std::string& remotePath, uint64_t id, uint64_t batchId, uint64_t sizeKb,
                                   uint64_t fourth);
    void NotifyFileTransferProgress(FileTransferDirection direction, const std::string& localPath,
                                    const std::string& remotePath, uint64_t id, uint64_t batchId, int32_t progress,
                                    uint64_t sentKb);
    void NotifyFileTransferEnded(FileTransferDirection direction, const std::string& localPath,
                                 const std::string& remotePath, uint64_t id, uint64_t batchId,
                                 FileTransferStatus status);

    // ---- Application interface (issue of the interface operations) -------
    int ToggleFullscreen(CmdCallback callback) override;
    int ToggleMouseModeRequest(bool flag, CmdCallback callback) override;
    int ToggleOverlay(CmdCallback callback) override;
    int ToggleStatsOverlay(CmdCallback callback) override;
    int SetMouseControl(MouseControl control, CmdCallback callback) override;
    int SetMouseMode(MouseUserState mode, CmdCallback callback) override;
    int Restart(CmdCallback callback) override;
    int SetStreamingProfile(int profile, CmdCallback callback) override;
    int SetAudioOutCodec(int codec, CmdCallback callback) override;
    int SetBitrate(uint32_t bitrate, CmdCallback callback) override;
    int SetCodec(int codec, CmdCallback callback) override;
    int SetBitrateRatio(float ratio, CmdCallback callback) override;
    int SetVideoChroma(int chroma, CmdCallback callback) override;
    int SetAutomaticFramerate(bool enabled, CmdCallback callback) override;
    int GrabKeyboard(bool grab, CmdCallback callback) override;
    int GrabMouse(bool grab, CmdCallback callback) override;
    MouseUserState GetMouseMode() override;
    MouseControl GetMouseControl() override;
    int EnableRecording(bool enabled, CmdCallback callback) override;
    int ListRecordingDevices(CmdCallback callback) override;
    int SelectRecordingDevice(uint32_t deviceId, CmdCallback callback) override;
    int FollowDefaultRecording(CmdCallback callback) override;
    int SelectRecordingDeviceByKind(uint8_t kind, CmdCallback callback) override;
    int ResetDisplay(CmdCallback callback) override;
    int SetResolution(int windowId, uint16_t width, uint16_t height, float refreshRate, float scaling,
                      CmdCallback callback) override;
    int ApplyCurrentScreen(int windowId, CmdCallback callback) override;
    int SetFitToScreenMode(bool fit, CmdCallback callback) override;
    int OpenWindow(const uint64_t& screenId, CmdCallback callback) override;
    int CloseWindow(int windowId, CmdCallback callback) override;
    int SetAutomaticMultiscreen(bool enabled, CmdCallback callback) override;
    int SendWindowEvent14(int windowId) override;
    int SendWindowEvent15(int windowId) override;
    int SendWindowEvent(int windowId, uint64_t a, uint64_t b) override;
    int AddScreen(const uint64_t& screenId) override;
    int RemoveScreen(const uint64_t& screenId) override;
    int GetVmStats(int value, CmdCallback callback) override;
    int SendMouseMotion(int windowId, MouseMotion motion) override;
    int SendMouseButton(int windowId, int positionKind, uint8_t button, int x, int y, bool pressed) override;
    int SendMouseWheel(int windowId, int horizontal, int vertical) override;
    int SendKeyboardEvent(uint16_t scanCode, bool pressed) override;
    int SendKeyboardScancode(uint8_t virtualKey, bool pressed) override;
    int SendKeyboardEventRaw(uint32_t character, bool pressed) override;
    int GetGamepadList(CmdCallback callback) override;
    int SetGamepadCompatibilityMode(bool enabled, CmdCallback callback) override;
    int ToggleGamepadToMouse(int requester, CmdCallback callback) override;
    int ToggleDynamicBitrate(CmdCallback callback) override;
    int FetchState(CmdCallback callback) override;
    int Shutdown(CmdCallback callback) override;
    int Quit(QuitReason reason) override;
    int OpenURL(const std::string& url, CmdCallback callback) override;
    int SendMetric(const std::string& category, const std::string& name, const std::string& values,
                   CmdCallback callback) override;
    int StartDebugInfo(CmdCallback callback) override;
    int StopDebugInfo(CmdCallback callback) override;
    int EnableClipboardSync(bool enabled, CmdCallback callback) override;
    int AddGamepadShortcut(const GamepadShortcut& shortcut, CmdCallback callback) override;
    int AddKeyboardShortcut(const KeyboardShortcut& shortcut, CmdCallback callback) override;
    int RemoveShortcut(uint64_t shortcutId, CmdCallback callback) override;
    int ClearShortcuts(CmdCallback callback) override;
    int SendFiles(const std::vector<std::string>& paths, CmdCallback callback) override;
    int CancelTransfer(const std::string& transferId, CmdCallback callback) override;
    int ForceTraceroute(CmdCallback callback) override;

    // The longest a quit waits for the primary client to report that it
    // stopped before the program ends without it.
    static constexpr std::chrono::milliseconds kQuitWatchdogTimeout{10000};

    // The emulation's state; false when there is none.
    bool IsGamepadToMouseEnabled() const;

    // Any thread. Resume or pause the primary client's streams on the main
    // thread: 0 when handed to the loop, -1999 when not Running, -1929 when
    // the loop refused.
    int32_t Play();
    int32_t Pause();
    // Any thread. Hands the VR vertical-sync record to the primary client on
    // the main thread: 0 once past the state check (the client's answer is
    // not waited for), -1999 when not Running.
    int32_t SendVideoVrVsync(const VideoVrVsync& record);
    // Any thread. Posts the overlay's update event while Running; -1999
    // otherwise.
    int32_t PostCefUpdate(int64_t value);

    // ---- Display interface ----------------------------------------------
    bool GetScaling(int32_t clientId, uint8_t outputId, float& scaling) override;
    int32_t GetScreenConfiguration(int32_t clientId, uint8_t outputId,
                                   Settings::ScreenConfiguration& config) override;
    float GetRefreshRate(int32_t clientId, uint8_t outputId) override;
    std::vector<uint8_t> GetScreenEDID(int32_t clientId, uint8_t outputId) override;
    std::optional<uint64_t> GetScreenID(int32_t clientId, uint8_t outputId) override;
    int32_t FindWindowOfOutput(int32_t clientId, uint8_t outputId) override;
    // The local screen's configuration, refresh rate at least 20 Hz; the
    // window manager's result (negative when the screen is unknown).
    int32_t GetScreenConfiguration(uint64_t screenId, Settings::ScreenConfiguration& config);

    // ---- Read access for the front end and tests ------------------------
    AppState GetState() const { return state.load(); }
    int32_t GetQuitCode() const { return quitCode; }
    const DebugInfo& GetDebugInfo() const { return debugInfo; }
    void SetClock(std::function<uint32_t()> secondsSinceEpoch) { clock = std::move(secondsSinceEpoch); }
    QuitReason GetQuitReason() const { return quitReason; }
    int32_t GetPrimaryWindowId() const { return primaryWindowId; }
    const std::shared_ptr<ClientPort>& GetPrimaryClient() const { return m_PrimaryClient; }
    const std::shared_ptr<ComChanInterface>& GetComChan() const { return comChan; }
    const VideoPipeline& GetSelectedPipeline() const { return selectedPipeline; }
    const std::map<int32_t, uint16_t>& GetWindowOutputs() const { return windowOutputs; }
    uint64_t GetDroppedClipboardData() const { return droppedClipboardData; }
    // Tests put the App in a life-cycle state directly.
    void SetStateForTest(AppState value) { state = value; }

  private:
    // What Init waits on while the launcher link comes up. Shared with the
    // link's callback, which may run after Init gave up waiting.
    struct LauncherWait {
        std::mutex mutex;
        std::condition_variable ready;
    };

    // Opens a further window for an output on a screen; 0 or an error.
    int32_t InitScreen(uint64_t screenId, uint8_t outputId);
    int32_t InitMultipleScreen();
    bool IsMultiscreenAllowed();
    std::optional<uint64_t> FindFreeScreen(std::optional<uint64_t> excluded);
    int32_t StopStreamForWindow(int32_t windowId);
    void CleanupOutputId(int32_t clientId, uint8_t outputId);
    void SaveScreenConfiguration(int32_t windowId, const Settings::ScreenConfiguration& config);
    void OnCurrentResolutionChanged(int32_t clientId, uint8_t outputId, const Settings::ScreenConfiguration& config);
    void SendDisplayMetric(std::string_view event, nlohmann::json extra);

    void OnVideoDecoderCodecNotSupported(VideoCodecEnum codec, int32_t clientId, uint8_t outputId);
    void OnVideoDecoderResolutionNotSupported(uint64_t width, uint64_t height, int32_t clientId, uint8_t outputId,
                                              VideoCodecEnum codec);
    void MoveToReadyIfPossible();
    // Places a touch or pen batch on the window's remote screen; false when
    // it must not be sent.
    template <typename Batch, typename Records>
    bool PlaceBatch(Batch& batch, Records& records, int32_t windowId, const char* kind);
    void ConnectPluggedGamepad(const GamepadData& pad);
    int32_t UnplugRemoteGamepad(uint8_t localId);
    void SendControllerMetric(std::string_view event, const GamepadData& pad, bool withModel);
    std::vector<GamepadData> GamepadList() const;
    // Writes a pad's new state into the table; undefined removes the pad.
    void StoreGamepadState(const GamepadStateRecord& state);
    void NotifyGamepadAdded(uint8_t localId);
    void NotifyGamepadRemoved(uint8_t remoteId);
    // The VM's session end: arms the 15- and 5-minute warnings.
    void OnNewEndOfSession(std::string_view endDate);
    // Window events by kind.
    void OnWindowFocusChanged(int32_t windowId);
    void OnWindowFocusLost();
    void OnWindowLeft();
    void OnWindowEntered(int32_t windowId);
    void OnWindowFullscreen(int32_t windowId);
    void OnWindowWindowed(int32_t windowId);
    void OnWindowSizeChanged(int32_t windowId, uint64_t width, uint64_t height);
    void OnWindowScreenChanged(int32_t windowId, uint64_t displayId, bool force);
    void OnWindowHidden(int32_t windowId);
    // The client that shows a window; null when none or not the primary.
    std::shared_ptr<ClientPort> GetClientForWindowId(int32_t windowId);
    // Records the remote pointer and, when the mouse is locked (or for an
    // extra screen), moves the local pointer to it.
    void ApplyRemoteCursorPosition(const std::shared_ptr<ClientPort>& client, int32_t x, int32_t y,
                                   uint8_t outputId, bool focused);
    // In smart mouse control, the mouse mode follows the remote cursor; the
    // local cursor then shows or hides, and always shows outside our windows
    // or over a window without the focus.
    void SetCursorVisibility(bool visible);
    // The primary client's pointer side; null when there is no primary
    // client or it does not offer one.
    ClientPointerPort* PrimaryPointerPort() const;
    // Whether the primary client shows the output.
    bool PrimaryClientOwnsOutput(uint8_t outputId) const;
    // Just before the pointer is locked: the remote pointer is placed where
    // the local one is, when the remote cursor is visible.
    void SendPointerPositionBeforeLock();
    // Offers the local clipboard to the VM when it changed.
    void RequestClipboardUpdate();

    // Asks the server for its announced clipboard when the client may.
    void FetchPendingClipboardData();

    // The smallest output id, from the option's, that no window shows; none
    // when all 256 are taken.
    std::optional<uint8_t> SmallestFreeOutputId() const;
    // Records the failure and runs StopAll; the exit code of `code`.
    int32_t FailStartup(int32_t code, QuitReason reason);
    void SaveMouseMode();
    std::optional<VideoPipeline> SelectVideoPipeline(const VideoPipeline& request, bool logIfNone);
    bool UpdateVideoPipeline(const VideoPipeline& request);
    // 0, -1995 without a client, -1895 when no pipeline fits, -1894 when a
    // renderer cannot be made.
    int32_t ReconfigureVideoPipeline(const VideoPipeline& request);
    bool SupportsVideoChroma(VideoChroma chroma);
    void SetBitrateForMultiscreen(uint32_t bitrate);
    void UpdateBitrateRatioForMultiscreen();
    void SendPipelineMetric();
    void StartTraceroute(bool forced);
    // The completion of the client's bitrate requests: posts the result.
    ClientPort::BitrateCallback BitrateAppliedPoster(std::optional<uint32_t> heldBitrate);
    void ApplyFitToScreen(bool fit);
    void ApplySavedMouseMode(WindowState windowState, MouseUserState defaultMode, bool allowLocked, bool fromWindow);
    void UpdateMouseMode();
    // Applies, announces and saves a mouse-control choice.
    void SetAndSaveMouseControl(MouseControl control);
    // The user's (or a window's) mouse-mode request.
    void OnKestroUserMouseMode(MouseUserState mode, bool flushKeyboard);
    void ToggleMouseMode();
    void SwitchFullscreen(bool fullscreen, bool flush);
    void FlushKeyboard();
    void SetOverlayKeyboardFocus(bool grab);
    void SetOverlayMouseFocus(bool grab);
    // The six capability flags of the primary client (all false without one).
    Capabilities ComputeCapabilities() const;
    // The rendering engine of a window; false when it cannot be made.
    bool CreateRenderer(int32_t windowId);
    int32_t StartOverlay(int32_t windowId);
    // The launcher's window-visibility action, on the main thread.
    void ApplyWindowVisibility(const nlohmann::json& args);
    // Builds the session configuration from the options.
    ClientConfig BuildClientConfig(const std::string& partnerUrl) const;
    // Sends one "renderer" metric through the factory's sender.
    void SendRendererMetric(std::string_view name, nlohmann::json values);
    std::weak_ptr<App> WeakSelf();

    // Application interface (app_commands.cpp). Posts the event when `gated`
    // is false or the App runs: 0. Otherwise answers the completion with
    // -1999 and returns it.
    int PostCommand(const KestroEvent& event, const CompletionHandle& completion, bool gated);
    // The shortcut operations' post: refused only when Stopped or when no
    // handler would ever run the event; then the completion gets -1.
    int PostShortcutCommand(const KestroEvent& event, const CompletionHandle& completion);
    // Checks and sends a metric the page made; 0 or -1929.
    int32_t RecordExternalMetric(const std::string& category, const std::string& name, const std::string& values);
    // Main thread: the gamepad-to-mouse toggle after its state check.
    void ToggleGamepadToMouseOnMainThread(int requester, CompletionHandle completion);
    // Main thread: the toggles held while the overlay had the mouse.
    void ReplayDeferredGamepadToMouse();

    // Inputs held for the App's lifetime.
    std::shared_ptr<Options> options;
    std::shared_ptr<PlatformInterface> platform;
    std::shared_ptr<MultiControlInterface> windowManager;
    std::shared_ptr<RendererCapabilities> rendererCapabilities;
    std::shared_ptr<AppComponentFactory> factory;

    // Observer registry.
    std::mutex observersMutex;
    std::vector<std::weak_ptr<Observer>> observers;  // guarded by observersMutex

    // Life cycle and the end.
    std::atomic<AppState> state{AppState::Stopped};
    int32_t quitCode = 2147483647;
    QuitReason quitReason = QuitReason::Unknown;
    bool stopped = false;  // StopAll ran its reports and teardown
    std::chrono::milliseconds launcherReadyTimeout = kLauncherReadyTimeout;
    std::shared_ptr<LauncherWait> launcherWait = std::make_shared<LauncherWait>();

    // Components.
    std::shared_ptr<ClientPort> m_PrimaryClient;
    std::shared_ptr<ComChanInterface> comChan;
    std::shared_ptr<StateMonitor> stateMonitor;
    std::shared_ptr<StatsCollectorPort> statsCollector;
    std::shared_ptr<ClientMetricMetadata> eventSenderProxy;
    std::shared_ptr<JoystickProxyPort> joystickProxy;
    std::shared_ptr<GamepadToMousePort> gamepadToMouse;
    std::shared_ptr<ShortcutManagerPort> shortcutManager;  // made by the factory at construction
    std::shared_ptr<AudioDeviceManagerPort> audioDeviceManager;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<Overlay> overlay;
    std::map<int32_t, std::shared_ptr<RenderingEnginePort>> renderingEngines;
    std::map<int32_t, std::shared_ptr<CompositionManager>> compositionManagers;

    // Windows, outputs and screens.
    int32_t primaryWindowId = -1;
    std::map<int32_t, uint16_t> windowOutputs;  // window id -> client id << 8 | output id
    std::map<int32_t, uint64_t> windowScreens;  // window id -> local screen id
    std::map<uint64_t, std::vector<Settings::ScreenConfiguration>> availableResolutions;
    std::map<uint64_t, std::vector<uint8_t>> screenEdids;
    std::set<int32_t> renderingStartedWindows;
    std::list<int32_t> closingWindows;
    int32_t stoppingClientId = -1;
    WindowState lastWindowMode = WindowState::Undefined;
    bool windowsShown = false;
    bool fitToScreen = true;
    bool multiScreenInitialised = false;
    bool portraitRotation = false;

    // Mouse, keyboard and overlay focus.
    std::atomic<MouseUserState> userMouseMode{MouseUserState::None};
    std::atomic<MouseUserState> actualMouseMode{MouseUserState::None};
    std::atomic<MouseControl> mouseControl{MouseControl::Smart};
    bool mouseGrabbed = false;
    bool keyboardGrabbed = false;
    bool pointerOutside = false;
    int32_t lastCursorX = 0;
    int32_t lastCursorY = 0;
    std::deque<KestroGamepadToMouseModeEvent> deferredGamepadToMouseEvents;
    // Wheel amounts not sent yet (whole multiples of 120 are sent).
    double wheelRemainderX = 0.0;
    double wheelRemainderY = 0.0;
    int64_t endOfSessionTimer15 = -1;
    int64_t endOfSessionTimer5 = -1;
    // The timer that ends a quit whose client never reports stopped.
    int64_t quitWatchdogTimer = -1;

    // Clipboard.
    uint64_t droppedClipboardData = 0;
    bool clipboardSync = true;
    bool remoteClipboardPending = false;
    uint16_t pendingClipboardFormat = 255;
    bool localClipboardPending = false;

    // Video.
    VideoPipeline wantedPipeline;
    VideoPipeline selectedPipeline;
    std::set<VideoCodecEnum> videoCodecCandidates{VideoCodecEnum::H264, VideoCodecEnum::H265};
    bool h264ResolutionLimitReached = false;
    bool automaticFramerate = true;
    float bitrateRatio = 0.5f;
    DebugInfo debugInfo;
    // Seconds since the epoch; tests inject their own.
    std::function<uint32_t()> clock;
    bool debugInfoEnabled = false;

    // Game pads: the local pads the App knows, by local id.
    bool gamepadCompatibilityMode = false;
    std::map<uint8_t, GamepadData> gamepadTable;

    // Network diagnostics.
    std::string tracerouteHost;
    std::shared_ptr<TracerouteUpdaterPort> tracerouteUpdater;
    int64_t tracerouteTimer = -1;
    double boxLatencyMs = -1.0;
    double serverLatencyMs = -1.0;
    uint32_t lastTracerouteTime = 0;
    int64_t networkTracerouteTimer = -1;
    VideoNetworkNotifications::State tracerouteReferenceState = VideoNetworkNotifications::State::kUnknown;
    VideoNetworkNotifications::State networkState = VideoNetworkNotifications::State::kUnknown;

    // The renderer-time-out diagnosis: runs off the main thread, ends in a
    // posted quit.
    FamilyResolver resolveFamilies;
    ConnectionProbe probeConnection;
    std::thread diagnosisThread;

    // Session.
    std::string sessionStartDate;
    std::string sessionEndDate;
};

template <typename T>
void App::HandleUnhandledEvent(const T&) {
    KLOG_WARN("event {} not handled", typeid(T).name());
}

}  // namespace QOZ
