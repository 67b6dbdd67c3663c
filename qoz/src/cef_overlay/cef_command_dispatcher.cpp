/*
 * Checks each process message from the page and, when it passes, calls the matching application
 * method. The steps run in this order: the name lookup in the command table, then the frame and
 * origin check, then the special SetEventListener and Quit commands. After those come the argument
 * count and kinds, and last the per-command conversions of ints, floats and names. An int in the
 * command's callback slot becomes a CefCmdCompletionCb. That callback is either handed to the
 * application as the CmdCallback or answered CALL_REJECTED by the reject lambda. The
 * anonymous-namespace helpers check kinds and narrow values without wrapping.
 */
#include "cef_overlay/cef_command_dispatcher.h"

#include <cfloat>
#include <cmath>
#include <optional>

#include "cef_overlay/cef_cmd_completion_cb.h"
#include "cef_overlay/cef_renderer_app_observer.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "overlay_protocol/page_commands.h"
#include "values/quit_reason.h"

namespace QOZ {

using KestroPlatform::CefListValue;
using KestroPlatform::CefProcessMessage;
using KestroPlatform::CefRefPtr;
using KestroPlatform::CefValueType;

namespace {

// Returns false for any kind outside the switch, so an unexpected table value fails the kind
// check.
bool KindMatches(PageArgKind kind, CefValueType type) {
    switch (kind) {
        case PageArgKind::Bool:
            return type == KestroPlatform::VTYPE_BOOL;
        case PageArgKind::Int:
            return type == KestroPlatform::VTYPE_INT;
        case PageArgKind::Double:
            // A whole number may arrive as an int from the page's binding.
            return type == KestroPlatform::VTYPE_DOUBLE || type == KestroPlatform::VTYPE_INT;
        case PageArgKind::Text:
            return type == KestroPlatform::VTYPE_STRING;
    }
    return false;
}

// Meant to follow a passing Double kind check: an int is widened to double, anything else is read
// as a double.
double ReadNumber(const CefListValue& list, std::size_t index) {
    return list.GetType(index) == KestroPlatform::VTYPE_INT ? static_cast<double>(list.GetInt(index))
                                                             : list.GetDouble(index);
}

// A finite number that a float holds without becoming infinite.
std::optional<float> ToFloat(double value) {
    // Example: 1e39 is finite but above FLT_MAX (about 3.4e38), so it gives nullopt instead of
    // becoming infinity; NaN and infinities give nullopt too.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX)) {
        return std::nullopt;
    }
    return static_cast<float>(value);
}

// Example: -1 gives nullopt rather than wrapping to 4294967295.
std::optional<uint32_t> ToUnsigned(int32_t value) {
    if (value < 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Accepts 0 to 65535 only; 65536 or -1 gives nullopt.
std::optional<uint16_t> ToSize16(int32_t value) {
    if (value < 0 || value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

CefCommandDispatcher::CefCommandDispatcher(CefRefPtr<KestroPlatform::CefFrame> frame,
                                           const std::weak_ptr<AppInterface>& app, std::string allowedOrigin)
    : frame(std::move(frame)), app(app), allowedOrigin(std::move(allowedOrigin)) {
    // The observer is built even when the application is already gone; it is then just not
    // registered, and GetObserver returns it either way.
    observer = std::make_shared<CefRendererAppObserver>(this->frame);
    if (const auto live = this->app.lock()) {
        live->AddObserver(observer);
    }
}

CefCommandDispatcher::~CefCommandDispatcher() = default;

bool CefCommandDispatcher::OnProcessMessageReceived(const CefRefPtr<CefProcessMessage>& message) {
    if (!message) {
        return false;
    }
    // An unknown name returns false, reporting the message as not handled. Only the first one is
    // logged, and only the name's length, never the name itself.
    const auto command = FindPageCommand(message->GetName());
    if (!command) {
        if (++counters.unknown == 1) {
            KLOG_DEBUG("Overlay: unknown page message ({} bytes of name) ignored", message->GetName().size());
        }
        return false;
    }
    const PageCommandSpec& spec = GetPageCommandSpec(*command);
    const auto& source = message->GetSource();
    // An empty allowedOrigin refuses every command, so a dispatcher built without an origin never
    // calls the application.
    if (!source.mainFrame || allowedOrigin.empty() || source.origin != allowedOrigin) {
        // A hostile frame may send many: the first is a warning, the rest count.
        if (++counters.foreign == 1) {
            KLOG_WARN("Overlay: page command \"{}\" from a {} outside the page's origin refused", spec.name,
                      source.mainFrame ? "frame" : "subframe");
        }
        return false;
    }
    // SetEventListener is reported handled without touching the application or reading its
    // arguments.
    if (*command == PageCommand::SetEventListener) {
        return true;
    }
    const auto live = app.lock();
    // When the application has ended, the command is dropped but reported handled; no callback
    // exists yet, so the page gets no answer.
    if (!live) {
        ++counters.appGone;
        return true;
    }
    // Quit reads no arguments and creates no callback.
    if (*command == PageCommand::Quit) {
        live->Quit(QuitReason::Overlay);
        return true;
    }

    const CefListValue& list = *message->GetArgumentList();
    const std::size_t size = list.GetSize();
    const auto position = static_cast<std::size_t>(spec.callbackPosition);
    std::unique_ptr<CmdCompletionCb> callback;
    // The callback slot is read only when the list reaches it and holds an int; otherwise callback
    // stays null and a failed check answers nothing.
    if (size > position && list.GetType(position) == KestroPlatform::VTYPE_INT) {
        callback = std::make_unique<CefCmdCompletionCb>(frame, list.GetInt(position));
    }
    auto reject = [&](const char* why) {
        ++counters.rejected;
        KLOG_DEBUG("Overlay: page command \"{}\" refused: {}", spec.name, why);
        if (callback) {
            callback->OnCompleted(CALL_REJECTED);
            callback.reset();
        }
        return true;
    };
    // Example: for a spec with argCount 2 and callbackPosition 2, both a list of 2 items and a
    // list of 3 items whose third is an int pass; 3 items whose third is a string fails.
    const bool countOk = size == spec.argCount || (size == position + 1 && callback != nullptr);
    if (!countOk) {
        return reject("argument count");
    }
    // Only the first argCount positions are checked here; the callback slot was already tested for
    // an int.
    for (std::size_t i = 0; i < spec.argCount; ++i) {
        if (!KindMatches(spec.args[i], list.GetType(i))) {
            return reject("argument kind");
        }
    }

    // From here the callback lives in cb. A failed conversion moves it back into callback before
    // calling reject, so the page still gets CALL_REJECTED.
    CmdCallback cb = std::move(callback);
    switch (*command) {
        case PageCommand::AudioDevicesEnableRecording:
            live->EnableRecording(list.GetBool(0), std::move(cb));
            break;
        case PageCommand::AudioDevicesListRecording:
            live->ListRecordingDevices(std::move(cb));
            break;
        case PageCommand::AudioDevicesSelectRecording: {
            const auto id = ToUnsigned(list.GetInt(0));
            if (!id) {
                callback = std::move(cb);
                return reject("device id out of range");
            }
            live->SelectRecordingDevice(*id, std::move(cb));
            break;
        }
        case PageCommand::AudioFollowDefaultRecording:
            live->FollowDefaultRecording(std::move(cb));
            break;
        case PageCommand::DisplayApplyCurrentScreen:
            live->ApplyCurrentScreen(list.GetInt(0), std::move(cb));
            break;
        case PageCommand::DisplayReset:
            live->ResetDisplay(std::move(cb));
            break;
        case PageCommand::DisplaySetFitToScreenMode:
            live->SetFitToScreenMode(list.GetBool(0), std::move(cb));
            break;
        case PageCommand::DisplaySetResolution: {
            // Positions 1 and 2 must fit 16 bits and positions 3 and 4 must be finite floats; for
            // example, 70000 at position 1 rejects the command. Position 0 is passed on unchanged.
            const auto first = ToSize16(list.GetInt(1));
            const auto second = ToSize16(list.GetInt(2));
            const auto rate = ToFloat(ReadNumber(list, 3));
            const auto scaling = ToFloat(ReadNumber(list, 4));
            if (!first || !second || !rate || !scaling) {
                callback = std::move(cb);
                return reject("resolution out of range");
            }
            // Positions 1 and 2 go on in the order the page sent them.
            live->SetResolution(list.GetInt(0), *first, *second, *rate, *scaling, std::move(cb));
            break;
        }
        case PageCommand::FetchGlobalState:
            live->FetchState(std::move(cb));
            break;
        case PageCommand::GamepadCompatibilityMode:
            live->SetGamepadCompatibilityMode(list.GetBool(0), std::move(cb));
            break;
        case PageCommand::ToggleGamepadToMouse:
            // No list argument is read; the application always receives 2.
            live->ToggleGamepadToMouse(2, std::move(cb));
            break;
        case PageCommand::GamepadList:
            live->GetGamepadList(std::move(cb));
            break;
        case PageCommand::GetVmStats:
            live->GetVmStats(list.GetInt(0), std::move(cb));
            break;
        case PageCommand::GrabKeyboard:
            live->GrabKeyboard(list.GetBool(0), std::move(cb));
            break;
        case PageCommand::GrabMouse:
            live->GrabMouse(list.GetBool(0), std::move(cb));
            break;
        case PageCommand::OpenUrl:
            live->OpenURL(list.GetString(0), std::move(cb));
            break;
        case PageCommand::RestartStreaming:
            live->Restart(std::move(cb));
            break;
        case PageCommand::SetAutomaticMultiscreen:
            live->SetAutomaticMultiscreen(list.GetBool(0), std::move(cb));
            break;
        case PageCommand::SetVideoBitrate: {
            const auto bitrate = ToUnsigned(list.GetInt(0));
            if (!bitrate) {
                callback = std::move(cb);
                return reject("bitrate out of range");
            }
            live->SetBitrate(*bitrate, std::move(cb));
            break;
        }
        case PageCommand::SetBitrateRatio: {
            const auto ratio = ToFloat(ReadNumber(list, 0));
            if (!ratio) {
                callback = std::move(cb);
                return reject("ratio out of range");
            }
            live->SetBitrateRatio(*ratio, std::move(cb));
            break;
        }
        case PageCommand::SetVideoCodec:
        case PageCommand::SetMouseControl:
        case PageCommand::SetMouseMode:
        case PageCommand::SetStreamingProfile:
        case PageCommand::SetAudioOutCodec:
        case PageCommand::SetVideoChroma: {
            // The six name commands share one path: the first switch maps the text to a number
            // with the matching lookup, and the second passes that number to the matching setter.
            // The default branches can only be SetVideoChroma, because the outer case admits no
            // other command.
            const std::string text = list.GetString(0);
            std::optional<int32_t> value;
            switch (*command) {
                case PageCommand::SetVideoCodec:
                    value = VideoCodecFromName(text);
                    break;
                case PageCommand::SetMouseControl:
                    value = MouseControlFromName(text);
                    break;
                case PageCommand::SetMouseMode:
                    value = MouseModeFromName(text);
                    break;
                case PageCommand::SetStreamingProfile:
                    value = StreamingProfileFromName(text);
                    break;
                case PageCommand::SetAudioOutCodec:
                    value = AudioCodecFromName(text);
                    break;
                default:
                    value = ChromaFromName(text);
                    break;
            }
            if (!value) {
                callback = std::move(cb);
                return reject("unknown name");
            }
            switch (*command) {
                case PageCommand::SetVideoCodec:
                    live->SetCodec(*value, std::move(cb));
                    break;
                case PageCommand::SetMouseControl:
                    // The lookup's int is cast straight to the enum; the only range check is that
                    // the name lookup succeeded.
                    live->SetMouseControl(static_cast<MouseControl>(*value), std::move(cb));
                    break;
                case PageCommand::SetMouseMode:
                    live->SetMouseMode(static_cast<MouseUserState>(*value), std::move(cb));
                    break;
                case PageCommand::SetStreamingProfile:
                    live->SetStreamingProfile(*value, std::move(cb));
                    break;
                case PageCommand::SetAudioOutCodec:
                    live->SetAudioOutCodec(*value, std::move(cb));
                    break;
                default:
                    live->SetVideoChroma(*value, std::move(cb));
                    break;
            }
            break;
        }
        case PageCommand::Shutdown:
            live->Shutdown(std::move(cb));
            break;
        case PageCommand::ToggleFullscreen:
            live->ToggleFullscreen(std::move(cb));
            break;
        case PageCommand::ToggleMouseMode:
            // ToggleMouseModeRequest always receives true.
            live->ToggleMouseModeRequest(true, std::move(cb));
            break;
        case PageCommand::ToggleDynamicBitrate:
            live->ToggleDynamicBitrate(std::move(cb));
            break;
        case PageCommand::SendMetric:
            live->SendMetric(list.GetString(0), list.GetString(1), list.GetString(2), std::move(cb));
            break;
        case PageCommand::OpenWindow: {
            // The screen id arrives as text and is rejected unless ScreenIdFromText parses it.
            const auto screen = ScreenIdFromText(list.GetString(0));
            if (!screen) {
                callback = std::move(cb);
                return reject("screen id not a number");
            }
            live->OpenWindow(*screen, std::move(cb));
            break;
        }
        case PageCommand::CloseWindow:
            live->CloseWindow(list.GetInt(0), std::move(cb));
            break;
        case PageCommand::StartDebugInfo:
            live->StartDebugInfo(std::move(cb));
            break;
        case PageCommand::StopDebugInfo:
            live->StopDebugInfo(std::move(cb));
            break;
        case PageCommand::EnableClipboardSync:
            live->EnableClipboardSync(list.GetBool(0), std::move(cb));
            break;
        case PageCommand::CancelFileTransfer:
            live->CancelTransfer(list.GetString(0), std::move(cb));
            break;
        case PageCommand::ForceTraceroute:
            live->ForceTraceroute(std::move(cb));
            break;
        // Both were handled earlier and returned; they are listed so the switch names every
        // command.
        case PageCommand::SetEventListener:
        case PageCommand::Quit:
            break;
    }
    // Reaching here means the command went to the application, which now holds any callback.
    return true;
}

}  // namespace QOZ
