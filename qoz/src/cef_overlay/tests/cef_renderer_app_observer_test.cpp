/*
 * Checks how CefRendererAppObserver turns each app notification into one message sent to the
 * page's frame, with the name and argument list the page reads. Render prints a value as compact
 * JSON-like text, so each case compares a whole message against one string. The cases pin down
 * conversions at the edges: unknown enum values, 32-bit values at their maximum, 64-bit ids sent
 * as decimal text and wide fields cut to 32 bits. A second test checks the 25-argument globalState
 * message, including where the tokens go.
 */
#include "cef_overlay/cef_renderer_app_observer.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "audio/src/audio_device.h"
#include "cef_overlay/tests/recording_app.h"

namespace QOZ {
namespace {

using namespace KestroPlatform;

// A compact JSON-like text of a value: the page's view of a message.
std::string Render(const CefValue& value) {
    std::ostringstream out;
    switch (value.GetType()) {
        case VTYPE_NULL:
            out << "null";
            break;
        case VTYPE_BOOL:
            out << (std::get<bool>(value.data) ? "true" : "false");
            break;
        case VTYPE_INT:
            out << std::get<int32_t>(value.data);
            break;
        case VTYPE_DOUBLE:
            // Seventeen significant digits show the exact double, so a float widened to double
            // prints as 0.10000000149011612 rather than 0.1.
            out.precision(17);
            out << std::get<double>(value.data);
            break;
        case VTYPE_STRING:
            out << '"' << std::get<CefString>(value.data) << '"';
            break;
        case VTYPE_LIST: {
            const auto& list = *std::get<CefRefPtr<CefListValue>>(value.data);
            out << '[';
            for (std::size_t i = 0; i < list.GetSize(); ++i) {
                out << (i ? "," : "") << Render(*list.GetValue(i));
            }
            out << ']';
            break;
        }
        case VTYPE_DICTIONARY: {
            out << '{';
            const char* separator = "";
            // Members print in the order Entries yields them, and the expected strings depend on
            // that order.
            for (const auto& [key, member] : std::get<CefRefPtr<CefDictionaryValue>>(value.data)->Entries()) {
                out << separator << key << ':' << Render(member);
                separator = ",";
            }
            out << '}';
            break;
        }
        // Any type not handled above prints as ?.
        default:
            out << "?";
    }
    return out.str();
}

TEST(RendererAppObserver, NotificationsBecomeTheirPageMessages) {
    auto frame = std::make_shared<Testing::RecordingFrame>();
    CefRendererAppObserver observer(frame);
    // Fields get distinct or extreme values, such as a vendorId of 65535, so the gamepadAdded case
    // shows each one's converted form.
    GamepadData pad;
    pad.localIndex = 1;
    pad.name = "Pad";
    pad.controllerType = 1;
    pad.vendor = 9;
    pad.vendorId = 0xFFFF;
    pad.productId = 2;
    pad.remoteIndex = 255;
    pad.state = 2;

    struct Case {
        std::function<void()> fire;
        const char* expected;
    };
    // Unknown enum values map to fallback texts such as an empty string, undefined or Undefined.
    // An unsigned 4294967295 reaches the page as -1, and 64-bit ids such as 18446744073709551615
    // travel as decimal strings.
    const Case cases[] = {
        {[&] { observer.OnFullscreen(true); }, "fullscreen[true]"},
        {[&] { observer.OnMouseModeChanged(static_cast<MouseUserState>(7)); }, "mouseMode[\"\"]"},
        {[&] { observer.OnMouseControlChanged(MouseControl::Smart); }, "mouseControl[\"smart\"]"},
        {[&] { observer.OnCapabilitiesChanged(Capabilities{true, false, false, false, false, true}); },
         "capabilities[[\"display_management\",\"multiscreen\",\"streaming_profile\",\"audio_out_codec\"]]"},
        {[&] { observer.OnAuthorizationMissing(SystemAuthorizations{false}); }, "authorizationMissing[[]]"},
        {[&] { observer.OnRequestShutdown(); }, "showPopup[\"shutdown\"]"},
        {[&] { observer.OnAppRestartSent(); }, "restartingStreaming[]"},
        {[&] { observer.OnEndOfSession(300, static_cast<SessionNotificationType>(5)); },
         "endOfSession[300,\"ending\"]"},
        {[&] { observer.OnAudioDeviceAdded(4294967295u, "Mic"); }, "audioDeviceAdded[{name:\"Mic\",id:-1}]"},
        {[&] { observer.OnUserBitrateApplied(20000, -1929); }, "userBitrateApplied[20000,-1929]"},
        {[&] { observer.OnBitrateRatioChanged(0.1f); }, "bitrateRatioChanged[0.10000000149011612]"},
        {[&] { observer.OnCodecChanged(2, VideoCodecEnum::H265); }, "codecChanged[2,\"H265\"]"},
        {[&] { observer.OnVideoChromaChanged(static_cast<VideoChroma>(0)); }, "videoChromaChanged[\"undefined\"]"},
        {[&] { observer.OnVideoFallbackSoftware(); }, "videoFallbackSoftware[]"},
        {[&] { observer.OnVideoResolutionFallback(18446744073709551615ull, "streamer", 4096, 2160, 1920, 1080); },
         "videoResolutionFallback[\"18446744073709551615\",\"streamer\",{width:4096,height:2160},"
         "{width:1920,height:1080}]"},
        {[&] { observer.OnDisplayConfigStatus(static_cast<DisplayConfigStatus>(0), 7); },
         "displayConfigSet[\"7\",true,\"OK\"]"},
        {[&] { observer.OnDisplayConfigStatus(static_cast<DisplayConfigStatus>(9), 7); },
         "displayConfigSet[\"7\",false,\"Undefined\"]"},
        {[&] { observer.OnStreamingProfileChanged(StreamingProfile::Undefined); },
         "streamingProfileChanged[\"undefined\"]"},
        {[&] { observer.OnGamepadAdded(pad); },
         "gamepadAdded[{localIndex:1,name:\"Pad\",controllerType:\"XboxOne\",vendor:\"\",vendorId:65535,"
         "productId:2,state:\"plugged\",remoteIndex:255}]"},
        {[&] { observer.OnGamepadListChanged({}); }, "gamepadListChanged[[]]"},
        {[&] {
             // The default flag shows as isDefault, and id 4294967295 becomes -1, as in
             // audioDeviceAdded.
             auto mic = std::make_shared<AudioDevice>(3, "Mic");
             mic->SetDefault(true);
             observer.OnAudioDevicesListChanged({mic, std::make_shared<AudioDevice>(4294967295u, "")});
         },
         "audioDevicesListRecording[[{name:\"Mic\",id:3,state:\"Stopped\",isDefault:true},"
         "{name:\"\",id:-1,state:\"Stopped\",isDefault:false}]]"},
        {[&] {
             QuendorStats stats;
             stats.general.ping = 12;
             stats.general.bitrate_server = 1;
             stats.general.bitrate_client = 2;
             // The cursor bitrate of 4294967295 shows as -1 in the last group, and every field
             // left unset prints as 0.
             stats.cursor.bitrate = 4294967295u;
             observer.OnVmStats(stats);
         },
         "vmStats[{ping:12,bitrate_server:1,bitrate_client:2,packet_loss:0},"
         "{acquisition_fps_proxy:0,encoding_fps_proxy:0,bitrate:0,packet_loss:0,acquisition_delay:0,"
         "encoding_delay:0},{fps:0,bitrate:0,packet_loss:0,acquisition_delay:0,encoding_delay:0},"
         "{fps:0,bitrate:0,packet_loss:0,injection_delay:0},{fps:0,bitrate:-1}]"},
        {[&] {
             // Only x and width are set; the negative x passes through unchanged and the rest stay
             // 0.
             VideoLayout layout;
             layout.x = -5;
             layout.width = 1920;
             observer.OnVideoLayoutChanged({layout});
         },
         "videoLayout[[{position:{x:-5,y:0,width:1920,height:0}}]]"},
        {[&] {
             Settings::ScreenConfiguration mode;
             mode.width = 2560;
             mode.height = 1440;
             mode.rate = 59.5f;
             mode.scaling = 2.0f;
             // The expected text gives the mode's height, width and rate, then the scaling, then a
             // final value that is 0 here.
             mode.rotation = 7;
             observer.OnChangingConfiguration(3, mode);
         },
         "changingConfiguration[3,{height:1440,width:2560,rate:59.5},2,0]"},
        {[&] { observer.OnGamepadError(19, 3); }, "gamepadError[{remoteIndex:3,error:\"NotSupported\"}]"},
        {[&] { observer.OnGamepadToMouseMode(false); }, "gamepadToMouseMode[false]"},
        {[&] { observer.OnPingUpdated(1.5, 20.25, 4294967295u); }, "pingUpdated[1.5,20.25,-1]"},
        {[&] { observer.OnFileTransferBatchReady(4294967301ull, 2, 1, 1999); },
         "fileTransferBatchReady[\"4294967301\",2,1,1]"},
        {[&] {
             observer.OnFileTransferEnded(static_cast<FileTransferDirection>(1), "/l", "C:\\r", 5, 6,
                                          static_cast<FileTransferStatus>(42));
         },
         "fileTransferEnded[\"LocalToRemote\",\"/l\",\"C:\\r\",\"5\",\"6\",\"???\"]"},
        {[&] {
             DebugInfo info;
             info.rendererType = "sdl";
             // The duration is 2^32 + 3 and reaches the page as 3, so only its low 32 bits are
             // kept.
             info.rendererDuration = 4294967296ull + 3;
             info.viewportWidth = 1280;
             observer.OnDebugInfo(info);
         },
         "debugInfo[{renderer:{type:\"sdl\",fps:0,duration:3},decoder:{type:\"\",fps:0,duration:0},"
         "painter:{type:\"\"},viewport_width:1280,viewport_height:0},"
         "{ping:0,packet_loss:0,resolution_width:0,resolution_height:0}]"},
    };
    // Each notification must send exactly one message; its arguments are rendered in order and
    // joined with commas inside name[...].
    for (const auto& c : cases) {
        c.fire();
        const auto sent = frame->Take();
        ASSERT_EQ(sent.size(), 1u) << c.expected;
        const auto list = sent[0]->GetArgumentList();
        std::string text = sent[0]->GetName() + "[";
        for (std::size_t i = 0; i < list->GetSize(); ++i) {
            text += (i ? "," : "") + Render(*list->GetValue(i));
        }
        EXPECT_EQ(text + "]", c.expected);
    }
    // Notifications the page does not follow send nothing.
    observer.OnWindowVisible();
    observer.OnClientStarted(1);
    EXPECT_TRUE(frame->Take().empty());
}

}  // namespace
}  // namespace QOZ

namespace QOZ {
namespace {

using namespace KestroPlatform;

// Fills a GlobalState with edge values and checks that fetching it sends a single globalState
// message with exactly 25 arguments.
TEST(RendererAppObserver, GlobalStateHasItsTwentyFivePositionsAndTheTokensForThePageOnly) {
    auto frame = std::make_shared<Testing::RecordingFrame>();
    CefRendererAppObserver observer(frame);
    GlobalState state;
    state.capabilities.gamepads = true;
    state.mouseMode = MouseUserState::Locked;
    state.mouseControl = MouseControl::Undefined;
    // 4294967301 is 2^32 + 5 and the total at position 5 is expected as 5, so only the low 32 bits
    // survive.
    state.fairUseTotal = 4294967301ll;
    state.userCodec = VideoCodecEnum::AV1;
    state.networkState = 2;
    state.streamingProfile = StreamingProfile::Reliability;
    state.audioOutCodec = AudioCodecEnum::Opus;
    state.maxScreenCount = 255;
    state.powerSource = 3;
    state.vmProvider = 2;
    // The tokens hold recognisable text, so the test can find them in the page message and then
    // show that printing hides them.
    state.vmToken = SecretString("vm-token-value");
    state.usbToken = SecretString("usb-token-value");
    state.pipelineInput = PipelineSix{9, 0, 15, 2, 3, 7};
    // The window's screen id 42 reaches the page as the text "42", as 64-bit ids do elsewhere.
    state.topology.windows.push_back(TopologyWindow{1, true, 42, {}});
    state.topology.windows[0].vm.rotation = 3;
    state.boxPing = 1.25;
    observer.OnStateFetched(state);
    const auto sent = frame->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->GetName(), "globalState");
    const auto list = sent[0]->GetArgumentList();
    ASSERT_EQ(list->GetSize(), 25u);
    EXPECT_EQ(Render(*list->GetValue(0)), "[\"gamepads\",\"streaming_profile\",\"audio_out_codec\"]");
    EXPECT_EQ(Render(*list->GetValue(2)), "{mode:\"locked\",control:\"undefined\"}");
    EXPECT_EQ(list->GetDictionary(5)->GetInt("total"), 5);
    EXPECT_EQ(list->GetDictionary(6)->GetString("userCodec"), "AV1");
    EXPECT_EQ(list->GetString(14), "laggy");
    EXPECT_EQ(list->GetString(16), "reliability");
    EXPECT_EQ(list->GetString(17), "opus");
    EXPECT_EQ(list->GetInt(19), 255);
    EXPECT_EQ(Render(*list->GetValue(20)),
              "{windows:[{id:1,is_main:true,screen_id:\"42\",vm:{resolution:{height:0,width:0,rate:0},scaling:1,"
              "orientation:270}}],screens:[]}");
    EXPECT_EQ(Render(*list->GetValue(21)), "{battery:\"???\"}");
    const auto vm = list->GetDictionary(22);
    // The key order is fixed by this check, and the tokens appear in plain text inside the message
    // meant for the page.
    EXPECT_EQ(vm->GetKeys(), (std::vector<CefString>{"ip", "port", "token", "usbToken", "environment", "miraboleUrl",
                                                     "messaging_url", "vmProvider", "sessionId"}));
    EXPECT_EQ(vm->GetString("token"), "vm-token-value");
    EXPECT_EQ(vm->GetString("usbToken"), "usb-token-value");
    EXPECT_EQ(vm->GetString("vmProvider"), "Unknown");
    EXPECT_EQ(Render(*list->GetDictionary(23)->GetValue("input")),
              "{decoder:\"\",renderer:\"undefined\",painter:\"AvDrmEGL\",codec:\"H264\",chroma:\"444\","
              "mode:\"Vaapi\"}");
    EXPECT_EQ(Render(*list->GetValue(24)), "{ping:{box:1.25,vm:0}}");
    // Printed forms of the state keep the tokens redacted.
    std::ostringstream printed;
    // Streaming the SecretString values must redact them, so the token text is absent from the
    // printed output.
    printed << state.vmToken << state.usbToken;
    EXPECT_EQ(printed.str().find("token-value"), std::string::npos);
}

}  // namespace
}  // namespace QOZ
