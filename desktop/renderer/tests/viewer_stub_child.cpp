// KestroViewer with a stand-in session client and rendering engine: the
// front end's whole start-up succeeds, so a launcher can drive the program
// to its end. Started by tests/peers/launcher_peer.js ("app-" scenarios)
// with one word; the viewer's own command line is fixed here. HOME and the
// SDL drivers come from the environment the test gives.
#include <memory>
#include <string>
#include <vector>

#include "app_interface/ports/client_port.h"
#include "app_interface/ports/renderer_ports.h"
#include "renderer/component_makers.h"
#include "renderer/front_end_run.h"
#include "renderer/viewer_main.h"
#include "stats/channel_stats_report.h"
#include "window_manager/window_manager.h"

namespace {

using namespace QOZ;

// Answers every request with success; Stop reports the client stopped on
// the loop, as a real client does once its channels closed.
class StubClient : public ClientPort {
  public:
    // The window manager is held only weakly, so a stub client that outlives it posts nothing
    // instead of keeping it alive; the stop action is built here once, so Stop needs no other
    // state.
    StubClient(ClientConfig clientConfig, int32_t clientId, std::weak_ptr<WindowManager> loop)
        : config(std::move(clientConfig)), id(clientId), windowManager(std::move(loop)) {
        // The lambda captures this, but it is stored in onStop, a member, so it cannot outlive the
        // object it points into.
        onStop = [this](int32_t code) {
            // lock fails once the window manager has been destroyed; Stop then posts nothing and
            // still returns 0.
            if (const auto target = windowManager.lock()) {
                // The event carries this client's id and the exact code Stop was given, with 0 in
                // its third field; it is posted, not handled inside Stop's caller.
                target->PostEvent(MakeKestroEvent(KestroClientStoppedEvent{id, code, 0}));
            }
            return 0;
        };
    }

    // From here the methods that return {} give 0 for integers, false for bools, an empty optional
    // or set, a null pointer or a default value, which the front end takes as success or as
    // nothing to report.
    int32_t Init() override { return {}; }
    int32_t Start() override { return {}; }
    // The constructor always sets onStop, so Stop's result is onStop's, 0 after posting the event;
    // the fallback only covers an empty function.
    int32_t Stop(int32_t code) override { return onStop ? onStop(code) : 0; }
    int32_t Play() override { return {}; }
    int32_t Pause() override { return {}; }
    // Id, config and role are the only values the stub keeps, taken from what the client maker
    // passed, so the front end sees the client it asked for.
    int32_t GetId() const override { return id; }
    const ClientConfig& GetConfig() const override { return config; }
    ClientRole GetRole() const override { return config.role; }
    // An empty set: the stub announces no output streams to the front end.
    std::set<uint8_t> GetOutputIds() const override { return {}; }
    void SetMouseMode(int32_t) override {}
    int32_t ShutdownVm() override { return {}; }
    int32_t GetVmStats(bool) override { return {}; }
    void ReleaseStreamingResources() override {}
    std::string DescribeUnregisteredSessions(uint8_t) const override { return {}; }
    void SetCodec(VideoCodecEnum, CodecCallback) override {}
    void SetBitrate(uint32_t, BitrateCallback) override {}
    void SetGlobalBitrateRatio(float, BitrateCallback) override {}
    uint32_t GetTotalBitrate() const override { return {}; }
    int32_t RestartStreaming(int32_t) override { return {}; }
    int32_t SetStreamingProfile(StreamingProfile) override { return {}; }
    int32_t SetAudioOutCodec(AudioCodecEnum) override { return {}; }
    void SetUserVideoCodec(VideoCodecEnum) override {}
    Settings::ScreenConfiguration GetCurrentResolution(uint8_t) const override { return {}; }
    bool IsMultiscreenSupported() const override { return {}; }
    bool IsDisplayManagementSupported() const override { return {}; }
    int32_t GetState() const override { return {}; }
    bool GetMouseMode() const override { return {}; }
    int32_t GetVideoChannelType() const override { return {}; }
    void OnCtrlChanV2RestartStreaming() override {}
    // The report is dropped; the stub's reference to it is released as the call returns.
    void OnChannelStats(std::shared_ptr<const ChannelStatsReport>) override {}
    void OnInputChannelNotification(int32_t) override {}
    void OnAudioOutChannelNotification(int32_t) override {}
    void OnAudioInChannelNotification(int32_t) override {}
    void OnClipboardChannelNotification(int32_t) override {}
    int32_t ClipboardRequest(uint16_t) override { return {}; }
    int32_t ClipboardFlush() override { return {}; }
    int32_t ClipboardUpdate(uint16_t) override { return {}; }
    int32_t ClipboardSendText(const std::string&) override { return {}; }
    int32_t SendFiles(const std::vector<std::string>&) override { return {}; }
    int32_t CancelTransfer(const std::vector<uint64_t>&) override { return {}; }
    void OnFileTransferChannelNotification(int32_t) override {}
    void SetVideoPipeline(const VideoPipeline&) override {}
    void SetNetworkState(VideoNetworkNotifications::State) override {}
    int32_t SetDynamicBitrate() override { return {}; }
    void OnChannelManagerConnected() override {}
    void OnChannelManagerFailedToConnect(const std::string&) override {}
    // The renderer is not stored, so the stub holds no reference to any rendering object.
    void OnRendererAvailable(const std::shared_ptr<VideoRenderer>&, uint8_t) override {}
    int32_t SetResolution(uint8_t, const Settings::ScreenConfiguration&) override { return {}; }
    int32_t ApplyCurrentScreenConfiguration(uint8_t) override { return {}; }
    void SetCurrentResolution(uint8_t, const Settings::ScreenConfiguration&) override {}
    bool IsDisplayManagementDisabled() const override { return {}; }
    void AddNewVideoStream(uint8_t) override {}
    void StopVideoStream(uint8_t) override {}
    int32_t SetHIDStatus(int8_t, int8_t, int8_t) override { return {}; }
    void AskForNewCursor() override {}
    // An empty optional: no screen id is known for any output.
    std::optional<uint64_t> GetOutputScreenId(uint8_t) const override { return {}; }
    Settings::ScreenConfiguration GetOutputScreenConfiguration(uint8_t) const override { return {}; }
    VideoCodecEnum GetUserVideoCodec() const override { return {}; }
    VideoCodecEnum GetVideoCodec() const override { return {}; }
    int32_t GetNetworkState() const override { return {}; }
    bool IsDynamicBitrateEnabled() const override { return {}; }
    AudioCodecEnum GetAudioOutCodec() const override { return {}; }
    StreamingProfile GetStreamingProfile() const override { return {}; }
    void OnVideoChannelNotification(int32_t, uint8_t) override {}
    int32_t RequestIFrame(uint8_t) override { return {}; }
    int32_t SetFramerate(float) override { return {}; }
    int32_t SetVideoCodec(VideoCodecEnum) override { return {}; }
    int32_t SetResolutionAndCodec(uint8_t, const Settings::ScreenConfiguration&, VideoCodecEnum) override { return {}; }
    void OnVideoRenderingStarted(uint8_t) override {}
    bool IsVideoReady() const override { return {}; }
    void OnVideoFormatChanged(uint64_t, uint64_t, VideoCodecEnum) override {}
    void EnableRecordingDevice(bool) override {}
    void SelectRecordingDevice(uint32_t, bool) override {}
    void FollowDefaultRecordingDevice() override {}
    void OnAudioDeviceAdded(uint32_t, const std::string&) override {}
    void OnAudioDeviceRemoved(uint32_t, const std::string&) override {}
    void OnAudioDeviceDefaultChanged(uint32_t, const std::string&) override {}
    void OnAudioDeviceStateUpdated(uint32_t, const std::string&) override {}
    int32_t PlugGamepad(uint8_t, uint32_t) override { return {}; }
    int32_t UnplugGamepad(uint8_t, bool) override { return {}; }
    int32_t SendGamepadButton(uint8_t, uint64_t, uint8_t, bool, bool) override { return {}; }
    int32_t SendGamepadAxis(uint8_t, uint64_t, int32_t, int16_t) override { return {}; }
    int32_t SendGamepadHat(uint8_t, float, float) override { return {}; }
    int32_t OnGamepadChannelNotification(int32_t) override { return {}; }
    int32_t GamepadPlugReply(uint8_t, uint8_t, GamepadStateRecord&) override { return {}; }
    int32_t OnGamepadError(uint8_t, uint8_t, GamepadStateRecord&) override { return {}; }
    int32_t GamepadReply(uint8_t, int32_t, GamepadStateRecord&) override { return {}; }
    int32_t SendGamepadTracking(uint8_t, uint64_t, const std::array<uint32_t, 21>&) override { return {}; }
    int32_t SendGamepadVrIpd(uint8_t, uint64_t, uint32_t) override { return {}; }
    int32_t SendGamepadVrFov(uint8_t, uint64_t, const std::array<uint32_t, 4>&) override { return {}; }
    int32_t OnScanCodeEvent(uint16_t, bool, uint64_t) override { return {}; }
    int32_t OnUnicodeEvent(uint32_t, bool, uint64_t) override { return {}; }
    int32_t OnMouseButtonEvent(uint8_t, uint8_t, int32_t, int32_t, bool, bool, uint64_t) override { return {}; }
    int32_t OnMouseWheelEvent(uint64_t, int32_t, int32_t) override { return {}; }
    float GetFramerate() const override { return {}; }
    // A null pointer: no output has a video pipeline.
    std::shared_ptr<LayoutPainter> GetVideoPipeline(uint8_t) const override { return {}; }
    int32_t OnCtrlChanV2BitrateChanged(uint8_t, uint32_t) override { return {}; }
    int32_t OnCtrlChanV2FramerateChanged(float) override { return {}; }
    // Each Forward overload accepts its event with 0 and ignores it, so no proxy, control channel,
    // cursor, touch or pen event changes the stub's state.
    int32_t Forward(const KestroVmProxyVersionEvent&) override { return {}; }
    int32_t Forward(const KestroVmProxyClientCreatedEvent&) override { return {}; }
    int32_t Forward(const KestroVmProxyClientRemovedEvent&) override { return {}; }
    int32_t Forward(const KestroVmproxyListClientsFullEvent&) override { return {}; }
    int32_t Forward(const KestroVmProxyNotifyEvent&) override { return {}; }
    int32_t Forward(const KestroVmProxyNetworkErrorEvent&) override { return {}; }
    int32_t Forward(const KestroVmProxyVmStatusEvent&) override { return {}; }
    int32_t Forward(const KestroVmProxyUpAndRunningEvent&) override { return {}; }
    int32_t Forward(const KestroVmProxyMetricCmdUnsupportedEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2NotifyEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2VersionEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2AuthEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2EncryptEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2RegisteredEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2UnregisteredEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2RestartSessionEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2DisplayConfigSetEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2InitVRStatusEvent&) override { return {}; }
    int32_t Forward(const KestroCtrlChanV2RequestFileTransferEvent&) override { return {}; }
    int32_t Forward(const KestroCursorNotifyEvent&) override { return {}; }
    int32_t Forward(const KestroTouchEvent&) override { return {}; }
    int32_t Forward(const KestroPenEvent&) override { return {}; }

  private:
    // GetConfig returns a reference into this copy, valid as long as the stub lives.
    ClientConfig config;
    int32_t id;
    std::weak_ptr<WindowManager> windowManager;
    // Set once in the constructor; Stop is its only caller.
    std::function<int32_t(int32_t)> onStop;
};

// A rendering engine whose Init succeeds and whose two getters return nullptr, so no renderer or
// layout renderer is ever offered.
class StubRenderingEngine : public RenderingEnginePort {
  public:
    int32_t Init() override { return 0; }
    void Stop() override {}
    std::shared_ptr<VideoRenderer> GetRenderer() override { return nullptr; }
    std::shared_ptr<LayoutRenderer> GetLayoutRenderer() override { return nullptr; }
};

}  // namespace

// argc is not read: the word the launcher passes is ignored and the viewer always gets the fixed
// command line below.
int main(int argc, char** argv) {
    (void)argc;
    // args[0] keeps this program's own path; the rest is the viewer's command line, which includes
    // a VM id so that start-up does not refuse for a missing one.
    std::vector<std::string> args = {argv[0],       "10.0.0.1",        "9000",         "--max-width",
                                     "1920",        "--max-height",    "1080",         "--max-framerate",
                                     "60",          "--local-streamer", "--vm-uuid",   "vm-stub",
                                     "--disable-sentry"};
    // viewerArgv points into the strings owned by args, so args must stay alive and unchanged
    // until ViewerMain returns.
    std::vector<char*> viewerArgv;
    for (auto& arg : args) {
        viewerArgv.push_back(arg.data());
    }
    // The trailing null a C argv has; the count passed to ViewerMain is args.size() and does not
    // include it.
    viewerArgv.push_back(nullptr);

    // Starts from the default hooks and replaces only the front-end run, so everything ViewerMain
    // does before RunFrontEnd is the real code.
    KestroRenderer::RunHooks hooks = KestroRenderer::DefaultRunHooks();
    hooks.runFrontEnd = [](const std::shared_ptr<QOZ::Options>& options) {
        KestroRenderer::FrontEndHooks frontEnd;
        frontEnd.makers = KestroRenderer::MakeComponentMakers();
        // The platform is made later, inside RunFrontEnd; this shared slot lets the client maker
        // find it, and being weak it does not keep the platform alive.
        auto platformSlot = std::make_shared<std::weak_ptr<LinuxPlatform>>();
        // Each platform created is recorded in the slot before it is returned, so any client made
        // after it finds it.
        frontEnd.createPlatform = [platformSlot] {
            std::shared_ptr<LinuxPlatform> platform = CreatePlatform();
            *platformSlot = platform;
            return platform;
        };
        frontEnd.makers.client = [platformSlot](const ClientConfig& config, std::weak_ptr<DisplayInterface>,
                                                std::shared_ptr<AudioDeviceManagerPort>, std::shared_ptr<BaseEngine>,
                                                int32_t clientId, const std::shared_ptr<LinuxPlatform>&,
                                                const std::shared_ptr<WindowManager>&) -> std::shared_ptr<ClientPort> {
            // When no platform was recorded or it is already gone, no client is made and the maker
            // returns nullptr.
            const auto platform = platformSlot->lock();
            if (!platform) {
                return nullptr;
            }
            // The maker's own platform and window manager arguments are ignored; the window
            // manager comes from the recorded platform.
            return std::make_shared<StubClient>(config, clientId, platform->GetWindowManager());
        };
        // Used for every client id; each call gets a new stub engine.
        frontEnd.makers.renderingEngine = [](int32_t, LinuxPlatform&, const std::shared_ptr<WindowManager>&) {
            return std::make_shared<StubRenderingEngine>();
        };
        // The real front end runs with only the client and rendering engine makers swapped; the
        // other makers stay as MakeComponentMakers returns them.
        return KestroRenderer::RunFrontEnd(options, frontEnd);
    };
    // ViewerMain's exit status becomes this process's, which is what the launcher sees at the end.
    return KestroRenderer::ViewerMain(static_cast<int>(args.size()), viewerArgv.data(), hooks);
}
