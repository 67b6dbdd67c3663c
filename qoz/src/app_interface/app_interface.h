// The command side of the engine: what the front end, the overlay's page and
// the benchmark call on the application. Any thread may call every
// operation. Nearly all of them check that the application runs, pack their
// arguments into one engine event and post it; the work happens later on the
// main thread, and its result comes back through the completion (when one is
// given: null means no answer is wanted) and through the observers.
//
// Completion ownership: an operation owns the completion it receives; it
// answers it exactly once, either with the refusal's code when it refuses or
// through the event that carries it (whose handler answers, or whose drop
// answers -1929).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_interface/notification_values.h"
#include "events/input_events.h"
#include "settings/setting_records.h"
#include "values/cmd_completion.h"
#include "values/quit_reason.h"

namespace QOZ {

class Observer;
class GamepadShortcut;
class KeyboardShortcut;

using CmdCallback = std::unique_ptr<CmdCompletionCb>;
using MouseMotion = std::variant<MouseAbsoluteMotion, MouseRelativeMotion>;

class AppInterface {
  public:
    virtual ~AppInterface() = default;

    virtual int ToggleFullscreen(CmdCallback callback) = 0;
    virtual int ToggleMouseModeRequest(bool flag, CmdCallback callback) = 0;
    virtual int ToggleOverlay(CmdCallback callback) = 0;
    virtual int ToggleStatsOverlay(CmdCallback callback) = 0;
    virtual int SetMouseControl(MouseControl control, CmdCallback callback) = 0;
    virtual int SetMouseMode(MouseUserState mode, CmdCallback callback) = 0;
    virtual int Restart(CmdCallback callback) = 0;
    virtual int SetStreamingProfile(int profile, CmdCallback callback) = 0;
    virtual int SetAudioOutCodec(int codec, CmdCallback callback) = 0;
    virtual int SetBitrate(uint32_t bitrate, CmdCallback callback) = 0;
    virtual int SetCodec(int codec, CmdCallback callback) = 0;
    virtual int SetBitrateRatio(float ratio, CmdCallback callback) = 0;
    virtual int SetVideoChroma(int chroma, CmdCallback callback) = 0;
    virtual int SetAutomaticFramerate(bool enabled, CmdCallback callback) = 0;
    virtual void AddObserver(const std::shared_ptr<Observer>& observer) = 0;
    virtual int GrabKeyboard(bool grab, CmdCallback callback) = 0;
    virtual int GrabMouse(bool grab, CmdCallback callback) = 0;
    virtual MouseUserState GetMouseMode() = 0;
    virtual MouseControl GetMouseControl() = 0;
    virtual int EnableRecording(bool enabled, CmdCallback callback) = 0;
    virtual int ListRecordingDevices(CmdCallback callback) = 0;
    virtual int SelectRecordingDevice(uint32_t deviceId, CmdCallback callback) = 0;
    virtual int FollowDefaultRecording(CmdCallback callback) = 0;
    virtual int SelectRecordingDeviceByKind(uint8_t kind, CmdCallback callback) = 0;
    virtual int ResetDisplay(CmdCallback callback) = 0;
    virtual int SetResolution(int windowId, uint16_t width, uint16_t height, float refreshRate, float scaling,
                              CmdCallback callback) = 0;
    virtual int ApplyCurrentScreen(int windowId, CmdCallback callback) = 0;
    virtual int SetFitToScreenMode(bool fit, CmdCallback callback) = 0;
    virtual int OpenWindow(const uint64_t& screenId, CmdCallback callback) = 0;
    virtual int CloseWindow(int windowId, CmdCallback callback) = 0;
    virtual int SetAutomaticMultiscreen(bool enabled, CmdCallback callback) = 0;
    virtual int SendWindowEvent14(int windowId) = 0;
    virtual int SendWindowEvent15(int windowId) = 0;
    virtual int SendWindowEvent(int windowId, uint64_t a, uint64_t b) = 0;
    virtual int AddScreen(const uint64_t& screenId) = 0;
    virtual int RemoveScreen(const uint64_t& screenId) = 0;
    virtual int GetVmStats(int value, CmdCallback callback) = 0;
    virtual int SendMouseMotion(int windowId, MouseMotion motion) = 0;
    virtual int SendMouseButton(int windowId, int positionKind, uint8_t button, int x, int y, bool pressed) = 0;
    virtual int SendMouseWheel(int windowId, int horizontal, int vertical) = 0;
    virtual int SendKeyboardEvent(uint16_t scanCode, bool pressed) = 0;
    virtual int SendKeyboardScancode(uint8_t virtualKey, bool pressed) = 0;
    virtual int SendKeyboardEventRaw(uint32_t character, bool pressed) = 0;
    virtual int GetGamepadList(CmdCallback callback) = 0;
    virtual int SetGamepadCompatibilityMode(bool enabled, CmdCallback callback) = 0;
    virtual int ToggleGamepadToMouse(int requester, CmdCallback callback) = 0;
    virtual int ToggleDynamicBitrate(CmdCallback callback) = 0;
    virtual int FetchState(CmdCallback callback) = 0;
    virtual int Shutdown(CmdCallback callback) = 0;
    virtual int Quit(QuitReason reason) = 0;
    virtual int OpenURL(const std::string& url, CmdCallback callback) = 0;
    virtual int SendMetric(const std::string& category, const std::string& name, const std::string& values,
                           CmdCallback callback) = 0;
    virtual int StartDebugInfo(CmdCallback callback) = 0;
    virtual int StopDebugInfo(CmdCallback callback) = 0;
    virtual int EnableClipboardSync(bool enabled, CmdCallback callback) = 0;
    virtual int AddGamepadShortcut(const GamepadShortcut& shortcut, CmdCallback callback) = 0;
    virtual int AddKeyboardShortcut(const KeyboardShortcut& shortcut, CmdCallback callback) = 0;
    virtual int RemoveShortcut(uint64_t shortcutId, CmdCallback callback) = 0;
    virtual int ClearShortcuts(CmdCallback callback) = 0;
    virtual int SendFiles(const std::vector<std::string>& paths, CmdCallback callback) = 0;
    virtual int CancelTransfer(const std::string& transferId, CmdCallback callback) = 0;
    virtual int ForceTraceroute(CmdCallback callback) = 0;
};

}  // namespace QOZ
