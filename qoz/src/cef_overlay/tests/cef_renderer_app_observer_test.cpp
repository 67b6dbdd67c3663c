#include "cef_overlay/cef_renderer_app_observer.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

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
            for (const auto& [key, member] : std::get<CefRefPtr<CefDictionaryValue>>(value.data)->Entries()) {
                out << separator << key << ':' << Render(member);
                separator = ",";
            }
            out << '}';
            break;
        }
        default:
            out << "?";
    }
    return out.str();
}

TEST(RendererAppObserver, NotificationsBecomeTheirPageMessages) {
    auto frame = std::make_shared<Testing::RecordingFrame>();
    CefRendererAppObserver observer(frame);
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
             info.rendererDuration = 4294967296ull + 3;
             info.viewportWidth = 1280;
             observer.OnDebugInfo(info);
         },
         "debugInfo[{renderer:{type:\"sdl\",fps:0,duration:3},decoder:{type:\"\",fps:0,duration:0},"
         "painter:{type:\"\"},viewport_width:1280,viewport_height:0},"
         "{ping:0,packet_loss:0,resolution_width:0,resolution_height:0}]"},
    };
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
