// The application interface's operations, offered but not yet carried out:
// each answers its completion at once with NOT_IMPLEMENTED and posts
// nothing, so no caller waits. The interface operations replace these bodies.
#include "app/app.h"

#include "errors/kestro_error_codes.h"

namespace QOZ {

namespace {

int NotOffered(CmdCallback& callback) {
    if (callback) {
        CompletionHandle(std::move(callback)).Complete(NOT_IMPLEMENTED);
    }
    return NOT_IMPLEMENTED;
}

}  // namespace

int App::ToggleFullscreen(CmdCallback callback) {
    return NotOffered(callback);
}

int App::ToggleMouseModeRequest(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ToggleOverlay(CmdCallback callback) {
    return NotOffered(callback);
}

int App::ToggleStatsOverlay(CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetMouseControl(MouseControl, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetMouseMode(MouseUserState, CmdCallback callback) {
    return NotOffered(callback);
}

int App::Restart(CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetStreamingProfile(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetAudioOutCodec(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetBitrate(uint32_t, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetCodec(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetBitrateRatio(float, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetVideoChroma(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetAutomaticFramerate(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::GrabKeyboard(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::GrabMouse(bool, CmdCallback callback) {
    return NotOffered(callback);
}

MouseUserState App::GetMouseMode() {
    return actualMouseMode.load();
}

MouseControl App::GetMouseControl() {
    return mouseControl.load();
}

int App::EnableRecording(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ListRecordingDevices(CmdCallback callback) {
    return NotOffered(callback);
}

int App::SelectRecordingDevice(uint32_t, CmdCallback callback) {
    return NotOffered(callback);
}

int App::FollowDefaultRecording(CmdCallback callback) {
    return NotOffered(callback);
}

int App::SelectRecordingDeviceByKind(uint8_t, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ResetDisplay(CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetResolution(int, uint16_t, uint16_t, float, float, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ApplyCurrentScreen(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetFitToScreenMode(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::OpenWindow(const uint64_t&, CmdCallback callback) {
    return NotOffered(callback);
}

int App::CloseWindow(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetAutomaticMultiscreen(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SendWindowEvent14(int) {
    return NOT_IMPLEMENTED;
}

int App::SendWindowEvent15(int) {
    return NOT_IMPLEMENTED;
}

int App::SendWindowEvent(int, uint64_t, uint64_t) {
    return NOT_IMPLEMENTED;
}

int App::AddScreen(const uint64_t&) {
    return NOT_IMPLEMENTED;
}

int App::RemoveScreen(const uint64_t&) {
    return NOT_IMPLEMENTED;
}

int App::GetVmStats(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SendMouseMotion(int, MouseMotion) {
    return NOT_IMPLEMENTED;
}

int App::SendMouseButton(int, int, uint8_t, int, int, bool) {
    return NOT_IMPLEMENTED;
}

int App::SendMouseWheel(int, int, int) {
    return NOT_IMPLEMENTED;
}

int App::SendKeyboardEvent(uint16_t, bool) {
    return NOT_IMPLEMENTED;
}

int App::SendKeyboardScancode(uint8_t, bool) {
    return NOT_IMPLEMENTED;
}

int App::SendKeyboardEventRaw(uint32_t, bool) {
    return NOT_IMPLEMENTED;
}

int App::GetGamepadList(CmdCallback callback) {
    return NotOffered(callback);
}

int App::SetGamepadCompatibilityMode(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ToggleGamepadToMouse(int, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ToggleDynamicBitrate(CmdCallback callback) {
    return NotOffered(callback);
}

int App::FetchState(CmdCallback callback) {
    return NotOffered(callback);
}

int App::Shutdown(CmdCallback callback) {
    return NotOffered(callback);
}

int App::Quit(QuitReason) {
    return NOT_IMPLEMENTED;
}

int App::OpenURL(const std::string&, CmdCallback callback) {
    return NotOffered(callback);
}

int App::SendMetric(const std::string&, const std::string&, const std::string&, CmdCallback callback) {
    return NotOffered(callback);
}

int App::StartDebugInfo(CmdCallback callback) {
    return NotOffered(callback);
}

int App::StopDebugInfo(CmdCallback callback) {
    return NotOffered(callback);
}

int App::EnableClipboardSync(bool, CmdCallback callback) {
    return NotOffered(callback);
}

int App::AddGamepadShortcut(const GamepadShortcut&, CmdCallback callback) {
    return NotOffered(callback);
}

int App::AddKeyboardShortcut(const KeyboardShortcut&, CmdCallback callback) {
    return NotOffered(callback);
}

int App::RemoveShortcut(uint64_t, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ClearShortcuts(CmdCallback callback) {
    return NotOffered(callback);
}

int App::SendFiles(const std::vector<std::string>&, CmdCallback callback) {
    return NotOffered(callback);
}

int App::CancelTransfer(const std::string&, CmdCallback callback) {
    return NotOffered(callback);
}

int App::ForceTraceroute(CmdCallback callback) {
    return NotOffered(callback);
}

}  // namespace QOZ
