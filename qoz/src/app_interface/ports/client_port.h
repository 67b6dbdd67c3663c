// The streaming session client as the application drives it. The session
// client implements this port (or replaces it by its class when it lands);
// tests use a fake. Main thread only, except where a method says otherwise:
// the completions it is handed may run on the client's engine thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client_role/client_role.h"
#include "events/kestro_event.h"
#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "settings/settings.h"
#include "values/secret.h"
#include "values/streaming_profile.h"
#include "values/video_network_state.h"
#include "values/video_chroma.h"
#include "video/pipeline_kinds.h"

class StatsBase;
class VideoRenderer;

namespace QOZ {
class LayoutPainter;
}  // namespace QOZ

namespace QOZ {

struct Options;
struct ChannelStatsReport;
enum class VmProvider : int32_t;
enum class MetricSenderType : int32_t;

// Where one pad stands with the session's gamepad manager.
struct GamepadStateRecord {
    static constexpr int32_t kUndefined = 0;
    static constexpr int32_t kPlugged = 2;
    static constexpr int32_t kReplugging = 4;

    int32_t owner = 2147483647;
    uint8_t localId = 255;
    uint8_t remoteId = 255;
    int32_t state = kUndefined;  // 0 undefined, 1 plugging, 2 plugged, 3 unplugging, 4 replugging
    int64_t timerId = -1;
};

// The video pipeline a session runs: components and format.
struct VideoPipeline {
    RendererType renderer = RendererType::Default;
    DecoderType decoder = DecoderType::Default;
    PainterType painter = PainterType::Default;
    VideoCodecEnum codec = VideoCodecEnum::Default;
    VideoChroma chroma = VideoChroma::Default;
    DecodingMode mode = DecodingMode::Default;

    bool operator==(const VideoPipeline&) const = default;
};

// What the application tells the session client at its creation.
struct ClientConfig {
    static constexpr uint32_t kMaxBitrate = 70000000;

    ClientRole role{false, static_cast<uint16_t>(511)};
    std::string ip;
    uint16_t port = 0;
    std::string partnerUrl;
    int32_t vmProvider = 0;
    std::string vmUuid;
    std::string vmSessionId;
    std::string sessionId;
    std::string messagingUrl;
    SecretString token;
    std::string agent;
    int32_t metricSender = 1;
    std::string metricsUrl;
    uint32_t bitrate = 0;
    float bitrateRatio = 0.5f;
    float secondBitrateRatio = 1.0f;
    bool displaySafeMode = false;
    uint16_t displayWidth = 0;
    uint16_t displayHeight = 0;
    float displayRate = 0.0f;
    VideoPipeline pipeline;
    StreamingProfile streamingProfile = StreamingProfile::Speed;
    AudioCodecEnum audioOutCodec = AudioCodecEnum::Default;
    bool useMic = false;
    std::optional<bool> enableMic;
    uint8_t outputId = 0;
    std::string rendererVersion;
    bool audioJitter = true;
    bool gamepads = true;
};

class ClientPort {
  public:
    using ResultCallback = std::function<void(int32_t result)>;
    using CodecCallback = std::function<void(VideoCodecEnum codec, int32_t result)>;
    // bitrate, flag byte, result
    using BitrateCallback = std::function<void(uint32_t bitrate, uint8_t flag, int32_t result)>;

    virtual ~ClientPort() = default;

    // Negative on failure.
    virtual int32_t Init() = 0;
    virtual int32_t Start() = 0;
    // Stops with `code`; the client later posts KestroClientStoppedEvent.
    virtual int32_t Stop(int32_t code) = 0;
    // Pause and resume the streams; negative on failure.
    virtual int32_t Play() = 0;
    virtual int32_t Pause() = 0;
    virtual int32_t GetId() const = 0;
    virtual const ClientConfig& GetConfig() const = 0;
    virtual ClientRole GetRole() const = 0;
    virtual std::set<uint8_t> GetOutputIds() const = 0;
    virtual void SetMouseMode(int32_t mode) = 0;

    virtual int32_t ShutdownVm() = 0;
    // True starts (or restarts) the periodic VM statistics, false stops them.
    virtual int32_t GetVmStats(bool start) = 0;
    virtual void ReleaseStreamingResources() = 0;
    // Entries "{}:not_found" / "{}:not_granted" joined by ", "; empty when
    // every session of the output is registered.
    virtual std::string DescribeUnregisteredSessions(uint8_t outputId) const = 0;

    // Any thread may run the callback.
    virtual void SetCodec(VideoCodecEnum codec, CodecCallback onDone) = 0;
    virtual void SetBitrate(uint32_t bitrate, BitrateCallback onDone) = 0;
    virtual void SetGlobalBitrateRatio(float ratio, BitrateCallback onDone) = 0;
    virtual uint32_t GetTotalBitrate() const = 0;
    virtual int32_t RestartStreaming(int32_t mode) = 0;
    virtual int32_t SetStreamingProfile(StreamingProfile profile) = 0;
    virtual int32_t SetAudioOutCodec(AudioCodecEnum codec) = 0;
    virtual void SetUserVideoCodec(VideoCodecEnum codec) = 0;
    virtual Settings::ScreenConfiguration GetCurrentResolution(uint8_t outputId) const = 0;
    virtual bool IsMultiscreenSupported() const = 0;
    virtual bool IsDisplayManagementSupported() const = 0;

    // 3 ReconfiguringStreaming, 9 ClientReady.
    virtual int32_t GetState() const = 0;
    // True when the remote cursor is visible.
    virtual bool GetMouseMode() const = 0;
    // The streaming configuration's first field: 1 when video runs over UDP
    // (network notifications and dynamic bitrate available).
    virtual int32_t GetVideoChannelType() const = 0;
    virtual void OnCtrlChanV2RestartStreaming() = 0;
    // One tick's summary of a media channel.
    virtual void OnChannelStats(std::shared_ptr<const ChannelStatsReport> report) = 0;
    virtual void OnInputChannelNotification(int32_t value) = 0;
    virtual void OnAudioOutChannelNotification(int32_t value) = 0;
    virtual void OnAudioInChannelNotification(int32_t value) = 0;

    virtual void OnClipboardChannelNotification(int32_t code) = 0;
    virtual int32_t ClipboardRequest(uint16_t format) = 0;
    virtual int32_t ClipboardFlush() = 0;
    virtual int32_t ClipboardUpdate(uint16_t format) = 0;
    virtual int32_t ClipboardSendText(const std::string& text) = 0;
    // 0 when the transfers were accepted.
    virtual int32_t SendFiles(const std::vector<std::string>& paths) = 0;
    // 0 when cancelled.
    virtual int32_t CancelTransfer(const std::vector<uint64_t>& transferIds) = 0;
    virtual void OnFileTransferChannelNotification(int32_t code) = 0;

    // The pipeline the client's video uses from the next restart.
    virtual void SetVideoPipeline(const VideoPipeline& pipeline) = 0;
    virtual void SetNetworkState(VideoNetworkNotifications::State state) = 0;
    // Switches dynamic bitrate off when on and on when off; 0 or an error.
    virtual int32_t SetDynamicBitrate() = 0;
    virtual void OnChannelManagerConnected() = 0;
    virtual void OnChannelManagerFailedToConnect(const std::string& reason) = 0;
    virtual void OnRendererAvailable(const std::shared_ptr<VideoRenderer>& renderer, uint8_t outputId) = 0;

    // Asks the VM to apply a configuration to an output; 0 or an error.
    virtual int32_t SetResolution(uint8_t outputId, const Settings::ScreenConfiguration& config) = 0;
    // 0 when sent, -1990 when the VM already has it, another error.
    virtual int32_t ApplyCurrentScreenConfiguration(uint8_t outputId) = 0;
    virtual void SetCurrentResolution(uint8_t outputId, const Settings::ScreenConfiguration& config) = 0;
    virtual bool IsDisplayManagementDisabled() const = 0;
    virtual void AddNewVideoStream(uint8_t outputId) = 0;
    virtual void StopVideoStream(uint8_t outputId) = 0;
    // Lock-key states (-1 unknown) for the VM.
    virtual int32_t SetHIDStatus(int8_t caps, int8_t num, int8_t scroll) = 0;
    virtual void AskForNewCursor() = 0;
    // The local screen last given to the output; none when unknown.
    virtual std::optional<uint64_t> GetOutputScreenId(uint8_t outputId) const = 0;
    virtual Settings::ScreenConfiguration GetOutputScreenConfiguration(uint8_t outputId) const = 0;

    // Read by the global state.
    virtual VideoCodecEnum GetUserVideoCodec() const = 0;
    virtual VideoCodecEnum GetVideoCodec() const = 0;
    virtual int32_t GetNetworkState() const = 0;
    virtual bool IsDynamicBitrateEnabled() const = 0;
    virtual AudioCodecEnum GetAudioOutCodec() const = 0;
    virtual StreamingProfile GetStreamingProfile() const = 0;

    // Video.
    virtual void OnVideoChannelNotification(int32_t notification, uint8_t outputId) = 0;
    // -1937 for an unknown stream.
    virtual int32_t RequestIFrame(uint8_t outputId) = 0;
    // Non-zero on failure.
    virtual int32_t SetFramerate(float rate) = 0;
    // Switches the session's codec at once; negative on failure.
    virtual int32_t SetVideoCodec(VideoCodecEnum codec) = 0;
    virtual int32_t SetResolutionAndCodec(uint8_t outputId, const Settings::ScreenConfiguration& config,
                                          VideoCodecEnum codec) = 0;
    virtual void OnVideoRenderingStarted(uint8_t outputId) = 0;
    // Every video stream of the client renders.
    virtual bool IsVideoReady() const = 0;
    virtual void OnVideoFormatChanged(uint64_t width, uint64_t height, VideoCodecEnum codec) = 0;

    // The microphone, through the client's audio-in manager.
    virtual void EnableRecordingDevice(bool enable) = 0;
    virtual void SelectRecordingDevice(uint32_t selector, bool byKind) = 0;
    virtual void FollowDefaultRecordingDevice() = 0;
    virtual void OnAudioDeviceAdded(uint32_t deviceId, const std::string& name) = 0;
    virtual void OnAudioDeviceRemoved(uint32_t deviceId, const std::string& name) = 0;
    virtual void OnAudioDeviceDefaultChanged(uint32_t deviceId, const std::string& name) = 0;
    virtual void OnAudioDeviceStateUpdated(uint32_t deviceId, const std::string& name) = 0;

    // Game pads, through the client's gamepad manager; each 0 or a negative
    // error (-1937 without a gamepad manager).
    virtual int32_t PlugGamepad(uint8_t localId, uint32_t type) = 0;
    virtual int32_t UnplugGamepad(uint8_t localId, bool replug) = 0;
    virtual int32_t SendGamepadButton(uint8_t padId, uint64_t timestamp, uint8_t button, bool pressed, bool flag) = 0;
    virtual int32_t SendGamepadAxis(uint8_t padId, uint64_t timestamp, int32_t axis, int16_t value) = 0;
    virtual int32_t SendGamepadHat(uint8_t padId, float x, float y) = 0;
    virtual int32_t OnGamepadChannelNotification(int32_t code) = 0;
    // The streamer's answers about a pad; each fills the pad's new state.
    virtual int32_t GamepadPlugReply(uint8_t localId, uint8_t remoteId, GamepadStateRecord& state) = 0;
    // localId 255: look the pad up by its remote id.
    virtual int32_t OnGamepadError(uint8_t localId, uint8_t remoteId, GamepadStateRecord& state) = 0;
    virtual int32_t GamepadReply(uint8_t remoteId, int32_t answeredKind, GamepadStateRecord& state) = 0;
    virtual int32_t SendGamepadTracking(uint8_t padId, uint64_t timestamp, const std::array<uint32_t, 21>& record) = 0;
    virtual int32_t SendGamepadVrIpd(uint8_t padId, uint64_t timestamp, uint32_t distance) = 0;
    virtual int32_t SendGamepadVrFov(uint8_t padId, uint64_t timestamp, const std::array<uint32_t, 4>& fov) = 0;

    // Input for the VM; each 0 or a negative error.
    virtual int32_t OnScanCodeEvent(uint16_t scanCode, bool pressed, uint64_t timestamp) = 0;
    virtual int32_t OnUnicodeEvent(uint32_t character, bool pressed, uint64_t timestamp) = 0;
    virtual int32_t OnMouseButtonEvent(uint8_t outputId, uint8_t button, int32_t x, int32_t y, bool pressed,
                                       bool positioned, uint64_t timestamp) = 0;
    virtual int32_t OnMouseWheelEvent(uint64_t timestamp, int32_t horizontal, int32_t vertical) = 0;
    virtual float GetFramerate() const = 0;
    // The painter of the output's video pipeline; null when the output has none.
    virtual std::shared_ptr<LayoutPainter> GetVideoPipeline(uint8_t outputId) const = 0;
    virtual int32_t OnCtrlChanV2BitrateChanged(uint8_t flag, uint32_t bitrate) = 0;
    virtual int32_t OnCtrlChanV2FramerateChanged(float rate) = 0;

    // The VM proxy's, the control channel's and the input channels' reports,
    // handed over whole; each 0 or a negative error.
    virtual int32_t Forward(const KestroVmProxyVersionEvent& event) = 0;
    virtual int32_t Forward(const KestroVmProxyClientCreatedEvent& event) = 0;
    virtual int32_t Forward(const KestroVmProxyClientRemovedEvent& event) = 0;
    virtual int32_t Forward(const KestroVmproxyListClientsFullEvent& event) = 0;
    virtual int32_t Forward(const KestroVmProxyNotifyEvent& event) = 0;
    virtual int32_t Forward(const KestroVmProxyNetworkErrorEvent& event) = 0;
    virtual int32_t Forward(const KestroVmProxyVmStatusEvent& event) = 0;
    virtual int32_t Forward(const KestroVmProxyUpAndRunningEvent& event) = 0;
    virtual int32_t Forward(const KestroVmProxyMetricCmdUnsupportedEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2NotifyEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2VersionEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2AuthEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2EncryptEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2RegisteredEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2UnregisteredEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2RestartSessionEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2DisplayConfigSetEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2InitVRStatusEvent& event) = 0;
    virtual int32_t Forward(const KestroCtrlChanV2RequestFileTransferEvent& event) = 0;
    virtual int32_t Forward(const KestroCursorNotifyEvent& event) = 0;
    virtual int32_t Forward(const KestroTouchEvent& event) = 0;
    virtual int32_t Forward(const KestroPenEvent& event) = 0;
};

}  // namespace QOZ
