// The page binding driven by the browser's debugging protocol: which
// contexts get the binding, which posted calls get through, and how
// deliveries are sent back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helper/binding/page_bridge.h"

namespace KestroHelper {
namespace {

using Json = KestroPlatform::DevToolsJson;
using KestroPlatform::DevToolsEvent;

class RecordingFrame : public KestroPlatform::CefFrame {
  public:
    bool SendProcessMessage(
        KestroPlatform::CefProcessId,
        const KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>& message) override {
        sent.push_back(message->GetName());
        return true;
    }
    std::vector<std::string> sent;
};

class PageBridgeTest : public ::testing::Test {
  protected:
    // Builds an event in session "S1" by default, the session the bridge below was given, so only
    // an explicit other session falls outside it.
    DevToolsEvent Event(const std::string& method, Json params, const std::string& session = "S1") {
        return DevToolsEvent{method, std::move(params), session};
    }
    // Context-created event with the origin, frame id and isDefault flag nested under
    // context.auxData; isDefault defaults to true.
    DevToolsEvent Created(int64_t id, const std::string& origin, const std::string& frame,
                          bool isDefault = true) {
        return Event("Runtime.executionContextCreated",
                     {{"context",
                       {{"id", id},
                        {"origin", origin},
                        {"auxData", {{"isDefault", isDefault}, {"frameId", frame}}}}}});
    }
    // Binding-called event whose name defaults to "__kb", the binding name the bridge was
    // constructed with.
    DevToolsEvent Called(int64_t context, const std::string& payload, const std::string& name = "__kb") {
        return Event("Runtime.bindingCalled",
                     {{"name", name}, {"payload", payload}, {"executionContextId", context}});
    }

    std::vector<Json> written;
    // Each outgoing text loses its last character before it is parsed as JSON and kept, so tests
    // can inspect the commands the bridge writes; the writer always reports success.
    KestroPlatform::DevToolsClient client{[this](const std::string& text) {
                                              written.push_back(Json::parse(text.substr(0, text.size() - 1)));
                                              return true;
                                          },
                                          [] { return int64_t{0}; }, nullptr};
    std::shared_ptr<RecordingFrame> frame = std::make_shared<RecordingFrame>();
    CefKestroAppRenderer app{"https://overlay.example", frame};
    // Session "S1", main frame "F1", binding "__kb" and delivery function "__kd"; the helpers'
    // defaults are chosen to match these.
    PageBridge bridge{client, app, "S1", "F1", "__kb", "__kd"};
};

TEST_F(PageBridgeTest, OnlyTheTopFramesDefaultContextOfThePageGetsTheBinding) {
    // Refused for being in frame F2, not F1; the next context is refused for not being the default
    // one, which makes the two refusals counted below.
    bridge.OnEvent(Created(1, "https://overlay.example", "F2"));
    bridge.OnEvent(Created(2, "https://overlay.example", "F1", false));
    // Only context 3, default and in frame F1, gets the binding.
    bridge.OnEvent(Created(3, "https://overlay.example", "F1"));
    EXPECT_EQ(app.RefusedContexts(), 2u);
    bridge.OnEvent(Called(1, R"(["displayReset",[],null])"));
    bridge.OnEvent(Called(3, R"(["displayReset",[],null])"));
    bridge.OnEvent(Called(3, R"(["displayReset",[],null])", "other"));
    bridge.OnEvent(
        Event("Runtime.bindingCalled", {{"name", "__kb"}, {"payload", 5}, {"executionContextId", 3}}));
    // Payload one byte longer than kMaxPageCallBytes.
    bridge.OnEvent(Called(3, std::string(kMaxPageCallBytes + 1, ' ')));
    // Another session's events are not the page's.
    bridge.OnEvent(Event(
        "Runtime.bindingCalled",
        {{"name", "__kb"}, {"payload", R"(["displayReset",[],null])"}, {"executionContextId", 3}}, "S2"));
    EXPECT_EQ(frame->sent, (std::vector<std::string>{"displayReset"}));
    // Four refusals: the call on unbound context 1, the name "other", the numeric payload and the
    // oversized payload. The session "S2" event is dropped without being counted.
    EXPECT_EQ(bridge.RefusedCalls(), 4u);
}

TEST_F(PageBridgeTest, DeliveriesAreFunctionCallsWithJsonArgumentsUntilTheContextGoes) {
    bridge.OnEvent(Created(7, "https://overlay.example", "F1"));
    bridge.OnEvent(Called(7, R"(["setEventListener",[],null])"));
    auto event = KestroPlatform::CefProcessMessage::Create("showPopup");
    // The argument holds quotes and script text; the checks below show it arrives only as JSON
    // data inside arguments, never inside functionDeclaration.
    event->GetArgumentList()->SetString(0, "shutdown\"); alert(1); (\"");
    EXPECT_TRUE(app.OnProcessMessageReceived(*event));
    ASSERT_EQ(written.size(), 1u);
    const Json& command = written[0];
    EXPECT_EQ(command["method"], "Runtime.callFunctionOn");
    EXPECT_EQ(command["sessionId"], "S1");
    EXPECT_EQ(command["params"]["executionContextId"], 7);
    // The declaration names only the delivery function "__kd"; message contents travel separately
    // in arguments.
    EXPECT_EQ(command["params"]["functionDeclaration"], "function (m) { return globalThis[\"__kd\"](m); }");
    // The message name "showPopup" becomes the event's type, and string argument 0 becomes
    // data.type.
    EXPECT_EQ(command["params"]["arguments"].dump(),
              R"([{"value":["event",{"type":"showPopup","data":{"type":"shutdown\"); alert(1); (\""}}]}])");

    // After this, no binding is left, the message goes unhandled, later calls on context 7 are not
    // forwarded, and nothing more is written.
    bridge.OnEvent(Event("Runtime.executionContextDestroyed", {{"executionContextId", 7}}));
    EXPECT_EQ(app.Binding(), nullptr);
    EXPECT_FALSE(app.OnProcessMessageReceived(*event));
    bridge.OnEvent(Called(7, R"(["displayReset",[],null])"));
    EXPECT_TRUE(frame->sent.empty());
    EXPECT_EQ(written.size(), 1u);
}

}  // namespace
}  // namespace KestroHelper
