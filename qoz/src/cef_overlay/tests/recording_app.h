// Test doubles of the overlay's neighbours: an application that records each
// command (operation, arguments as text, the completion it was handed) and
// a frame that records what is sent to the page.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app_interface/app_interface.h"
#include "app_interface/observer.h"
#include "platform/browser/cef_frame.h"

namespace QOZ::Testing {

// Holds the method name, its arguments joined as text and the completion callback, so a test can
// inspect the call or complete it later.
struct RecordedCall {
    std::string op;
    std::string args;
    CmdCallback callback;
};

// Every command method records a call and returns 0. The input, window-event and screen add/remove
// methods return 0 without recording, and the mode getters return fixed values. The calls list has
// no lock, unlike RecordingFrame's list.
class RecordingApp final : public AppInterface {
  public:
    std::vector<RecordedCall> calls;
    std::vector<std::weak_ptr<Observer>> observers;

  private:
    // The fold writes each argument with a separator that starts empty and becomes "," after the
    // first one. For example, SetResolution(1920, 2, 3, 60.0f, 1.5f) is recorded as
    // "1920,2,3,60,1.5". With no arguments the separator is never read, which is why it is marked
    // maybe_unused.
    template <typename... A>
    int Record(const char* op, CmdCallback cb, const A&... args) {
        std::ostringstream text;
        [[maybe_unused]] const char* separator = "";
        ((text << separator << args, separator = ","), ...);
        calls.push_back({op, text.str(), std::move(cb)});
        return 0;
    }

  public:
// The method name is stringized into the recorded op, so the op always matches the overridden
// method's name.
#define KESTRO_RECORD0(Name) \
    int Name(CmdCallback cb) override { return Record(#Name, std::move(cb)); }
#define KESTRO_RECORD1(Name, Type) \
    int Name(Type a, CmdCallback cb) override { return Record(#Name, std::move(cb), a); }
    KESTRO_RECORD0(ToggleFullscreen)
    KESTRO_RECORD1(ToggleMouseModeRequest, bool)
    KESTRO_RECORD0(ToggleOverlay)
    KESTRO_RECORD0(ToggleStatsOverlay)
    int SetMouseControl(MouseControl c, CmdCallback cb) override {
        // The enum is cast to int so it is written as a number.
        return Record("SetMouseControl", std::move(cb), static_cast<int>(c));
    }
    int SetMouseMode(MouseUserState m, CmdCallback cb) override {
        return Record("SetMouseMode", std::move(cb), static_cast<int>(m));
    }
    KESTRO_RECORD0(Restart)
    KESTRO_RECORD1(SetStreamingProfile, int)
    KESTRO_RECORD1(SetAudioOutCodec, int)
    KESTRO_RECORD1(SetBitrate, uint32_t)
    KESTRO_RECORD1(SetCodec, int)
    KESTRO_RECORD1(SetBitrateRatio, float)
    KESTRO_RECORD1(SetVideoChroma, int)
    KESTRO_RECORD1(SetAutomaticFramerate, bool)
    void AddObserver(const std::shared_ptr<Observer>& observer) override { observers.push_back(observer); }
    KESTRO_RECORD1(GrabKeyboard, bool)
    KESTRO_RECORD1(GrabMouse, bool)
    MouseUserState GetMouseMode() override { return MouseUserState::None; }
    MouseControl GetMouseControl() override { return MouseControl::Smart; }
    KESTRO_RECORD1(EnableRecording, bool)
    KESTRO_RECORD0(ListRecordingDevices)
    KESTRO_RECORD1(SelectRecordingDevice, uint32_t)
    KESTRO_RECORD0(FollowDefaultRecording)
    int SelectRecordingDeviceByKind(uint8_t kind, CmdCallback cb) override {
        // Cast to int because a uint8_t would otherwise be streamed as a character.
        return Record("SelectRecordingDeviceByKind", std::move(cb), static_cast<int>(kind));
    }
    KESTRO_RECORD0(ResetDisplay)
    int SetResolution(int w, uint16_t a, uint16_t b, float rate, float scaling, CmdCallback cb) override {
        return Record("SetResolution", std::move(cb), w, a, b, rate, scaling);
    }
    KESTRO_RECORD1(ApplyCurrentScreen, int)
    KESTRO_RECORD1(SetFitToScreenMode, bool)
    int OpenWindow(const uint64_t& screen, CmdCallback cb) override { return Record("OpenWindow", std::move(cb), screen); }
    KESTRO_RECORD1(CloseWindow, int)
    KESTRO_RECORD1(SetAutomaticMultiscreen, bool)
    int SendWindowEvent14(int) override { return 0; }
    int SendWindowEvent15(int) override { return 0; }
    int SendWindowEvent(int, uint64_t, uint64_t) override { return 0; }
    int AddScreen(const uint64_t&) override { return 0; }
    int RemoveScreen(const uint64_t&) override { return 0; }
    KESTRO_RECORD1(GetVmStats, int)
    int SendMouseMotion(int, MouseMotion) override { return 0; }
    int SendMouseButton(int, int, uint8_t, int, int, bool) override { return 0; }
    int SendMouseWheel(int, int, int) override { return 0; }
    int SendKeyboardEvent(uint16_t, bool) override { return 0; }
    int SendKeyboardScancode(uint8_t, bool) override { return 0; }
    int SendKeyboardEventRaw(uint32_t, bool) override { return 0; }
    KESTRO_RECORD0(GetGamepadList)
    KESTRO_RECORD1(SetGamepadCompatibilityMode, bool)
    KESTRO_RECORD1(ToggleGamepadToMouse, int)
    KESTRO_RECORD0(ToggleDynamicBitrate)
    KESTRO_RECORD0(FetchState)
    KESTRO_RECORD0(Shutdown)
    int Quit(QuitReason reason) override { return Record("Quit", nullptr, static_cast<int>(reason)); }
    int OpenURL(const std::string& url, CmdCallback cb) override { return Record("OpenURL", std::move(cb), url); }
    int SendMetric(const std::string& a, const std::string& b, const std::string& c, CmdCallback cb) override {
        return Record("SendMetric", std::move(cb), a, b, c);
    }
    KESTRO_RECORD0(StartDebugInfo)
    KESTRO_RECORD0(StopDebugInfo)
    KESTRO_RECORD1(EnableClipboardSync, bool)
    int AddGamepadShortcut(const GamepadShortcut&, CmdCallback cb) override {
        return Record("AddGamepadShortcut", std::move(cb));
    }
    int AddKeyboardShortcut(const KeyboardShortcut&, CmdCallback cb) override {
        return Record("AddKeyboardShortcut", std::move(cb));
    }
    KESTRO_RECORD1(RemoveShortcut, uint64_t)
    KESTRO_RECORD0(ClearShortcuts)
    int SendFiles(const std::vector<std::string>&, CmdCallback cb) override { return Record("SendFiles", std::move(cb)); }
    int CancelTransfer(const std::string& id, CmdCallback cb) override {
        return Record("CancelTransfer", std::move(cb), id);
    }
    KESTRO_RECORD0(ForceTraceroute)
#undef KESTRO_RECORD0
#undef KESTRO_RECORD1
};

// Keeps only messages addressed to the renderer process and reports success for every send. The
// lock lets Take run while messages are being sent.
class RecordingFrame final : public KestroPlatform::CefFrame {
  public:
    bool SendProcessMessage(KestroPlatform::CefProcessId target,
                            const KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>& message) override {
        std::lock_guard guard(lock);
        if (target == KestroPlatform::PID_RENDERER) {
            sent.push_back(message);
        }
        return true;
    }
    // Swaps the list out under the lock, so each message is returned by exactly one Take and none
    // is lost between the read and the reset.
    std::vector<KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>> Take() {
        std::lock_guard guard(lock);
        return std::exchange(sent, {});
    }

  private:
    std::mutex lock;
    std::vector<KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>> sent;
};

}  // namespace QOZ::Testing
