/*
 * Drives CefCommandDispatcher with hand-built process messages and checks what reaches the
 * recording app and what the recording frame sends back to the page. A message is a command name
 * followed by its typed arguments and, optionally, a trailing int callback id. The dispatcher
 * validates the arguments and calls one app operation. When an id was given, it also hands that
 * operation a callback whose completion sends onCmdCompleted and then onCbUnregistered to the
 * page. Malformed commands, messages from another frame or origin, unknown names and commands
 * arriving after the app is gone each go to their own counter in GetCounters.
 */
#include "cef_overlay/cef_command_dispatcher.h"

#include <gtest/gtest.h>

#include "cef_overlay/cef_renderer_app_observer.h"
#include "cef_overlay/tests/recording_app.h"
#include "overlay_protocol/page_commands.h"

namespace QOZ {
namespace {

using namespace KestroPlatform;
using Testing::RecordingApp;
using Testing::RecordingFrame;

constexpr const char* kOrigin = "https://menu.example";

CefValue B(bool v) { return CefValue{v}; }
CefValue I(int32_t v) { return CefValue{v}; }
CefValue D(double v) { return CefValue{v}; }
CefValue S(const char* v) { return CefValue{std::string(v)}; }

// Arguments are stored at consecutive indexes from 0; the source defaults to the main frame of
// kOrigin, so only the origin test passes another one.
CefRefPtr<CefProcessMessage> Message(const std::string& name, const std::vector<CefValue>& args,
                                     CefMessageSource source = {true, kOrigin}) {
    auto message = CefProcessMessage::Create(name);
    for (std::size_t i = 0; i < args.size(); ++i) {
        message->GetArgumentList()->SetValue(i, args[i]);
    }
    message->SetSource(std::move(source));
    return message;
}

// "name[args]" of each message the page received, in order.
std::vector<std::string> Describe(const std::vector<CefRefPtr<CefProcessMessage>>& messages) {
    // Index 0 is read as the callback id and index 1, when present, as text or null, so a
    // completion reads like onCmdCompleted[77,WINDOW_NOT_FOUND].
    std::vector<std::string> out;
    for (const auto& m : messages) {
        const auto list = m->GetArgumentList();
        std::string text = m->GetName() + "[" + std::to_string(list->GetInt(0));
        if (list->GetSize() > 1) {
            text += list->GetType(1) == VTYPE_NULL ? ",null" : "," + list->GetString(1);
        }
        out.push_back(text + "]");
    }
    return out;
}

// Each test gets a fresh app, frame and dispatcher, and the dispatcher accepts calls only from
// kOrigin.
class DispatcherFixture : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<RecordingFrame> frame = std::make_shared<RecordingFrame>();
    CefCommandDispatcher dispatcher{frame, app, kOrigin};
};

// One well-formed command: the message name, its arguments without a callback id, the app
// operation expected, and the text the recording app writes for the arguments it received.
struct Good {
    const char* name;
    std::vector<CefValue> args;
    const char* op;
    const char* recorded;
};

// Built once on first use; the size check in the first test ties it to kPageCommandCount, so a new
// page command without a row here fails the test.
const std::vector<Good>& GoodCases() {
    static const std::vector<Good> cases = {
        {"audioDevicesEnableRecording", {B(true)}, "EnableRecording", "1"},
        {"audioDevicesListRecording", {}, "ListRecordingDevices", ""},
        {"audioDevicesSelectRecording", {I(4)}, "SelectRecordingDevice", "4"},
        {"audioFollowDefaultRecording", {}, "FollowDefaultRecording", ""},
        {"displayApplyCurrentScreen", {I(-1)}, "ApplyCurrentScreen", "-1"},
        {"displayReset", {}, "ResetDisplay", ""},
        {"displaySetFitToScreenMode", {B(false)}, "SetFitToScreenMode", "0"},
        {"displaySetResolution", {I(1), I(1080), I(65535), D(59.94), I(2)}, "SetResolution", "1,1080,65535,59.94,2"},
        {"fetchGlobalState", {}, "FetchState", ""},
        {"gamepadCompatibilityMode", {B(true)}, "SetGamepadCompatibilityMode", "1"},
        {"toggleGamepadToMouse", {}, "ToggleGamepadToMouse", "2"},
        {"gamepadList", {}, "GetGamepadList", ""},
        {"getVmStats", {I(0)}, "GetVmStats", "0"},
        {"grabKeyboard", {B(true)}, "GrabKeyboard", "1"},
        {"grabMouse", {B(false)}, "GrabMouse", "0"},
        {"openURL", {S("https://help.example/a")}, "OpenURL", "https://help.example/a"},
        {"restartStreaming", {}, "Restart", ""},
        {"setAutomaticMultiscreen", {B(true)}, "SetAutomaticMultiscreen", "1"},
        {"setVideoBitrate", {I(2147483647)}, "SetBitrate", "2147483647"},
        {"setBitrateRatio", {D(0.5)}, "SetBitrateRatio", "0.5"},
        {"setVideoCodec", {S("AV1")}, "SetCodec", "4"},
        {"shutdown", {}, "Shutdown", ""},
        {"toggleFullscreen", {}, "ToggleFullscreen", ""},
        {"toggleMouseMode", {}, "ToggleMouseModeRequest", "1"},
        {"toggleDynamicBitrate", {}, "ToggleDynamicBitrate", ""},
        {"setMouseControl", {S("Smart")}, "SetMouseControl", "1"},
        {"setMouseMode", {S("unlocked")}, "SetMouseMode", "2"},
        {"sendMetric", {S("c"), S("n"), S("v")}, "SendMetric", "c,n,v"},
        {"setStreamingProfile", {S("manual")}, "SetStreamingProfile", "3"},
        {"setAudioOutCodec", {S("PCM")}, "SetAudioOutCodec", "3"},
        {"openWindow", {S("18446744073709551615")}, "OpenWindow", "18446744073709551615"},
        {"closeWindow", {I(3)}, "CloseWindow", "3"},
        {"startDebugInfo", {}, "StartDebugInfo", ""},
        {"stopDebugInfo", {}, "StopDebugInfo", ""},
        {"enableClipboardSync", {B(true)}, "EnableClipboardSync", "1"},
        {"cancelFileTransfer", {S("42")}, "CancelTransfer", "42"},
        {"forceTraceroute", {}, "ForceTraceroute", ""},
        {"setVideoChroma", {S("444")}, "SetVideoChroma", "3"},
    };
    return cases;
}

TEST_F(DispatcherFixture, EveryCommandReachesItsOperationWithAndWithoutCallback) {
    // The two commands left out of the table never answer a callback, so they have their own test.
    ASSERT_EQ(GoodCases().size(), kPageCommandCount - 2);  // "quit" and "setEventListener" below
    for (const auto& c : GoodCases()) {
        SCOPED_TRACE(c.name);
        // No callback: the operation gets none and the page hears nothing.
        ASSERT_TRUE(dispatcher.OnProcessMessageReceived(Message(c.name, c.args)));
        ASSERT_EQ(app->calls.size(), 1u);
        EXPECT_EQ(app->calls[0].op, c.op);
        EXPECT_EQ(app->calls[0].args, c.recorded);
        EXPECT_FALSE(app->calls[0].callback);
        app->calls.clear();

        // With a callback: answered once, then unregistered.
        auto args = c.args;
        // Appending int 77 makes it the callback id, so the operation's arguments, and hence the
        // recorded text, stay the same as without it.
        args.push_back(I(77));
        ASSERT_TRUE(dispatcher.OnProcessMessageReceived(Message(c.name, args)));
        ASSERT_EQ(app->calls.size(), 1u);
        EXPECT_EQ(app->calls[0].args, c.recorded);
        ASSERT_TRUE(app->calls[0].callback);
        // The page hears nothing at dispatch time; only the callback's completion sends the
        // answer.
        EXPECT_TRUE(frame->Take().empty());
        // The result -1891 must reach the page as WINDOW_NOT_FOUND, followed by onCbUnregistered
        // with the same id, in that order.
        app->calls[0].callback->OnCompleted(-1891);
        app->calls.clear();
        EXPECT_EQ(Describe(frame->Take()),
                  (std::vector<std::string>{"onCmdCompleted[77,WINDOW_NOT_FOUND]", "onCbUnregistered[77]"}));
    }
    // Every row was well formed, so nothing was counted as rejected across both passes.
    EXPECT_EQ(dispatcher.GetCounters().rejected, 0u);
}

TEST_F(DispatcherFixture, QuitAndSetEventListenerNeverAnswer) {
    // quit receives an int, yet the final check shows that nothing ever reaches the page.
    EXPECT_TRUE(dispatcher.OnProcessMessageReceived(Message("quit", {I(5)})));
    ASSERT_EQ(app->calls.size(), 1u);
    EXPECT_EQ(app->calls[0].op, "Quit");
    EXPECT_EQ(app->calls[0].args, "2");
    // setEventListener is accepted but calls no app operation, leaving the single Quit call.
    EXPECT_TRUE(dispatcher.OnProcessMessageReceived(Message("setEventListener", {S("x"), I(1)})));
    EXPECT_EQ(app->calls.size(), 1u);
    // Names match exactly: Quit with a capital letter is unknown, returns false and is counted as
    // unknown rather than rejected.
    EXPECT_FALSE(dispatcher.OnProcessMessageReceived(Message("Quit", {})));
    EXPECT_EQ(dispatcher.GetCounters().unknown, 1u);
    EXPECT_TRUE(frame->Take().empty());
}

TEST_F(DispatcherFixture, MalformedCommandsAreRefusedAndTheirCallbackAnsweredRejected) {
    struct Bad {
        const char* what;
        const char* name;
        std::vector<CefValue> args;
        bool answered;  // a callback id 9 sits where the command's id belongs
    };
    // Limits shown by these rows and the good table: 65535 passes but a height of 65536 fails, a
    // screen id of 2^64−1 passes but 2^64 fails, and infinite rates and ratios beyond float range
    // fail. Text values match case-sensitively, so Unlocked and default are refused.
    const Bad cases[] = {
        {"missing argument", "grabMouse", {}, false},
        {"missing text before where the id goes", "sendMetric", {S("a"), S("b"), I(9)}, false},
        {"wrong kind", "grabMouse", {I(1), I(9)}, true},
        {"text for int", "closeWindow", {S("3"), I(9)}, true},
        {"id of the wrong kind", "grabMouse", {B(true), S("9")}, false},
        {"extra element", "grabMouse", {B(true), I(9), I(8)}, true},
        {"extra on no-argument command", "shutdown", {I(9), S("x")}, true},
        {"negative bitrate", "setVideoBitrate", {I(-1), I(9)}, true},
        {"negative device", "audioDevicesSelectRecording", {I(-5), I(9)}, true},
        {"height over 16 bits", "displaySetResolution", {I(0), I(65536), I(100), D(60), D(1), I(9)}, true},
        {"negative width", "displaySetResolution", {I(0), I(100), I(-1), D(60), D(1), I(9)}, true},
        {"infinite rate", "displaySetResolution", {I(0), I(10), I(10), D(1.0 / 0.0), D(1), I(9)}, true},
        {"ratio beyond float", "setBitrateRatio", {D(1e300), I(9)}, true},
        {"unknown codec", "setVideoCodec", {S("h.264"), I(9)}, true},
        {"Unlocked is not a mode", "setMouseMode", {S("Unlocked"), I(9)}, true},
        {"empty mouse control", "setMouseControl", {S(""), I(9)}, true},
        {"lower-case chroma", "setVideoChroma", {S("default"), I(9)}, true},
        {"unknown profile", "setStreamingProfile", {S("x"), I(9)}, true},
        {"unknown audio codec", "setAudioOutCodec", {S("mp3"), I(9)}, true},
        {"screen id not a number", "openWindow", {S("12a"), I(9)}, true},
        {"screen id too large", "openWindow", {S("18446744073709551616"), I(9)}, true},
        {"toggle with a non-id", "toggleMouseMode", {S("x")}, false},
    };
    uint64_t rejected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused command still returns true because the message was handled; no app call is
        // made and rejected grows by one per row.
        EXPECT_TRUE(dispatcher.OnProcessMessageReceived(Message(c.name, c.args)));
        EXPECT_TRUE(app->calls.empty());
        app->calls.clear();
        EXPECT_EQ(dispatcher.GetCounters().rejected, ++rejected);
        const std::vector<std::string> answer = {"onCmdCompleted[9,CALL_REJECTED]", "onCbUnregistered[9]"};
        // When the arguments fall short, as with sendMetric whose 9 fills the third text slot, or
        // when the id is not an int, no id is found and nothing is answered.
        EXPECT_EQ(Describe(frame->Take()), c.answered ? answer : std::vector<std::string>{});
    }
}

TEST_F(DispatcherFixture, OnlyTheMainFrameOfThePageOriginMayCall) {
    // Refused sources: a subframe of the right origin, a different host, a host that merely begins
    // with the page's host name, an empty origin and a file origin.
    const CefMessageSource sources[] = {
        {false, kOrigin},
        {true, "https://evil.example"},
        {true, "https://menu.example.evil.example"},
        {true, ""},
        {true, "file://"},
    };
    for (const auto& source : sources) {
        EXPECT_FALSE(dispatcher.OnProcessMessageReceived(Message("shutdown", {I(1)}, source))) << source.origin;
    }
    // Each source counts once as foreign; none reaches the app or the page.
    EXPECT_EQ(dispatcher.GetCounters().foreign, std::size(sources));
    EXPECT_TRUE(app->calls.empty());
    EXPECT_TRUE(frame->Take().empty());
}

TEST_F(DispatcherFixture, ObserverIsRegisteredAndCommandsAfterTheAppEndedAreDropped) {
    // Constructing the dispatcher registered exactly one observer on the app, held weakly since
    // lock() is used, and it is the dispatcher's own.
    ASSERT_EQ(app->observers.size(), 1u);
    EXPECT_EQ(app->observers[0].lock(), dispatcher.GetObserver());
    // Dropping the test's reference ends the app, which shows the dispatcher does not keep it
    // alive.
    app.reset();
    // With the app gone the message is still consumed and counted as appGone, and callback id 1
    // gets no answer.
    EXPECT_TRUE(dispatcher.OnProcessMessageReceived(Message("shutdown", {I(1)})));
    EXPECT_EQ(dispatcher.GetCounters().appGone, 1u);
    EXPECT_TRUE(frame->Take().empty());
}

}  // namespace
}  // namespace QOZ
