// The notification side of the application: one walk over the observers
// per notification, each observer receiving the same copy of the values.
#include "app/app.h"

#include "logger/logger.h"

namespace QOZ {

namespace {

// These names are used only in the log line of NotifyDisplayConfigStatus. An unlisted value is
// printed as its number.
std::string DisplayConfigStatusName(DisplayConfigStatus status) {
    switch (status) {
        case DisplayConfigStatus::Ok:
            return "EDID_OK";
        case DisplayConfigStatus::GameRunning:
            return "EDID_ERROR_GAME_RUNNING";
        case DisplayConfigStatus::OobeRunning:
            return "EDID_ERROR_OOBE_RUNNING";
        case DisplayConfigStatus::UnknownError:
            return "EDID_ERROR_UNKNOWN";
    }
    return std::to_string(static_cast<int32_t>(status));
}

}  // namespace

// Entries are kept as weak pointers, so the App does not keep an observer alive. Duplicates are
// not checked, and an observer added twice is called twice.
void App::AddObserver(const std::shared_ptr<Observer>& observer) {
    std::lock_guard lock(observersMutex);
    observers.push_back(observer);
}

// The count includes expired entries that no notification walk has pruned yet.
std::size_t App::ObserverCount() {
    std::lock_guard lock(observersMutex);
    return observers.size();
}

// The walk has two phases. Under the mutex, each weak entry is locked and expired ones are erased.
// The callbacks then run on the strong snapshot after the lock is released.
void App::NotifyObservers(const std::function<void(Observer&)>& call) {
    std::vector<std::shared_ptr<Observer>> live;
    {
        std::lock_guard lock(observersMutex);
        live.reserve(observers.size());
        for (auto it = observers.begin(); it != observers.end();) {
            if (auto strong = it->lock()) {
                live.push_back(std::move(strong));
                ++it;
            } else {
                it = observers.erase(it);
            }
        }
    }
    // The snapshot keeps every observer alive for the whole walk. An observer added during the
    // walk is first called on the next notification.
    for (const auto& observer : live) {
        // An exception from one observer is logged, and the remaining observers are still called.
        try {
            call(*observer);
        } catch (const std::exception& e) {
            KLOG_ERROR("Observer failed on a notification: {}", e.what());
        } catch (...) {
            KLOG_ERROR("Observer failed on a notification");
        }
    }
}

void App::NotifyTopologyChanged() {
    KLOG_INFO("Notify topology changed");
    // The topology is computed once and the same value is passed to every observer.
    const Topology topology = GetTopology();
    // Capturing by reference is sound because NotifyObservers runs the lambda before returning,
    // while the captured locals still exist.
    NotifyObservers([&topology](Observer& observer) { observer.OnTopologyChanged(topology); });
}

void App::NotifyCodecChanged(int32_t windowId, VideoCodecEnum codec) {
    KLOG_INFO("Notify codec changed to {} for window {}", static_cast<int32_t>(codec), windowId);
    // A codec change is followed by a second notification saying video is available for that
    // window.
    NotifyObservers([&windowId, &codec](Observer& observer) { observer.OnCodecChanged(windowId, codec); });
    NotifyVideoAvailable(windowId, true);
}

void App::NotifyVideoResolutionFallback(uint64_t screenId, KestroSource source, uint64_t badWidth,
                                        uint64_t badHeight, uint64_t fallbackWidth, uint64_t fallbackHeight) {
    // The source name is built once, before the walk.
    const std::string sourceName(KestroSourceName(source));
    NotifyObservers([&](Observer& observer) {
        observer.OnVideoResolutionFallback(screenId, sourceName, badWidth, badHeight, fallbackWidth, fallbackHeight);
    });
}

void App::NotifyVideoConfigurationNotSupported(KestroSource source, VideoCodecEnum codec, uint64_t width,
                                               uint64_t height, int32_t clientId, uint8_t outputId) {
    // Without a client the report is dropped silently; a mismatched client id is logged.
    if (!m_PrimaryClient) {
        return;
    }
    if (clientId != m_PrimaryClient->GetId()) {
        KLOG_ERROR("Received video configuration not supported for unknown client {}", clientId);
        return;
    }
    // An unknown screen is reported as screen 0.
    const uint64_t screenId = GetScreenID(clientId, outputId).value_or(0);
    const std::string sourceName(KestroSourceName(source));
    NotifyObservers([&](Observer& observer) {
        observer.OnVideoConfigurationNotSupported(screenId, sourceName, codec, width, height);
    });
}

void App::NotifyStateFetched(const GlobalState& state) {
    NotifyObservers([&state](Observer& observer) { observer.OnStateFetched(state); });
}

void App::NotifySessionDatesUpdated(const std::string& start, const std::string& end) {
    NotifyObservers([&start, &end](Observer& observer) { observer.OnSessionDatesUpdated(start, end); });
}

void App::NotifyRendererStateChanged(RendererState state) {
    KLOG_INFO("Notify renderer state : {}", RendererStateToString(state));
    NotifyObservers([&state](Observer& observer) { observer.OnRendererStateChanged(state); });
}

void App::NotifyRendererReady(bool ready) {
    KLOG_INFO("Notify renderer ready : {}", ready);
    NotifyObservers([&ready](Observer& observer) { observer.OnRendererReady(ready); });
}

// Screen ids are 64-bit, while the window notifications use 32-bit window ids.
void App::NotifyScreenAdded(uint64_t screenId) {
    KLOG_INFO("Notify screen {} added", screenId);
    NotifyObservers([&screenId](Observer& observer) { observer.OnScreenAdded(screenId); });
}

void App::NotifyScreenRemoved(uint64_t screenId) {
    KLOG_INFO("Notify screen {} removed", screenId);
    NotifyObservers([&screenId](Observer& observer) { observer.OnScreenRemoved(screenId); });
}

void App::NotifyStartingWindow(int32_t windowId) {
    KLOG_INFO("Notify starting window {}", windowId);
    NotifyObservers([&windowId](Observer& observer) { observer.OnStartingWindow(windowId); });
}

// Window removal is the one window notification here that writes no log line.
void App::NotifyWindowRemoved(int32_t windowId) {
    NotifyObservers([&windowId](Observer& observer) { observer.OnWindowRemoved(windowId); });
}

void App::NotifyCapabilitiesChanged(const Capabilities& capabilities) {
    NotifyObservers([&capabilities](Observer& observer) { observer.OnCapabilitiesChanged(capabilities); });
}

void App::NotifyFullscreen(bool fullscreen) {
    NotifyObservers([&fullscreen](Observer& observer) { observer.OnFullscreen(fullscreen); });
}

// The mouse code sends this with SystemAuthorizations{true} when locking lacks input-monitoring
// access.
void App::NotifyAuthorizationMissing(const SystemAuthorizations& authorizations) {
    NotifyObservers([&authorizations](Observer& observer) { observer.OnAuthorizationMissing(authorizations); });
}

// Observers receive the mode the user chose, not the mode actually in force after UpdateMouseMode.
void App::NotifyMouseModeChanged(MouseUserState mode) {
    NotifyObservers([&mode](Observer& observer) { observer.OnMouseModeChanged(mode); });
}

void App::NotifyMouseControlChanged(MouseControl control) {
    NotifyObservers([&control](Observer& observer) { observer.OnMouseControlChanged(control); });
}

void App::NotifyUserAction(UserAction action) {
    NotifyObservers([&action](Observer& observer) { observer.OnUserAction(action); });
}

void App::NotifyChangingScreen(int32_t windowId, const Screen& screen) {
    NotifyObservers([&windowId, &screen](Observer& observer) { observer.OnChangingScreen(windowId, screen); });
}

void App::NotifyChangingConfiguration(int32_t windowId, const Settings::ScreenConfiguration& config) {
    NotifyObservers([&windowId, &config](Observer& observer) { observer.OnChangingConfiguration(windowId, config); });
}

void App::NotifyVideoLayoutChanged(const std::vector<VideoLayout>& layouts) {
    NotifyObservers([&layouts](Observer& observer) { observer.OnVideoLayoutChanged(layouts); });
}

void App::NotifyAudioEnableRecordingChanged(bool enabled) {
    NotifyObservers([&enabled](Observer& observer) { observer.OnAudioEnableRecordingChanged(enabled); });
}

void App::NotifyAudioFollowDefaultRecordingChanged() {
    NotifyObservers([](Observer& observer) { observer.OnAudioFollowDefaultRecordingChanged(); });
}

void App::NotifyVmStats(const QuendorStats& stats) {
    NotifyObservers([&stats](Observer& observer) { observer.OnVmStats(stats); });
}

// Device additions and removals arrive here whatever the use_mic option says.
void App::NotifyAudioDeviceAdded(uint32_t deviceId, const std::string& name) {
    NotifyObservers([&deviceId, &name](Observer& observer) { observer.OnAudioDeviceAdded(deviceId, name); });
}

void App::NotifyAudioDeviceRemoved(uint32_t deviceId, const std::string& name) {
    NotifyObservers([&deviceId, &name](Observer& observer) { observer.OnAudioDeviceRemoved(deviceId, name); });
}

void App::NotifyUserSetBitrate(uint32_t bitrate) {
    NotifyObservers([&bitrate](Observer& observer) { observer.OnUserSetBitrate(bitrate); });
}

// The bitrate handler clamps the value to kMaxBitrate before calling this.
void App::NotifyUserBitrateApplied(uint32_t bitrate, int32_t error) {
    NotifyObservers([&bitrate, &error](Observer& observer) { observer.OnUserBitrateApplied(bitrate, error); });
}

void App::NotifyBitrateChanged(uint32_t bitrate) {
    NotifyObservers([&bitrate](Observer& observer) { observer.OnBitrateChanged(bitrate); });
}

void App::NotifyBitrateRatioChanged(float ratio) {
    NotifyObservers([&ratio](Observer& observer) { observer.OnBitrateRatioChanged(ratio); });
}

void App::NotifyUserSetCodec(VideoCodecEnum codec) {
    NotifyObservers([&codec](Observer& observer) { observer.OnUserSetCodec(codec); });
}

void App::NotifyUserCodecApplied(VideoCodecEnum codec, int32_t error) {
    NotifyObservers([&codec, &error](Observer& observer) { observer.OnUserCodecApplied(codec, error); });
}

// The log spells the state as "IS" or "NOT" available.
void App::NotifyVideoAvailable(int32_t windowId, bool available) {
    KLOG_INFO("Notify video {} available for window {}", available ? "IS" : "NOT", windowId);
    NotifyObservers([&windowId, &available](Observer& observer) { observer.OnVideoAvailable(windowId, available); });
}

void App::NotifyVideoChromaChanged(VideoChroma chroma) {
    NotifyObservers([&chroma](Observer& observer) { observer.OnVideoChromaChanged(chroma); });
}

void App::NotifyCurrentDisplayResolutionChanged(int32_t windowId, const Settings::ScreenConfiguration& config) {
    NotifyObservers([&windowId, &config](Observer& observer) { observer.OnCurrentDisplayResolutionChanged(windowId, config); });
}

void App::NotifyCurrentScreenChanged(int32_t windowId, const Settings::ScreenConfiguration& config, const Screen& screen) {
    NotifyObservers([&windowId, &config, &screen](Observer& observer) { observer.OnCurrentScreenChanged(windowId, config, screen); });
}

void App::NotifyGamepadListChanged(const std::vector<GamepadData>& pads) {
    NotifyObservers([&pads](Observer& observer) { observer.OnGamepadListChanged(pads); });
}

void App::NotifyGamepadError(uint32_t remoteIndex, int32_t error) {
    NotifyObservers([&remoteIndex, &error](Observer& observer) { observer.OnGamepadError(remoteIndex, error); });
}

void App::NotifyGamepadCompatibilityMode(bool enabled) {
    NotifyObservers([&enabled](Observer& observer) { observer.OnGamepadCompatibilityMode(enabled); });
}

// UpdateMouseMode sends false here when the overlay takes the mouse.
void App::NotifyGamepadToMouseMode(bool enabled) {
    NotifyObservers([&enabled](Observer& observer) { observer.OnGamepadToMouseMode(enabled); });
}

void App::NotifyGamepadToMouseSpeedUpdate(uint16_t speed) {
    NotifyObservers([&speed](Observer& observer) { observer.OnGamepadToMouseSpeedUpdate(speed); });
}

void App::NotifyAppStopped(int32_t exitCode, QuitReason reason) {
    NotifyObservers([&exitCode, &reason](Observer& observer) { observer.OnAppStopped(exitCode, reason); });
}

void App::NotifyAppRestartSent() {
    NotifyObservers([](Observer& observer) { observer.OnAppRestartSent(); });
}

// The network handler sends this only for the output shown in the primary window.
void App::NotifyNetworkState(VideoNetworkNotifications::State state) {
    NotifyObservers([&state](Observer& observer) { observer.OnNetworkState(state); });
}

void App::NotifyDynamicBitrateStateChanged(bool enabled, bool automatic) {
    NotifyObservers([&enabled, &automatic](Observer& observer) { observer.OnDynamicBitrateStateChanged(enabled, automatic); });
}

void App::NotifyStreamingProfileChanged(StreamingProfile profile) {
    NotifyObservers([&profile](Observer& observer) { observer.OnStreamingProfileChanged(profile); });
}

void App::NotifyAudioOutCodecChanged(AudioCodecEnum codec) {
    NotifyObservers([&codec](Observer& observer) { observer.OnAudioOutCodecChanged(codec); });
}

void App::NotifyRequestShutdown() {
    NotifyObservers([](Observer& observer) { observer.OnRequestShutdown(); });
}

void App::NotifyVRNotification(ControlNotificationVR notification) {
    NotifyObservers([&notification](Observer& observer) { observer.OnVRNotification(notification); });
}

void App::NotifyDebugInfo(const DebugInfo& info) {
    NotifyObservers([&info](Observer& observer) { observer.OnDebugInfo(info); });
}

void App::NotifyShortcutTriggered(uint64_t shortcutId) {
    KLOG_INFO("Notify shortcut {} has been triggered", shortcutId);
    NotifyObservers([&shortcutId](Observer& observer) { observer.OnShortcutTriggered(shortcutId); });
}

void App::NotifyDragNDropStarted() {
    NotifyObservers([](Observer& observer) { observer.OnDragNDropStarted(); });
}

void App::NotifyDragNDropCancelled() {
    NotifyObservers([](Observer& observer) { observer.OnDragNDropCancelled(); });
}

void App::NotifyDragNDropCompleted() {
    NotifyObservers([](Observer& observer) { observer.OnDragNDropCompleted(); });
}

// After a traceroute starts, both pings are -1 until its first update arrives.
void App::NotifyPingUpdated(double boxPing, double vmPing, uint32_t timestamp) {
    NotifyObservers([&boxPing, &vmPing, &timestamp](Observer& observer) { observer.OnPingUpdated(boxPing, vmPing, timestamp); });
}

void App::NotifyClientStarted(int32_t clientId) {
    KLOG_INFO("Client {} started", clientId);
    NotifyObservers([&clientId](Observer& observer) { observer.OnClientStarted(clientId); });
}

void App::NotifyVideoFallbackSoftware() {
    NotifyObservers([](Observer& observer) { observer.OnVideoFallbackSoftware(); });
}

void App::NotifyVmProxyNetworkError(int32_t clientId, Kestro::NetworkErrorType type, Kestro::NetworkError error) {
    NotifyObservers([&clientId, &type, &error](Observer& observer) { observer.OnVmProxyNetworkError(clientId, type, error); });
}

// The status is logged by name before observers are called.
void App::NotifyDisplayConfigStatus(DisplayConfigStatus status, uint64_t screenId) {
    KLOG_INFO("Display config status '{}' for screen {}", DisplayConfigStatusName(status), screenId);
    NotifyObservers([&status, &screenId](Observer& observer) { observer.OnDisplayConfigStatus(status, screenId); });
}

void App::NotifySendMetric(const nlohmann::json& metric) {
    NotifyObservers([&metric](Observer& observer) { observer.OnSendMetric(metric); });
}

void App::NotifyAutomaticFramerateUpdate(float oldRate, float newRate) {
    NotifyObservers([&oldRate, &newRate](Observer& observer) { observer.OnAutomaticFramerateUpdate(oldRate, newRate); });
}

void App::NotifyAutomaticFramerateSettingChanged(bool automatic) {
    NotifyObservers([&automatic](Observer& observer) { observer.OnAutomaticFramerateSettingChanged(automatic); });
}

void App::NotifyWindowVisible() {
    NotifyObservers([](Observer& observer) { observer.OnWindowVisible(); });
}

void App::NotifyWindowHidden() {
    NotifyObservers([](Observer& observer) { observer.OnWindowHidden(); });
}

void App::NotifyChannelStatus(const std::string& channel, const std::string& status, const std::string& detail) {
    NotifyObservers([&channel, &status, &detail](Observer& observer) { observer.OnChannelStatus(channel, status, detail); });
}

void App::NotifyChannelError(const std::string& channel, const std::string& error, int64_t code, QuitReason reason) {
    NotifyObservers([&channel, &error, &code, &reason](Observer& observer) { observer.OnChannelError(channel, error, code, reason); });
}

void App::NotifyAudioDevicesListChanged(const std::vector<std::shared_ptr<AudioDevice>>& devices) {
    NotifyObservers([&devices](Observer& observer) { observer.OnAudioDevicesListChanged(devices); });
}

void App::NotifyGamepadAdded(const GamepadData& pad) {
    NotifyObservers([&pad](Observer& observer) { observer.OnGamepadAdded(pad); });
}

void App::NotifyGamepadRemoved(const GamepadData& pad) {
    NotifyObservers([&pad](Observer& observer) { observer.OnGamepadRemoved(pad); });
}

// The file-transfer notifications capture everything by reference, which is sound for the same
// reason: the walk finishes before the call returns.
void App::NotifyFileTransferBatchStarted(FileTransferDirection direction, uint64_t batchId) {
    NotifyObservers([&](Observer& observer) { observer.OnFileTransferBatchStarted(direction, batchId); });
}

void App::NotifyFileTransferBatchReady(uint64_t batchId, uint64_t files, uint64_t directories, uint64_t totalKb) {
    NotifyObservers(
        [&](Observer& observer) { observer.OnFileTransferBatchReady(batchId, files, directories, totalKb); });
}

void App::NotifyFileTransferBatchEnded(uint64_t batchId) {
    NotifyObservers([&](Observer& observer) { observer.OnFileTransferBatchEnded(batchId); });
}

// All seven values are passed to each observer as they stand.
void App::NotifyFileTransferStarted(FileTransferDirection direction, const std::string& localPath,
                                    const std::string& remotePath, uint64_t id, uint64_t batchId, uint64_t sizeKb,
                                    uint64_t fourth) {
    NotifyObservers([&](Observer& observer) {
        observer.OnFileTransferStarted(direction, localPath, remotePath, id, batchId, sizeKb, fourth);
    });
}

void App::NotifyFileTransferProgress(FileTransferDirection direction, const std::string& localPath,
                                     const std::string& remotePath, uint64_t id, uint64_t batchId, int32_t progress,
                                     uint64_t sentKb) {
    NotifyObservers([&](Observer& observer) {
        observer.OnFileTransferProgress(direction, localPath, remotePath, id, batchId, progress, sentKb);
    });
}

// The ended notification carries the final status instead of a progress figure.
void App::NotifyFileTransferEnded(FileTransferDirection direction, const std::string& localPath,
                                  const std::string& remotePath, uint64_t id, uint64_t batchId,
                                  FileTransferStatus status) {
    NotifyObservers([&](Observer& observer) {
        observer.OnFileTransferEnded(direction, localPath, remotePath, id, batchId, status);
    });
}

}  // namespace QOZ
