/*
 * Turns application events into named process messages for the page's renderer process, sending
 * them through the frame given at construction. Each handler picks a message name and passes
 * values to Send, which encodes them in order as the message's arguments. Enum values become text
 * through OverlayName tables. Composite values are small records that expose their fields as key
 * and value pairs through ForEachField. Without a frame, messages are still built but never sent.
 */
#include "cef_overlay/cef_renderer_app_observer.h"

#include "audio/src/audio_device.h"
#include "cef_overlay/global_state_arguments.h"
#include "cef_overlay/overlay_records.h"
#include "overlay_protocol/cef_argument_encoder.h"
#include "overlay_protocol/notification_names.h"

namespace QOZ {

using KestroPlatform::CefProcessMessage;
using T = OverlayNameTable;

namespace {

// Casts the enum to int64_t to look it up in the given table and copies the result into a
// std::string, so the caller owns the text.
template <typename E>
std::string Name(T table, E value) {
    return std::string(OverlayName(table, static_cast<int64_t>(value)));
}

// Each record passes every field to the visitor as a key and a value, in the listed order. The key
// strings are literal, so renaming a member does not change its key, and the keys are spelled
// exactly as written here.
struct NamedDevice {
    std::string name;
    uint32_t id;
    template <typename F>
    void ForEachField(F&& f) const {
        f("name", name);
        f("id", id);
    }
};

struct OverlayAudioDevice {
    std::string name;
    uint32_t id;
    std::string state;
    bool isDefault;
    template <typename F>
    void ForEachField(F&& f) const {
        f("name", name);
        f("id", id);
        f("state", state);
        f("isDefault", isDefault);
    }
};

struct Size2 {
    uint64_t width;
    uint64_t height;
    template <typename F>
    void ForEachField(F&& f) const {
        f("width", width);
        f("height", height);
    }
};

struct Configuration {
    std::string codec;
    uint64_t width;
    uint64_t height;
    template <typename F>
    void ForEachField(F&& f) const {
        f("codec", codec);
        f("width", width);
        f("height", height);
    }
};

struct OverlayGamepad {
    int32_t localIndex;
    std::string name;
    std::string controllerType;
    std::string vendor;
    uint16_t vendorId;
    uint16_t productId;
    std::string state;
    uint8_t remoteIndex;
    template <typename F>
    void ForEachField(F&& f) const {
        f("localIndex", localIndex);
        f("name", name);
        f("controllerType", controllerType);
        f("vendor", vendor);
        f("vendorId", vendorId);
        f("productId", productId);
        f("state", state);
        f("remoteIndex", remoteIndex);
    }
};

// Numeric fields are copied unchanged, and the controller type, vendor and state enums are
// replaced by their table names. The fields are initialized by position, so this list must follow
// OverlayGamepad's member order.
OverlayGamepad ToOverlayGamepad(const GamepadData& pad) {
    return {pad.localIndex,
            pad.name,
            Name(T::GamepadControllerType, pad.controllerType),
            Name(T::GamepadVendor, pad.vendor),
            pad.vendorId,
            pad.productId,
            Name(T::GamepadState, pad.state),
            pad.remoteIndex};
}

// Unlike OverlayGamepad, remoteIndex is int32_t here, matching the signed index OnGamepadError
// receives.
struct GamepadErrorRecord {
    int32_t remoteIndex;
    std::string error;
    template <typename F>
    void ForEachField(F&& f) const {
        f("remoteIndex", remoteIndex);
        f("error", error);
    }
};

struct Stage {
    std::string type;
    uint32_t fps;
    uint64_t duration;
    template <typename F>
    void ForEachField(F&& f) const {
        f("type", type);
        f("fps", fps);
        f("duration", duration);
    }
};

struct Painter {
    std::string type;
    template <typename F>
    void ForEachField(F&& f) const {
        f("type", type);
    }
};

// Nests two Stage records and a Painter record, so their fields arrive as sub-records. The
// viewport keys, like DebugVm's, use snake_case while the others use camelCase.
struct DebugVideo {
    Stage renderer;
    Stage decoder;
    Painter painter;
    uint64_t viewportWidth;
    uint64_t viewportHeight;
    template <typename F>
    void ForEachField(F&& f) const {
        f("renderer", renderer);
        f("decoder", decoder);
        f("painter", painter);
        f("viewport_width", viewportWidth);
        f("viewport_height", viewportHeight);
    }
};

struct DebugVm {
    uint32_t ping;
    uint32_t packetLoss;
    uint64_t resolutionWidth;
    uint64_t resolutionHeight;
    template <typename F>
    void ForEachField(F&& f) const {
        f("ping", ping);
        f("packet_loss", packetLoss);
        f("resolution_width", resolutionWidth);
        f("resolution_height", resolutionHeight);
    }
};

}  // namespace

CefRendererAppObserver::CefRendererAppObserver(KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame)
    : frame(std::move(frame)) {}

// Each value becomes one argument in call order, and a call with no values sends a message with an
// empty argument list. The message goes to PID_RENDERER only when a frame is present; otherwise it
// is discarded.
template <typename... V>
void CefRendererAppObserver::Send(const char* name, const V&... values) {
    auto message = CefProcessMessage::Create(name);
    CefArgumentEncoder::EncodeArguments(*message->GetArgumentList(), values...);
    if (frame) {
        frame->SendProcessMessage(KestroPlatform::PID_RENDERER, message);
    }
}

void CefRendererAppObserver::OnCapabilitiesChanged(const Capabilities& c) {
    // The flags are passed by position in this fixed order, so inserting or reordering entries
    // changes which capability each position stands for.
    const bool flags[6] = {c.displayManagement,    c.gamepads,       c.fitToScreen,
                           c.networkNotifications, c.dynamicBitrate, c.multiscreen};
    Send("capabilities", CapabilityNames(flags));
}
void CefRendererAppObserver::OnFullscreen(bool status) { Send("fullscreen", status); }
void CefRendererAppObserver::OnMouseModeChanged(MouseUserState mode) {
    Send("mouseMode", Name(T::MouseUserState, mode));
}
void CefRendererAppObserver::OnMouseControlChanged(MouseControl control) {
    Send("mouseControl", Name(T::MouseControl, control));
}
void CefRendererAppObserver::OnUserAction(UserAction action) { Send("userAction", Name(T::UserAction, action)); }
void CefRendererAppObserver::OnAuthorizationMissing(const SystemAuthorizations& a) {
    Send("authorizationMissing", AuthorizationNames(a.inputMonitoring));
}
// Asks for a popup using the PopupKind table's name for value 0.
void CefRendererAppObserver::OnRequestShutdown() { Send("showPopup", Name(T::PopupKind, 0)); }
void CefRendererAppObserver::OnAppRestartSent() { Send("restartingStreaming"); }
void CefRendererAppObserver::OnRendererReady(bool ready) { Send("rendererReady", ready); }
void CefRendererAppObserver::OnEndOfSession(int32_t remainingSeconds, SessionNotificationType type) {
    Send("endOfSession", remainingSeconds, Name(T::SessionNotificationType, type));
}
void CefRendererAppObserver::OnSessionDatesUpdated(const std::string& start, const std::string& end) {
    Send("sessionDatesUpdated", start, end);
}
void CefRendererAppObserver::OnDragNDropStarted() { Send("dragNDropStarted"); }
void CefRendererAppObserver::OnDragNDropCancelled() { Send("dragNDropCancelled"); }
void CefRendererAppObserver::OnDragNDropCompleted() { Send("dragNDropCompleted"); }
void CefRendererAppObserver::OnAudioEnableRecordingChanged(bool enabled) {
    Send("audioDevicesEnableRecording", enabled);
}
void CefRendererAppObserver::OnAudioDevicesListChanged(const std::vector<std::shared_ptr<AudioDevice>>& devices) {
    std::vector<OverlayAudioDevice> records;
    records.reserve(devices.size());
    for (const auto& device : devices) {
        // Null entries are skipped, so the sent list can be shorter than the input; an empty input
        // sends an empty list.
        if (device) {
            records.push_back({device->GetName(), device->GetId(), Name(T::AudioDeviceState, device->GetState()),
                               device->IsDefault()});
        }
    }
    Send("audioDevicesListRecording", records);
}
void CefRendererAppObserver::OnAudioFollowDefaultRecordingChanged() { Send("audioDevicesFollowDefaultRecording"); }
void CefRendererAppObserver::OnAudioDeviceAdded(uint32_t id, const std::string& name) {
    Send("audioDeviceAdded", NamedDevice{name, id});
}
void CefRendererAppObserver::OnAudioDeviceRemoved(uint32_t id, const std::string& name) {
    Send("audioDeviceRemoved", NamedDevice{name, id});
}
void CefRendererAppObserver::OnAudioOutCodecChanged(AudioCodecEnum codec) {
    Send("audioOutCodecChanged", Name(T::AudioCodec, codec));
}
void CefRendererAppObserver::OnUserSetBitrate(uint32_t bitrate) { Send("userSetBitrate", bitrate); }
void CefRendererAppObserver::OnUserBitrateApplied(uint32_t bitrate, int32_t error) {
    Send("userBitrateApplied", bitrate, error);
}
void CefRendererAppObserver::OnBitrateChanged(uint32_t bitrate) { Send("bitrateChanged", bitrate); }
void CefRendererAppObserver::OnBitrateRatioChanged(float ratio) { Send("bitrateRatioChanged", ratio); }
void CefRendererAppObserver::OnUserSetCodec(VideoCodecEnum codec) { Send("userSetCodec", Name(T::VideoCodec, codec)); }
void CefRendererAppObserver::OnUserCodecApplied(VideoCodecEnum codec, int32_t error) {
    Send("userCodecApplied", Name(T::VideoCodec, codec), error);
}
void CefRendererAppObserver::OnCodecChanged(int32_t windowId, VideoCodecEnum codec) {
    Send("codecChanged", windowId, Name(T::VideoCodec, codec));
}
void CefRendererAppObserver::OnVideoChromaChanged(VideoChroma chroma) {
    Send("videoChromaChanged", Name(T::VideoChroma, chroma));
}
void CefRendererAppObserver::OnVideoFallbackSoftware() { Send("videoFallbackSoftware"); }
void CefRendererAppObserver::OnAutomaticFramerateUpdate(float oldRate, float newRate) {
    Send("automaticFramerateUpdate", oldRate, newRate);
}
void CefRendererAppObserver::OnAutomaticFramerateSettingChanged(bool automatic) {
    Send("automaticFramerateSettingChanged", automatic);
}
void CefRendererAppObserver::OnVideoResolutionFallback(uint64_t screenId, const std::string& source,
                                                       uint64_t badWidth, uint64_t badHeight, uint64_t fallbackWidth,
                                                       uint64_t fallbackHeight) {
    // Screen ids go out as text from IdText, and each size as a width/height record, the requested
    // one before the fallback.
    Send("videoResolutionFallback", IdText(screenId), source, Size2{badWidth, badHeight},
         Size2{fallbackWidth, fallbackHeight});
}
void CefRendererAppObserver::OnVideoConfigurationNotSupported(uint64_t screenId, const std::string& source,
                                                              VideoCodecEnum codec, uint64_t width, uint64_t height) {
    Send("videoConfigurationNotSupported", IdText(screenId), source,
         Configuration{Name(T::VideoCodec, codec), width, height});
}
void CefRendererAppObserver::OnVideoAvailable(int32_t windowId, bool available) {
    Send("videoAvailable", windowId, available);
}
void CefRendererAppObserver::OnDynamicBitrateStateChanged(bool enabled, bool automatic) {
    Send("dynamicBitrateStateChanged", enabled, automatic);
}
void CefRendererAppObserver::OnStreamingProfileChanged(StreamingProfile profile) {
    Send("streamingProfileChanged", Name(T::StreamingProfile, profile));
}
void CefRendererAppObserver::OnDisplayConfigStatus(DisplayConfigStatus status, uint64_t screenId) {
    // The second argument is true only when the status value is 0, and the status name follows it
    // as text.
    Send("displayConfigSet", IdText(screenId), static_cast<int32_t>(status) == 0,
         Name(T::DisplayConfigStatus, status));
}
void CefRendererAppObserver::OnStateFetched(const GlobalState& state) {
    // Sent directly, not through Send, because BuildGlobalStateMessage returns a complete message.
    if (frame) {
        frame->SendProcessMessage(KestroPlatform::PID_RENDERER, BuildGlobalStateMessage(state));
    }
}
void CefRendererAppObserver::OnTopologyChanged(const Topology& topology) {
    Send("topologyChanged", ToOverlayTopology(topology));
}
void CefRendererAppObserver::OnCurrentDisplayResolutionChanged(int32_t windowId,
                                                               const Settings::ScreenConfiguration& mode) {
    Send("currentDisplayResolution", windowId, ToOverlayResolution(mode));
}
void CefRendererAppObserver::OnCurrentScreenChanged(int32_t windowId, const Settings::ScreenConfiguration& mode,
                                                    const Screen& screen) {
    Send("currentScreenChanged", windowId, ToOverlayResolution(mode), ToOverlayScreen(screen));
}
void CefRendererAppObserver::OnChangingScreen(int32_t windowId, const Screen& screen) {
    // Sends the screen's id as text, its current resolution and scaling, then the manufacturer and
    // model strings.
    Send("changingScreen", windowId, IdText(screen.id), ToOverlayResolution(screen.currentResolution),
         screen.currentResolution.scaling, screen.manufacturer, screen.model);
}
void CefRendererAppObserver::OnChangingConfiguration(int32_t windowId, const Settings::ScreenConfiguration& mode) {
    // The rotation goes out as degrees from OrientationDegrees, after the resolution record and
    // scaling.
    Send("changingConfiguration", windowId, ToOverlayResolution(mode), mode.scaling,
         OrientationDegrees(mode.rotation));
}
void CefRendererAppObserver::OnVideoLayoutChanged(const std::vector<VideoLayout>& layouts) {
    std::vector<OverlayLayout> records;
    records.reserve(layouts.size());
    for (const auto& layout : layouts) {
        records.push_back(ToOverlayLayout(layout));
    }
    Send("videoLayout", records);
}
void CefRendererAppObserver::OnVmStats(const QuendorStats& stats) {
    // Each section of the stats is wrapped in its OverlayVmStats record, giving five arguments in
    // a fixed order: general, video, audio, input, cursor.
    Send("vmStats", OverlayVmStats::General{stats.general}, OverlayVmStats::Video{stats.video},
         OverlayVmStats::Audio{stats.audio}, OverlayVmStats::Input{stats.input}, OverlayVmStats::Cursor{stats.cursor});
}
void CefRendererAppObserver::OnScreenAdded(uint64_t screenId) { Send("screenAdded", IdText(screenId)); }
void CefRendererAppObserver::OnScreenRemoved(uint64_t screenId) { Send("screenRemoved", IdText(screenId)); }
void CefRendererAppObserver::OnStartingWindow(int32_t windowId) { Send("startingWindow", windowId); }
void CefRendererAppObserver::OnWindowRemoved(int32_t windowId) { Send("windowRemoved", windowId); }
void CefRendererAppObserver::OnGamepadListChanged(const std::vector<GamepadData>& gamepads) {
    std::vector<OverlayGamepad> records;
    records.reserve(gamepads.size());
    for (const auto& pad : gamepads) {
        records.push_back(ToOverlayGamepad(pad));
    }
    Send("gamepadListChanged", records);
}
void CefRendererAppObserver::OnGamepadAdded(const GamepadData& pad) { Send("gamepadAdded", ToOverlayGamepad(pad)); }
void CefRendererAppObserver::OnGamepadRemoved(const GamepadData& pad) {
    Send("gamepadRemoved", ToOverlayGamepad(pad));
}
void CefRendererAppObserver::OnGamepadError(uint32_t error, int32_t remoteIndex) {
    // The parameters arrive as (error, remoteIndex), but the record lists remoteIndex first, with
    // the error as its GamepadError table name.
    Send("gamepadError", GamepadErrorRecord{remoteIndex, Name(T::GamepadError, error)});
}
void CefRendererAppObserver::OnGamepadCompatibilityMode(bool enabled) { Send("gamepadCompatibilityMode", enabled); }
void CefRendererAppObserver::OnGamepadToMouseMode(bool enabled) { Send("gamepadToMouseMode", enabled); }
void CefRendererAppObserver::OnGamepadToMouseSpeedUpdate(uint16_t percentage) {
    Send("gamepadToMouseSpeedUpdate", percentage);
}
void CefRendererAppObserver::OnNetworkState(VideoNetworkNotifications::State state) {
    Send("networkStateChanged", Name(T::NetworkState, state));
}
void CefRendererAppObserver::OnPingUpdated(double box, double vm, uint32_t timestamp) {
    Send("pingUpdated", box, vm, timestamp);
}
// The leading int32_t parameter is not sent; only the two error enums' names are.
void CefRendererAppObserver::OnVmProxyNetworkError(int32_t, Kestro::NetworkErrorType type, Kestro::NetworkError error) {
    Send("vmProxyNetworkError", Name(T::NetworkErrorType, type), Name(T::NetworkError, error));
}
void CefRendererAppObserver::OnDebugInfo(const DebugInfo& info) {
    // Fills the nested records by position: renderer stage, decoder stage, painter type, then the
    // viewport size. The Vm record follows with ping, packet loss and resolution.
    const DebugVideo video{{info.rendererType, info.rendererFps, info.rendererDuration},
                           {info.decoderType, info.decoderFps, info.decoderDuration},
                           {info.painterType},
                           info.viewportWidth,
                           info.viewportHeight};
    const DebugVm vm{info.ping, info.packetLoss, info.resolutionWidth, info.resolutionHeight};
    Send("debugInfo", video, vm);
}
void CefRendererAppObserver::OnFileTransferBatchStarted(FileTransferDirection direction, uint64_t batchId) {
    Send("fileTransferBatchStarted", Name(T::FileTransferDirection, direction), IdText(batchId));
}
void CefRendererAppObserver::OnFileTransferBatchReady(uint64_t batchId, uint64_t files, uint64_t directories,
                                                      uint64_t bytes) {
    // The file and directory counts are sent as-is, while the byte total goes through KiloBytes.
    Send("fileTransferBatchReady", IdText(batchId), files, directories, KiloBytes(bytes));
}
void CefRendererAppObserver::OnFileTransferBatchEnded(uint64_t batchId) {
    Send("fileTransferBatchEnded", IdText(batchId));
}
void CefRendererAppObserver::OnFileTransferStarted(FileTransferDirection direction, const std::string& localPath,
                                                   const std::string& remotePath, uint64_t id, uint64_t batchId,
                                                   uint64_t, uint64_t bytes) {
    // The unnamed uint64_t parameter is not sent. The ids go out as text and the byte count
    // through KiloBytes.
    Send("fileTransferStarted", Name(T::FileTransferDirection, direction), localPath, remotePath, IdText(id),
         IdText(batchId), KiloBytes(bytes));
}
void CefRendererAppObserver::OnFileTransferProgress(FileTransferDirection direction, const std::string& localPath,
                                                    const std::string& remotePath, uint64_t id, uint64_t batchId,
                                                    int32_t progress, uint64_t sentBytes) {
    // Progress is sent unchanged as int32_t, and the bytes sent so far go through KiloBytes.
    Send("fileTransferProgress", Name(T::FileTransferDirection, direction), localPath, remotePath, IdText(id),
         IdText(batchId), progress, KiloBytes(sentBytes));
}
void CefRendererAppObserver::OnFileTransferEnded(FileTransferDirection direction, const std::string& localPath,
                                                 const std::string& remotePath, uint64_t id, uint64_t batchId,
                                                 FileTransferStatus status) {
    // The final status goes out as its FileTransferStatus table name, after the same direction,
    // paths and ids as the other transfer messages.
    Send("fileTransferEnded", Name(T::FileTransferDirection, direction), localPath, remotePath, IdText(id),
         IdText(batchId), Name(T::FileTransferStatus, status));
}

}  // namespace QOZ
