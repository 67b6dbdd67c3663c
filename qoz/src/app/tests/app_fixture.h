/*
 * Declares recording fakes for the App's window manager, client, factory, platform, observer and
 * other ports, plus the fixture that builds the App on them. Each fake answers with preset result
 * fields that tests may change, and appends what it was asked to vectors that tests read back. The
 * factory keeps the shared instances it hands out, so a test adjusts a fake before Build or Init
 * and inspects it afterwards. The fixture's options, platform, window manager, capabilities and
 * factory are passed to the App's constructor, and the observer is added right after.
 */
#pragma once

// Fakes of the App's neighbours and a fixture that builds an App on them,
// on a manual loop. Everything runs on the test's thread unless a test says
// otherwise.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "edid/composition_manager.h"
#include "events/manual_event_loop.h"
#include "overlay/overlay.h"

namespace AppTest {

// The front end's window manager: windows and screens in maps, the loop a
// ManualEventLoop, every call the App makes written to `calls`.
class FakeWindowManager : public QOZ::MultiControlInterface {
  public:
    // One window's state, kept per id in windows; tests read and write these fields directly, for
    // example to move the primary to screen 700.
    struct Window {
        WindowFrame frame;
        bool shown = false;
        bool fullscreen = false;
        // Empty when no screen existed at creation.
        std::optional<uint64_t> screen;
    };

    // Tasks and timers go to the manual loop, so nothing runs until a test drains it, as Deliver
    // does.
    bool PostTask(LoopTaskFn task) override { return loop.PostTask(std::move(task)); }
    int64_t SetTimer(TimerCallbackFn callback, int64_t intervalMs, bool repeat) override {
        return loop.SetTimer(std::move(callback), intervalMs, repeat);
    }
    int KillTimer(int64_t timerId) override { return loop.KillTimer(timerId); }

    int32_t GetCurrentScreenConfiguration(uint64_t screenId, Settings::ScreenConfiguration& config) override;
    bool GetScaling(uint64_t screenId, float& scaling) override;
    // The scale factor is fixed at 1 whatever the screen, while GetScaling reads the per-screen
    // value.
    float GetScreenScaleFactor(uint64_t) override { return 1.0f; }
    float GetRefreshRate(uint64_t screenId) override;
    std::vector<uint8_t> GetScreenEDID(uint64_t screenId) override;
    std::vector<uint64_t> GetScreenIds() override;

    int32_t CreateWindowWithFrame(PainterType painter, const WindowFrame& frame) override;
    int32_t CreateWindow(PainterType painter, uint64_t offset, bool fullscreen, float ratio) override;
    void RemoveWindow(int32_t windowId) override;
    std::vector<int32_t> GetWindowIds() override;
    // Returns -1 until the first window is created.
    int32_t GetMainWindowId() override { return mainWindowId; }
    std::optional<uint64_t> GetWindowScreen(int32_t windowId) override;
    int32_t MoveWindowToScreen(int32_t windowId, uint64_t screenId) override;
    // Counts the entries in screens, so erasing from the map immediately shrinks the count the App
    // sees.
    std::size_t GetScreenCount() override { return screens.size(); }
    bool ShowWindow(int32_t windowId) override;
    bool HideWindow(int32_t windowId) override;
    void FocusWindow(int32_t windowId) override { Call("FocusWindow", windowId); }
    // One flag answers for every window id.
    bool IsWindowFocused(int32_t) override { return focused; }
    bool IsWindowFullscreen(int32_t windowId) override;
    void SetWindowFullscreen(int32_t windowId, bool fullscreen) override;
    void SetAspectRatio(int32_t windowId, float) override { Call("SetAspectRatio", windowId); }
    WindowFrame GetWindowFrame(int32_t windowId) override;
    CursorPosition GetWindowUnderCursor() override { return cursor; }
    void SetMouseMode(QOZ::MouseUserState mode) override { appliedMouseModes.push_back(mode); }
    bool IsCursorVisible() override { return cursorShown; }
    void SetCursorVisible(bool visible) override {
        cursorShown = visible;
        cursorVisibilityCalls.push_back(visible);
    }
    // A window id of -1 never matches, even if the cursor position also holds -1.
    bool IsCursorInWindow(int32_t windowId) override { return windowId != -1 && cursor.windowId == windowId; }
    void SetCursorImage(const std::vector<uint8_t>& image, float scaleX, float scaleY,
                        const CursorValues& values) override {
        // Only the byte count of the image is kept, not its contents, together with both scales
        // and the width from values.
        cursorImages.push_back({image.size(), scaleX, scaleY, values.width});
    }
    void WarpCursor(int32_t windowId, int32_t, int32_t) override { Call("WarpCursor", windowId); }
    LockKeys GetLockKeyStates() override { return {}; }
    void FlushKeys() override { Call("FlushKeys", 0); }
    void SetOverlayMouseFocus(bool focus) override { Call("SetOverlayMouseFocus", focus); }
    bool HasLocalClipboardChanged() override { return false; }
    void ClearClipboard() override { Call("ClearClipboard", 0); }
    void OnRemoteClipboardUpdate(uint16_t format) override { Call("OnRemoteClipboardUpdate", format); }
    void ReadClipboard(uint16_t format) override { Call("ReadClipboard", format); }
    void SetClipboardText(const std::string& text) override { clipboardTexts.push_back(text); }

    // Every logged entry is "name value"; calls without a useful value log 0, as "FlushKeys 0"
    // does.
    void Call(const std::string& name, int64_t value) { calls.push_back(name + " " + std::to_string(value)); }
    bool Called(const std::string& entry) const;

    // Owned here and drained by the fixture's Deliver; tasks posted by the App wait until then.
    ManualEventLoop loop;
    std::map<int32_t, Window> windows;
    // The App learns screens only through this map, so a test that unplugs a screen must erase it
    // here before delivering the removal event.
    std::map<uint64_t, Settings::ScreenConfiguration> screens;
    // Read per query by GetScreenEDID; a screen without an entry yields an empty vector.
    std::map<uint64_t, std::vector<uint8_t>> edids;
    std::vector<std::string> calls;
    std::vector<std::string> clipboardTexts;
    // The pointer and the local cursor.
    struct CursorImage {
        std::size_t bytes = 0;
        float scaleX = 0;
        float scaleY = 0;
        uint32_t width = 0;
    };
    CursorPosition cursor;
    bool cursorShown = true;
    std::vector<bool> cursorVisibilityCalls;
    std::vector<CursorImage> cursorImages;
    std::vector<QOZ::MouseUserState> appliedMouseModes;
    // Only ever incremented, so a removed window's id is never handed out again.
    int32_t nextWindowId = 1;
    int32_t mainWindowId = -1;
    // When set, both creation calls log the attempt and return -1.
    bool failWindowCreation = false;
    bool focused = true;
    int edidQueries = 0;
};

// Stands in for the streaming client. Each method either logs a readable entry in calls or another
// vector, or returns a preset result field, so tests can steer the App's error paths and check
// what it forwarded.
class FakeClient : public QOZ::ClientPort, public QOZ::ClientPointerPort {
  public:
    int32_t OnMouseRelativeMoveEvent(int32_t dx, int32_t dy, uint64_t) override {
        motions.push_back("rel " + std::to_string(dx) + "," + std::to_string(dy));
        return 0;
    }
    int32_t OnMouseAbsoluteMoveEvent(uint8_t outputId, int32_t x, int32_t y, uint64_t) override {
        motions.push_back("abs " + std::to_string(outputId) + " " + std::to_string(x) + "," + std::to_string(y));
        return 0;
    }
    // Answers from outputIds, which starts as {0} and grows with each AddNewVideoStream.
    bool OwnsOutput(uint8_t outputId) const override { return outputIds.count(outputId) != 0; }
    int32_t SendVideoVrVsync(const QOZ::VideoVrVsync& record) override {
        vsyncs.push_back(record);
        return 0;
    }
    std::vector<std::string> motions;
    std::vector<QOZ::VideoVrVsync> vsyncs;

    explicit FakeClient(QOZ::ClientConfig config, int32_t id) : config(std::move(config)), id(id) {}

    int32_t Init() override { return initResult; }
    int32_t Start() override {
        ++starts;
        return 0;
    }
    // Records the code rather than any state change, so tests compare the whole stop list, as the
    // unplug test does with APP_ASKED_TO_QUIT.
    int32_t Stop(int32_t code) override {
        stops.push_back(code);
        return 0;
    }
    int32_t Play() override {
        calls.push_back("Play");
        return playResult;
    }
    // Play and Pause both return playResult, so one field makes both fail.
    int32_t Pause() override {
        calls.push_back("Pause");
        return playResult;
    }
    int32_t playResult = 0;
    int32_t GetId() const override { return id; }
    const QOZ::ClientConfig& GetConfig() const override { return config; }
    QOZ::ClientRole GetRole() const override { return config.role; }
    std::set<uint8_t> GetOutputIds() const override { return outputIds; }
    void SetMouseMode(int32_t mode) override { mouseMode = mode; }
    int32_t ShutdownVm() override { return shutdownResult; }
    int32_t GetVmStats(bool start) override {
        vmStats.push_back(start);
        return 0;
    }
    void ReleaseStreamingResources() override { ++releases; }
    std::string DescribeUnregisteredSessions(uint8_t) const override { return unregistered; }
    // The callback is stored, not run, so the App's completion waits until a test calls an element
    // of codecCallbacks.
    void SetCodec(VideoCodecEnum codec, CodecCallback onDone) override {
        codecRequests.push_back(codec);
        codecCallbacks.push_back(std::move(onDone));
    }
    void SetBitrate(uint32_t bitrate, BitrateCallback onDone) override {
        bitrates.push_back(bitrate);
        bitrateCallbacks.push_back(std::move(onDone));
    }
    // Shares bitrateCallbacks with SetBitrate, so completions from both methods interleave in
    // request order.
    void SetGlobalBitrateRatio(float ratio, BitrateCallback onDone) override {
        ratios.push_back(ratio);
        bitrateCallbacks.push_back(std::move(onDone));
    }
    // Reports the configured bitrate, unaffected by later SetBitrate calls.
    uint32_t GetTotalBitrate() const override { return config.bitrate; }
    int32_t RestartStreaming(int32_t mode) override {
        calls.push_back("RestartStreaming " + std::to_string(mode));
        return 0;
    }
    int32_t SetStreamingProfile(QOZ::StreamingProfile) override { return profileResult; }
    int32_t SetAudioOutCodec(AudioCodecEnum) override { return audioCodecResult; }
    void SetUserVideoCodec(VideoCodecEnum codec) override { userCodec = codec; }
    // An output with no stored entry yields a default configuration, not an error.
    Settings::ScreenConfiguration GetCurrentResolution(uint8_t outputId) const override {
        const auto it = current.find(outputId);
        return it == current.end() ? Settings::ScreenConfiguration{} : it->second;
    }
    bool IsMultiscreenSupported() const override { return true; }
    bool IsDisplayManagementSupported() const override { return true; }
    int32_t GetState() const override { return clientState; }
    bool GetMouseMode() const override { return cursorVisible; }
    int32_t GetVideoChannelType() const override { return videoChannelType; }
    void OnCtrlChanV2RestartStreaming() override { calls.push_back("OnCtrlChanV2RestartStreaming"); }
    void OnChannelStats(std::shared_ptr<const QOZ::ChannelStatsReport>) override { calls.push_back("OnChannelStats"); }
    void OnInputChannelNotification(int32_t value) override {
        calls.push_back("OnInputChannelNotification " + std::to_string(value));
    }
    void OnAudioOutChannelNotification(int32_t value) override {
        calls.push_back("OnAudioOutChannelNotification " + std::to_string(value));
    }
    void OnAudioInChannelNotification(int32_t value) override {
        calls.push_back("OnAudioInChannelNotification " + std::to_string(value));
    }
    void OnClipboardChannelNotification(int32_t code) override {
        calls.push_back("OnClipboardChannelNotification " + std::to_string(code));
    }
    int32_t ClipboardRequest(uint16_t format) override {
        calls.push_back("ClipboardRequest " + std::to_string(format));
        return 0;
    }
    int32_t ClipboardFlush() override {
        calls.push_back("ClipboardFlush");
        return 0;
    }
    int32_t ClipboardUpdate(uint16_t format) override {
        calls.push_back("ClipboardUpdate " + std::to_string(format));
        return 0;
    }
    int32_t ClipboardSendText(const std::string& text) override {
        sentTexts.push_back(text);
        return 0;
    }
    int32_t SendFiles(const std::vector<std::string>& paths) override {
        sentFiles.push_back(paths);
        return sendFilesResult;
    }
    int32_t CancelTransfer(const std::vector<uint64_t>& ids) override {
        cancelled.insert(cancelled.end(), ids.begin(), ids.end());
        return cancelResult;
    }
    void OnFileTransferChannelNotification(int32_t code) override {
        calls.push_back("OnFileTransferChannelNotification " + std::to_string(code));
    }
    void SetVideoPipeline(const QOZ::VideoPipeline& pipeline) override { pipelines.push_back(pipeline); }
    void SetNetworkState(VideoNetworkNotifications::State state) override {
        calls.push_back("SetNetworkState " + std::to_string(static_cast<int>(state)));
    }
    int32_t SetDynamicBitrate() override { return dynamicBitrateResult; }
    void OnChannelManagerConnected() override { calls.push_back("OnChannelManagerConnected"); }
    void OnChannelManagerFailedToConnect(const std::string& reason) override {
        calls.push_back("OnChannelManagerFailedToConnect " + reason);
    }
    void OnRendererAvailable(const std::shared_ptr<VideoRenderer>&, uint8_t outputId) override {
        calls.push_back("OnRendererAvailable " + std::to_string(outputId));
    }
    // The request is logged with the full configuration text, and the preset result is returned
    // even for outputs the client does not own.
    int32_t SetResolution(uint8_t outputId, const Settings::ScreenConfiguration& config) override {
        calls.push_back("SetResolution " + std::to_string(outputId) + " " + config.toString());
        return setResolutionResult;
    }
    int32_t ApplyCurrentScreenConfiguration(uint8_t outputId) override {
        calls.push_back("ApplyCurrentScreenConfiguration " + std::to_string(outputId));
        return applyResult;
    }
    // This map is filled only by the App; tests clear it to check that an ignored event leaves it
    // empty.
    void SetCurrentResolution(uint8_t outputId, const Settings::ScreenConfiguration& config) override {
        current[outputId] = config;
    }
    bool IsDisplayManagementDisabled() const override { return false; }
    // Registering the output both marks it as owned and logs the call, so later OwnsOutput checks
    // on that id pass.
    void AddNewVideoStream(uint8_t outputId) override {
        outputIds.insert(outputId);
        calls.push_back("AddNewVideoStream " + std::to_string(outputId));
    }
    void StopVideoStream(uint8_t outputId) override { calls.push_back("StopVideoStream " + std::to_string(outputId)); }
    void AskForNewCursor() override { calls.push_back("AskForNewCursor"); }
    // Answers the same outputScreen for every output id, and it is empty until a test sets it.
    std::optional<uint64_t> GetOutputScreenId(uint8_t) const override { return outputScreen; }
    Settings::ScreenConfiguration GetOutputScreenConfiguration(uint8_t) const override { return {}; }
    int32_t OnScanCodeEvent(uint16_t scanCode, bool pressed, uint64_t) override {
        calls.push_back("ScanCode " + std::to_string(scanCode) + (pressed ? " down" : " up"));
        return 0;
    }
    int32_t OnUnicodeEvent(uint32_t character, bool pressed, uint64_t) override {
        calls.push_back("Unicode " + std::to_string(character) + (pressed ? " down" : " up"));
        return 0;
    }
    int32_t OnMouseButtonEvent(uint8_t outputId, uint8_t button, int32_t x, int32_t y, bool pressed, bool positioned,
                               uint64_t) override {
        calls.push_back("Button " + std::to_string(outputId) + " " + std::to_string(button) + " " +
                        std::to_string(x) + "," + std::to_string(y) + (pressed ? " down" : " up") +
                        (positioned ? " at" : ""));
        return 0;
    }
    int32_t OnMouseWheelEvent(uint64_t, int32_t horizontal, int32_t vertical) override {
        wheels.push_back({horizontal, vertical});
        return 0;
    }
    float GetFramerate() const override { return framerate; }
    void EnableRecordingDevice(bool enable) override { calls.push_back(std::string("EnableRecording ") + (enable ? "on" : "off")); }
    void SelectRecordingDevice(uint32_t selector, bool byKind) override {
        calls.push_back("SelectRecording " + std::to_string(selector) + (byKind ? " kind" : ""));
    }
    void FollowDefaultRecordingDevice() override { calls.push_back("FollowDefault"); }
    int32_t PlugGamepad(uint8_t id, uint32_t type) override {
        calls.push_back("PlugGamepad " + std::to_string(id) + " " + std::to_string(type));
        return 0;
    }
    int32_t UnplugGamepad(uint8_t id, bool replug) override {
        calls.push_back("UnplugGamepad " + std::to_string(id) + (replug ? " replug" : ""));
        return 0;
    }
    int32_t SendGamepadButton(uint8_t pad, uint64_t, uint8_t button, bool, bool) override {
        calls.push_back("GamepadButton " + std::to_string(pad) + " " + std::to_string(button));
        return 0;
    }
    int32_t SendGamepadAxis(uint8_t pad, uint64_t, int32_t axis, int16_t) override {
        calls.push_back("GamepadAxis " + std::to_string(pad) + " " + std::to_string(axis));
        return 0;
    }
    int32_t SendGamepadHat(uint8_t pad, float, float) override {
        calls.push_back("GamepadHat " + std::to_string(pad));
        return 0;
    }
    int32_t SendGamepadTracking(uint8_t pad, uint64_t, const std::array<uint32_t, 21>&) override {
        calls.push_back("GamepadTracking " + std::to_string(pad));
        return 0;
    }
    int32_t SendGamepadVrIpd(uint8_t pad, uint64_t, uint32_t) override {
        calls.push_back("GamepadVrIpd " + std::to_string(pad));
        return 0;
    }
    int32_t SendGamepadVrFov(uint8_t pad, uint64_t, const std::array<uint32_t, 4>&) override {
        calls.push_back("GamepadVrFov " + std::to_string(pad));
        return 0;
    }
    // Fills the state as plugged and remembers which local pad the remote id belongs to, which
    // GamepadReply and OnGamepadError later read.
    int32_t GamepadPlugReply(uint8_t local, uint8_t remote, QOZ::GamepadStateRecord& state) override {
        calls.push_back("GamepadPlugReply " + std::to_string(local) + " " + std::to_string(remote));
        state.localId = local;
        state.remoteId = remote;
        state.state = QOZ::GamepadStateRecord::kPlugged;
        remoteToLocal[remote] = local;
        return 0;
    }
    int32_t OnGamepadError(uint8_t local, uint8_t remote, QOZ::GamepadStateRecord& state) override {
        calls.push_back("OnGamepadError " + std::to_string(local) + " " + std::to_string(remote));
        // A local id of 255 makes the fake look up the local id from the remote one; std::map's
        // operator[] gives 0 for an unknown remote and adds that entry.
        state.localId = local != 255 ? local : remoteToLocal[remote];
        state.remoteId = remote;
        state.state = QOZ::GamepadStateRecord::kUndefined;
        return 0;
    }
    int32_t GamepadReply(uint8_t remote, int32_t kind, QOZ::GamepadStateRecord& state) override {
        calls.push_back("GamepadReply " + std::to_string(remote) + " " + std::to_string(kind));
        // As with OnGamepadError, an unknown remote maps to local 0 through operator[].
        state.localId = remoteToLocal[remote];
        state.remoteId = remote;
        state.state = replyState;
        // Only kind 4 succeeds; every other kind returns NOT_IMPLEMENTED with the state still
        // filled in.
        return kind == 4 ? 0 : NOT_IMPLEMENTED;
    }
    std::map<uint8_t, uint8_t> remoteToLocal;
    int32_t replyState = QOZ::GamepadStateRecord::kUndefined;
    int32_t OnGamepadChannelNotification(int32_t code) override {
        calls.push_back("GamepadChannel " + std::to_string(code));
        return 0;
    }
    void OnVideoChannelNotification(int32_t n, uint8_t o) override {
        calls.push_back("VideoNotify " + std::to_string(n) + " " + std::to_string(o));
    }
    int32_t RequestIFrame(uint8_t o) override {
        calls.push_back("RequestIFrame " + std::to_string(o));
        return 0;
    }
    int32_t SetFramerate(float rate) override {
        calls.push_back("SetFramerate " + std::to_string(static_cast<int>(rate)));
        return 0;
    }
    int32_t SetVideoCodec(VideoCodecEnum codec) override {
        calls.push_back("SetVideoCodec " + std::to_string(static_cast<int>(codec)));
        return setVideoCodecResult;
    }
    int32_t SetResolutionAndCodec(uint8_t o, const Settings::ScreenConfiguration& config, VideoCodecEnum c) override {
        // Only the width, output and codec number go into the entry, so tests can match on them
        // alone.
        calls.push_back("SetResolutionAndCodec " + std::to_string(o) + " " + std::to_string(config.width) + " " +
                        std::to_string(static_cast<int>(c)));
        return 0;
    }
    void OnVideoRenderingStarted(uint8_t o) override { calls.push_back("RenderingStarted " + std::to_string(o)); }
    bool IsVideoReady() const override { return videoReady; }
    VideoCodecEnum GetUserVideoCodec() const override { return userCodec; }
    VideoCodecEnum GetVideoCodec() const override { return VideoCodecEnum::H264; }
    int32_t GetNetworkState() const override { return 1; }
    bool IsDynamicBitrateEnabled() const override { return true; }
    AudioCodecEnum GetAudioOutCodec() const override { return AudioCodecEnum::Opus; }
    QOZ::StreamingProfile GetStreamingProfile() const override { return QOZ::StreamingProfile::Speed; }
    void OnVideoFormatChanged(uint64_t, uint64_t, VideoCodecEnum) override { calls.push_back("FormatChanged"); }
    void OnAudioDeviceAdded(uint32_t id, const std::string&) override { calls.push_back("Added " + std::to_string(id)); }
    void OnAudioDeviceRemoved(uint32_t id, const std::string&) override { calls.push_back("Removed " + std::to_string(id)); }
    void OnAudioDeviceDefaultChanged(uint32_t id, const std::string&) override {
        calls.push_back("Default " + std::to_string(id));
    }
    void OnAudioDeviceStateUpdated(uint32_t id, const std::string&) override {
        calls.push_back("State " + std::to_string(id));
    }
    // Every output gets the same painter, and its SupportsTransform always answers false.
    std::shared_ptr<QOZ::LayoutPainter> GetVideoPipeline(uint8_t) const override { return painter; }
    class FramePainter : public QOZ::LayoutPainter {
      public:
        bool SupportsTransform() const override { return false; }
    };
    std::shared_ptr<QOZ::LayoutPainter> painter = std::make_shared<FramePainter>();
    int32_t OnCtrlChanV2BitrateChanged(uint8_t, uint32_t bitrate) override {
        calls.push_back("BitrateChanged " + std::to_string(bitrate));
        return 0;
    }
    int32_t OnCtrlChanV2FramerateChanged(float) override {
        calls.push_back("FramerateChanged");
        return 0;
    }
    // Each Forward overload logs its event type's name in forwarded and returns the shared
    // forwardResult, so one field sets the outcome for every forwarded event type.
    int32_t Forward(const KestroVmProxyVersionEvent&) override {
        forwarded.push_back("KestroVmProxyVersionEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmProxyClientCreatedEvent&) override {
        forwarded.push_back("KestroVmProxyClientCreatedEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmProxyClientRemovedEvent&) override {
        forwarded.push_back("KestroVmProxyClientRemovedEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmproxyListClientsFullEvent&) override {
        forwarded.push_back("KestroVmproxyListClientsFullEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmProxyNotifyEvent&) override {
        forwarded.push_back("KestroVmProxyNotifyEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmProxyNetworkErrorEvent&) override {
        forwarded.push_back("KestroVmProxyNetworkErrorEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmProxyVmStatusEvent&) override {
        forwarded.push_back("KestroVmProxyVmStatusEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmProxyUpAndRunningEvent&) override {
        forwarded.push_back("KestroVmProxyUpAndRunningEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroVmProxyMetricCmdUnsupportedEvent&) override {
        forwarded.push_back("KestroVmProxyMetricCmdUnsupportedEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2NotifyEvent&) override {
        forwarded.push_back("KestroCtrlChanV2NotifyEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2VersionEvent&) override {
        forwarded.push_back("KestroCtrlChanV2VersionEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2AuthEvent&) override {
        forwarded.push_back("KestroCtrlChanV2AuthEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2EncryptEvent&) override {
        forwarded.push_back("KestroCtrlChanV2EncryptEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2RegisteredEvent&) override {
        forwarded.push_back("KestroCtrlChanV2RegisteredEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2UnregisteredEvent&) override {
        forwarded.push_back("KestroCtrlChanV2UnregisteredEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2RestartSessionEvent&) override {
        forwarded.push_back("KestroCtrlChanV2RestartSessionEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2DisplayConfigSetEvent&) override {
        forwarded.push_back("KestroCtrlChanV2DisplayConfigSetEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2InitVRStatusEvent&) override {
        forwarded.push_back("KestroCtrlChanV2InitVRStatusEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCtrlChanV2RequestFileTransferEvent&) override {
        forwarded.push_back("KestroCtrlChanV2RequestFileTransferEvent");
        return forwardResult;
    }
    int32_t Forward(const KestroCursorNotifyEvent&) override {
        forwarded.push_back("KestroCursorNotifyEvent");
        return forwardResult;
    }
    // Unlike the other overloads, this one keeps a copy of the last touch event for field checks.
    int32_t Forward(const KestroTouchEvent& event) override {
        forwarded.push_back("KestroTouchEvent");
        lastTouch = event;
        return forwardResult;
    }
    KestroTouchEvent lastTouch;
    int32_t Forward(const KestroPenEvent&) override {
        forwarded.push_back("KestroPenEvent");
        return forwardResult;
    }
    int32_t SetHIDStatus(int8_t, int8_t, int8_t) override {
        calls.push_back("SetHIDStatus");
        return 0;
    }

    QOZ::ClientConfig config;
    int32_t id;
    int32_t initResult = 0;
    int32_t shutdownResult = 0;
    int32_t profileResult = 0;
    int32_t audioCodecResult = 0;
    // Returned unchanged by GetState.
    int32_t clientState = 9;
    bool cursorVisible = true;
    int32_t videoChannelType = 1;
    std::vector<std::string> calls;
    std::vector<std::string> sentTexts;
    std::vector<std::vector<std::string>> sentFiles;
    std::vector<uint64_t> cancelled;
    int32_t sendFilesResult = 0;
    int32_t dynamicBitrateResult = 0;
    int32_t setResolutionResult = 0;
    int32_t applyResult = 0;
    std::optional<uint64_t> outputScreen;
    std::vector<std::pair<int32_t, int32_t>> wheels;
    std::vector<std::string> forwarded;
    int32_t forwardResult = 0;
    float framerate = 60.0f;
    int32_t setVideoCodecResult = 0;
    bool videoReady = true;
    std::map<uint8_t, Settings::ScreenConfiguration> current;
    std::vector<QOZ::VideoPipeline> pipelines;
    int32_t cancelResult = 0;
    int starts = 0;
    int releases = 0;
    int32_t mouseMode = -1;
    std::vector<int32_t> stops;
    std::vector<bool> vmStats;
    // Output 0 is owned from the start, matching the primary window's output.
    std::set<uint8_t> outputIds{0};
    std::string unregistered;
    std::vector<VideoCodecEnum> codecRequests;
    std::vector<CodecCallback> codecCallbacks;
    std::vector<uint32_t> bitrates;
    std::vector<float> ratios;
    std::vector<BitrateCallback> bitrateCallbacks;
    VideoCodecEnum userCodec = VideoCodecEnum::Undefined;
};

// Start returns the preset result and Stop only counts calls, so tests can check both failed
// starts and shutdown.
class FakeStatsCollector : public QOZ::StatsCollectorPort {
  public:
    int32_t Start() override { return startResult; }
    void Stop() override { ++stops; }
    int32_t startResult = 0;
    int stops = 0;
};

class FakeTraceroute : public QOZ::TracerouteUpdaterPort {
  public:
    // Always returns timer id 77, so tests can expect 77 in killed once the App stops the periodic
    // update.
    int64_t PeriodicTracerouteUpdate(int64_t periodSeconds, const std::string& host) override {
        periods.push_back(periodSeconds);
        hosts.push_back(host);
        return 77;
    }
    void KillPeriodicTracerouteUpdate(int64_t timerId) override { killed.push_back(timerId); }
    void Stop() override { ++stops; }
    std::vector<int64_t> periods;
    std::vector<std::string> hosts;
    std::vector<int64_t> killed;
    int stops = 0;
};

// Its init result comes from the factory's rendererInitResult when the engine is created. It has
// no video renderer, and its layout renderer accepts every painter call without effect.
class FakeRenderingEngine : public QOZ::RenderingEnginePort {
  public:
    int32_t Init() override { return initResult; }
    void Stop() override { ++stops; }
    std::shared_ptr<VideoRenderer> GetRenderer() override { return nullptr; }
    std::shared_ptr<QOZ::LayoutRenderer> GetLayoutRenderer() override { return layout; }
    class NullLayout : public QOZ::LayoutRenderer {
      public:
        void AddPainter(const std::shared_ptr<QOZ::LayoutPainter>&) override {}
        void RemovePainter(const std::shared_ptr<QOZ::LayoutPainter>&) override {}
        void SortPainters() override {}
        void SetPainterTransform(const std::shared_ptr<QOZ::LayoutPainter>&, const std::array<float, 16>&) override {}
        void SetPainterFrame(const std::shared_ptr<QOZ::LayoutPainter>&, uint64_t, uint64_t, uint64_t, uint64_t,
                             float) override {}
    };
    std::shared_ptr<QOZ::LayoutRenderer> layout = std::make_shared<NullLayout>();
    int32_t initResult = 0;
    int stops = 0;
};

// Two pipelines: a hardware one (decoder AvFoundation) that takes H.264 and
// H.265 in 4:2:0 only, and a software one (FFmpeg, mode Software) that takes
// everything.
class FakePipelineCatalog : public QOZ::PipelineCatalogPort {
  public:
    std::vector<QOZ::PipelineComponents> GetAvailablePipelines() override { return pipelines; }
    std::map<DecoderType, ComponentTest> GetDecoderTests() override { return decoderTests; }
    std::map<PainterType, ComponentTest> GetPainterTests() override { return painterTests; }

    // Listed hardware first, then software.
    std::vector<QOZ::PipelineComponents> pipelines = {
        {RendererType::AvFoundation, DecoderType::AvFoundation, PainterType::AvFoundation},
        {RendererType::OpenGL, DecoderType::FFmpeg, PainterType::OpenGL},
    };
    std::map<DecoderType, ComponentTest> decoderTests = {
        {DecoderType::AvFoundation,
         [](VideoCodecEnum codec, VideoChroma chroma, DecodingMode mode) {
             // Tracing the rule: H.265 in 4:2:0 with a hardware mode gives 0; the same stream in
             // VC444 or in Software mode gives -1. Default is accepted like H.264.
             const bool ok = (codec == VideoCodecEnum::H264 || codec == VideoCodecEnum::H265 ||
                              codec == VideoCodecEnum::Default) &&
                             chroma != VideoChroma::VC444 && mode != DecodingMode::Software;
             return ok ? 0 : -1;
         }},
        {DecoderType::FFmpeg, [](VideoCodecEnum, VideoChroma, DecodingMode) { return 0; }},
    };
    // Left empty, so the App finds no painter test for any painter type.
    std::map<PainterType, ComponentTest> painterTests;
};

class FakeOverlay : public QOZ::Overlay {
  public:
    int32_t Init(const std::string& path) override {
        resources = path;
        return initResult;
    }
    int32_t Start(int32_t) override {
        // Any result of 0 or above counts as started; a negative result leaves the overlay
        // stopped.
        started = startResult >= 0;
        return startResult;
    }
    // Stop resets started, so IsStarted reads false afterwards until the next successful Start.
    void Stop() override {
        ++stops;
        started = false;
    }
    void Destroy() override { ++destroys; }
    bool IsStarted() const override { return started; }
    int32_t InitRendering(const std::shared_ptr<VideoRenderer>&) override { return 0; }
    void OnWindowSizeChanged(uint64_t, uint64_t) override {}
    void OnScreenChanged(uint64_t) override {}
    void OnRefreshRateChanged(float) override {}
    std::string resources;
    int32_t initResult = 0;
    int32_t startResult = 0;
    bool started = false;
    int stops = 0;
    int destroys = 0;
};

class FakeCrashHandler : public QOZ::CrashHandlerInterface {
  public:
    void Init(const std::shared_ptr<QOZ::Options>&, const std::vector<QOZ::AntivirusInfo>&) override { ++inits; }
    void Cleanup() override { ++cleanups; }
    void SetCtrlChanVersion(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void CaptureEvent(const std::string& message, const nlohmann::json&, const nlohmann::json&,
                      const std::string& level) override {
        // Only the message and level are kept, joined as "message:level"; both JSON arguments are
        // dropped.
        events.push_back(message + ":" + level);
    }
    void AddGPUInformation(const nlohmann::json&) override {}
    int inits = 0;
    int cleanups = 0;
    std::vector<std::string> events;
};

class FakeShortcuts : public QOZ::ShortcutManagerPort {
  public:
    int32_t Add(const std::shared_ptr<QOZ::GamepadShortcut>&) override { return 0; }
    int32_t Add(const std::shared_ptr<QOZ::KeyboardShortcut>&) override { return 0; }
    bool Remove(uint64_t) override { return false; }
    void Clear() override {}
    int64_t Process(const KestroKeyboardEvent& event) override {
        // Any key with triggerScanCode fires shortcut 7; any other key reports that no shortcut
        // triggered. The gamepad path fires 9 for triggerButton in the same way.
        return event.scanCode == triggerScanCode ? 7 : SHORTCUTMANAGER_NO_SHORTCUT_TRIGGERED;
    }
    void ResetProcessed() override {}
    int64_t ProcessGamepad(const KestroGamepadButtonEvent& event, uint8_t) override {
        return event.button == triggerButton ? 9 : SHORTCUTMANAGER_NO_SHORTCUT_TRIGGERED;
    }
    uint16_t triggerScanCode = 0x1E;
    uint8_t triggerButton = 15;
};

// Pads by key; ids 1 to 4 as the real proxy hands them out.
class FakeJoysticks : public QOZ::JoystickProxyPort {
  public:
    int32_t OnGamepadPlugged(uint16_t key, QOZ::GamepadData& description) override {
        // Plugging a key that is already present returns -1897 and changes nothing.
        if (ids.count(key)) {
            return -1897;
        }
        // Hands out the smallest free id: with keys 10 and 20 holding 1 and 2, removing 10 and
        // plugging 30 gives 30 the id 1 again. When all four ids are taken, the call returns
        // -1898.
        for (uint8_t id = 1; id <= 4; ++id) {
            bool taken = false;
            for (const auto& [k, v] : ids) {
                taken |= v == id;
            }
            if (!taken) {
                ids[key] = id;
                description.localIndex = id;
                description.name = "pad" + std::to_string(key);
                description.controllerType = 2;
                return 0;
            }
        }
        return -1898;
    }
    // Removing a key frees its id for the next plug; an unknown key gives OBJECT_NOT_FOUND and
    // leaves localId untouched.
    int32_t RemoveGamepad(uint16_t key, uint8_t& localId) override {
        const auto it = ids.find(key);
        if (it == ids.end()) {
            return OBJECT_NOT_FOUND;
        }
        localId = it->second;
        ids.erase(it);
        return 0;
    }
    int32_t GetGamepadId(uint16_t key, uint8_t& localId) override {
        const auto it = ids.find(key);
        if (it == ids.end()) {
            return OBJECT_NOT_FOUND;
        }
        localId = it->second;
        return 0;
    }
    void SetVibration(uint8_t id, uint8_t, uint8_t) override { vibrations.push_back(id); }
    void SetHaptic(uint8_t, int64_t, const std::array<int64_t, 3>&) override {}
    std::map<uint16_t, uint8_t> ids;
    std::vector<uint8_t> vibrations;
};

class FakeGamepadToMouse : public QOZ::GamepadToMousePort {
  public:
    bool IsEnabled() const override { return enabled; }
    // Flips the flag and returns the new value; the button, axis and hat handlers then answer with
    // that same flag.
    bool Toggle() override { return enabled = !enabled; }
    bool OnButton(const KestroGamepadButtonEvent&) override { return enabled; }
    bool OnAxis(const KestroGamepadAxisEvent&) override { return enabled; }
    bool OnHat(const KestroGamepadHatEvent&) override { return enabled; }
    bool enabled = false;
};

// Makes the fakes above and keeps them for the test to inspect.
class FakeFactory : public QOZ::AppComponentFactory {
  public:
    // Creates a new FakeClient on each call and keeps only the latest.
    std::shared_ptr<QOZ::ClientPort> CreateClient(const QOZ::ClientConfig& config,
                                                  std::weak_ptr<QOZ::DisplayInterface> display,
                                                  std::shared_ptr<QOZ::AudioDeviceManagerPort>,
                                                  std::shared_ptr<BaseEngine>, int32_t clientId) override;
    std::shared_ptr<QOZ::StatsCollectorPort> CreateStatsCollector() override { return stats; }
    std::shared_ptr<QOZ::TracerouteUpdaterPort> CreateTracerouteUpdater() override { return traceroute; }
    std::shared_ptr<QOZ::JoystickProxyPort> CreateJoystickProxy() override { return joysticks; }
    std::shared_ptr<QOZ::GamepadToMousePort> CreateGamepadToMouse() override { return gamepadToMouse; }
    std::shared_ptr<FakeJoysticks> joysticks = std::make_shared<FakeJoysticks>();
    std::shared_ptr<FakeGamepadToMouse> gamepadToMouse = std::make_shared<FakeGamepadToMouse>();
    std::shared_ptr<QOZ::ShortcutManagerPort> CreateShortcutManager() override { return shortcuts; }
    std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
    QOZ::PipelineCatalogPort& PipelineCatalog() override { return catalog; }
    // Both this and CreateEngine return null, so the App runs here with no audio device manager
    // and no engine.
    std::shared_ptr<QOZ::AudioDeviceManagerPort> CreateAudioDeviceManager() override { return nullptr; }
    std::shared_ptr<QOZ::RenderingEnginePort> CreateRenderingEngine(int32_t windowId) override;
    std::shared_ptr<QOZ::Overlay> CreateOverlay() override { return overlay; }
    std::shared_ptr<BaseEngine> CreateEngine() override { return nullptr; }
    QOZ::CrashHandlerInterface& CrashHandler() override { return crash; }
    QOZ::AppMetricSender MetricSender() override;

    std::shared_ptr<FakeClient> client;
    int32_t clientInitResult = 0;
    // Held weakly, as the App passed it; a test must lock it while the App is alive.
    std::weak_ptr<QOZ::DisplayInterface> display;
    std::shared_ptr<FakeStatsCollector> stats = std::make_shared<FakeStatsCollector>();
    std::shared_ptr<FakeTraceroute> traceroute = std::make_shared<FakeTraceroute>();
    // Filled by CreateRenderingEngine, one engine per window id, so tests can reach a given
    // window's renderer.
    std::map<int32_t, std::shared_ptr<FakeRenderingEngine>> renderers;
    int32_t rendererInitResult = 0;
    std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
    // Returned by reference, so it lives as long as the factory.
    FakeCrashHandler crash;
    FakePipelineCatalog catalog;
    // Shared with every sender MetricSender returns, so the display test can read the size before
    // and after a request.
    std::shared_ptr<std::vector<nlohmann::json>> metrics = std::make_shared<std::vector<nlohmann::json>>();
};

class FakePlatform : public QOZ::PlatformInterface {
  public:
    bool GetWriteLocation(std::string& path) override {
        path = writeLocation;
        // An empty writeLocation reports failure while still copying the empty path out.
        return !writeLocation.empty();
    }
    bool GetRessourcesPath(std::string& path) override {
        path = resources;
        // Success follows hasResources alone, independently of the path's value.
        return hasResources;
    }
    bool OpenUrl(const std::string& url) override {
        opened.push_back(url);
        return openResult;
    }
    std::string writeLocation = "/tmp";
    std::string resources = "/res";
    bool hasResources = true;
    bool openResult = true;
    std::vector<std::string> opened;
};

// Records the notifications the tests look at.
class RecordingObserver : public QOZ::Observer {
  public:
    void OnAppStopped(int32_t exitCode, QOZ::QuitReason reason) override {
        // Each stop is kept with its exit code and reason in the order reported.
        stopped.push_back({exitCode, reason});
    }
    void OnChannelError(const std::string& channel, const std::string& error, int64_t code,
                        QOZ::QuitReason reason) override {
        // The entry joins channel, error, code and the reason's integer value with spaces, ready
        // for a single string match.
        channelErrors.push_back(channel + " " + error + " " + std::to_string(code) + " " +
                                std::to_string(static_cast<int>(reason)));
    }
    void OnUserBitrateApplied(uint32_t bitrate, int32_t error) override {
        bitrateApplied.push_back({bitrate, error});
    }
    void OnEndOfSession(int32_t minutes, QOZ::SessionNotificationType) override { endOfSession.push_back(minutes); }
    void OnStateFetched(const QOZ::GlobalState& state) override { states.push_back(state); }
    std::vector<QOZ::GlobalState> states;
    void OnRequestShutdown() override { ++shutdownRequests; }
    void OnRendererStateChanged(QOZ::RendererState state) override { rendererStates.push_back(state); }
    void OnUserCodecApplied(VideoCodecEnum codec, int32_t error) override {
        codecApplied.push_back({codec, error});
    }
    void OnVideoFallbackSoftware() override { ++softwareFallbacks; }
    void OnNetworkState(VideoNetworkNotifications::State state) override { networkStates.push_back(state); }
    void OnPingUpdated(double box, double vm, uint32_t) override { pings.push_back({box, vm}); }
    std::vector<std::pair<VideoCodecEnum, int32_t>> codecApplied;
    int softwareFallbacks = 0;
    std::vector<VideoNetworkNotifications::State> networkStates;
    std::vector<std::pair<double, double>> pings;
    std::vector<std::pair<int32_t, QOZ::QuitReason>> stopped;
    std::vector<std::string> channelErrors;
    std::vector<std::pair<uint32_t, int32_t>> bitrateApplied;
    std::vector<int32_t> endOfSession;
    std::vector<QOZ::RendererState> rendererStates;
    int shutdownRequests = 0;
};

// Builds an App on the fakes with a settings file of its own.
class AppFixture : public ::testing::Test {
  protected:
    AppFixture();
    ~AppFixture() override;

    // Builds the App (after the test adjusted the options and fakes) and
    // registers its handler and the recording observer.
    void Build();
    // Build, then Init; the result of Init.
    int32_t BuildAndInit();
    // Posts an event and runs the loop.
    void Deliver(const KestroEvent& event);
    // The constraint keeps a KestroEvent from being wrapped a second time. Without it, a non-const
    // KestroEvent lvalue would match this template better than the const reference overload, and
    // MakeKestroEvent would wrap the event again.
    template <typename T>
        requires(!std::is_same_v<std::decay_t<T>, KestroEvent>)
    void Deliver(T&& event) {
        Deliver(MakeKestroEvent(std::forward<T>(event)));
    }

    // Tests change the options, platform, window manager, capabilities and factory before Build;
    // the App receives these very objects, so later changes to the fakes are also visible to it.
    std::shared_ptr<QOZ::Options> options = std::make_shared<QOZ::Options>();
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeWindowManager> windows = std::make_shared<FakeWindowManager>();
    std::shared_ptr<QOZ::RendererCapabilities> caps = std::make_shared<QOZ::RendererCapabilities>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    // Empty until Build; the destructor checks it before waiting for diagnosis.
    std::shared_ptr<QOZ::App> app;
    // Set per instance by the constructor and deleted again by the destructor.
    std::string settingsPath;
};

}  // namespace AppTest
