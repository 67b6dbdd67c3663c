// The C++ half of the page's `kestro` object: every posted call checked
// against the command table, callback ids, answers to refused calls,
// completions and events routed to the right context.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "helper/binding/cef_kestro_app_renderer.h"
#include "helper/binding/cef_v8_binding.h"

namespace KestroHelper {
namespace {

using KestroPlatform::CefProcessMessage;
using KestroPlatform::CefRefPtr;

// Flattens a message the binding sent into name[arg,...] so tests compare plain strings; doubles
// go through std::to_string and so show six decimals after a d prefix (59.94 becomes d59.940000),
// strings are single-quoted, and any other kind, such as null, prints as ?.
std::string Render(const CefProcessMessage& message) {
    std::string text = message.GetName() + "[";
    const auto& list = *message.GetArgumentList();
    for (std::size_t i = 0; i < list.GetSize(); ++i) {
        if (i) {
            text += ",";
        }
        switch (list.GetType(i)) {
            case KestroPlatform::VTYPE_BOOL:
                text += list.GetBool(i) ? "true" : "false";
                break;
            case KestroPlatform::VTYPE_INT:
                text += std::to_string(list.GetInt(i));
                break;
            case KestroPlatform::VTYPE_DOUBLE:
                text += "d" + std::to_string(list.GetDouble(i));
                break;
            case KestroPlatform::VTYPE_STRING:
                text += "'" + list.GetString(i) + "'";
                break;
            default:
                text += "?";
        }
    }
    return text + "]";
}

// A frame that records each message sent to the browser process; a send to any other process, or
// any send while failing is set, returns false and records nothing, which lets tests drive the
// binding's send-failure path.
class RecordingFrame : public KestroPlatform::CefFrame {
  public:
    bool SendProcessMessage(KestroPlatform::CefProcessId target,
                            const CefRefPtr<CefProcessMessage>& message) override {
        if (failing || target != KestroPlatform::PID_BROWSER) {
            return false;
        }
        sent.push_back(Render(*message));
        return true;
    }
    std::vector<std::string> sent;
    bool failing = false;
};

// A script context whose validity the test toggles; every function call succeeds and keeps its
// JSON arguments in delivered, in call order.
class RecordingContext : public CefV8Context {
  public:
    bool IsValid() const override { return valid; }
    bool ExecuteFunction(const std::string& argumentsJson) override {
        delivered.push_back(argumentsJson);
        return true;
    }
    bool valid = true;
    std::vector<std::string> delivered;
};

// Members are built in declaration order, so frame, context and logged exist before binding, which
// holds the first two and writes each log line into logged.
class BindingTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingFrame> frame = std::make_shared<RecordingFrame>();
    std::shared_ptr<RecordingContext> context = std::make_shared<RecordingContext>();
    std::vector<std::string> logged;
    CefV8Binding binding{frame, context, [this](std::string_view line) { logged.emplace_back(line); }};
};

struct CallCase {
    const char* payload;
    // The message the viewer receives, or empty when refused.
    const char* sent;
};

// Each payload is a JSON array of command name, typed argument pairs and callback id, and a call
// is sent only when all of it matches the command table.
TEST_F(BindingTest, CallsAreCheckedAgainstTheCommandTable) {
    // The refusals show the rules: names are case-sensitive, kind tags must be exact, an int must
    // be whole and fit 32 bits, a uint of 65536 or -1 is refused, null is no double, and a
    // missing, negative or string callback id rejects the call. quit with id 0 is refused although
    // 0 is the next expected id, so quit itself takes no callback id.
    const std::vector<CallCase> cases = {
        {R"(["grabMouse",[["bool",true]],null])", "grabMouse[true]"},
        {R"(["grabMouse",[["int",1]],null])", ""},
        {R"(["grabMouse",[],null])", ""},
        {R"(["grabMouse",[["bool",true],["bool",false]],null])", ""},
        {R"(["displayReset",[],null])", "displayReset[]"},
        {R"(["displayReset",[["int",1]],null])", ""},
        {R"(["displaySetResolution",[["int",2],["uint",1080],["uint",1920],["double",59.94],["double",1.5]],null])",
         "displaySetResolution[2,1080,1920,d59.940000,d1.500000]"},
        {R"(["displaySetResolution",[["int",2],["uint",65536],["uint",1920],["double",60],["double",1]],null])",
         ""},
        {R"(["displaySetResolution",[["int",2],["uint",-1],["uint",1920],["double",60],["double",1]],null])",
         ""},
        {R"(["displaySetResolution",[["int",2],["int",1080],["uint",1920],["double",60],["double",1]],null])",
         ""},
        {R"(["displaySetResolution",[["int",2],["uint",1080],["uint",1920],["string","60"],["double",1]],null])",
         ""},
        {R"(["sendMetric",[["string","m"],["string","1"],["string","{}"]],null])",
         "sendMetric['m','1','{}']"},
        {R"(["sendMetric",[["string","m"],["int",1],["string","{}"]],null])", ""},
        {R"(["getVmStats",[["int",-2147483648]],null])", "getVmStats[-2147483648]"},
        {R"(["getVmStats",[["int",2147483648]],null])", ""},
        {R"(["getVmStats",[["int",1.5]],null])", ""},
        {R"(["setBitrateRatio",[["double",null]],null])", ""},
        {R"(["openURL",[["string",""]],null])", "openURL['']"},
        {R"(["quit",[],null])", "quit[]"},
        {R"(["quit",[["bool",false]],null])", "quit[false]"},
        {R"(["quit",[["string","x"]],null])", ""},
        {R"(["quit",[],0])", ""},
        {R"(["setEventListener",[],null])", ""},
        {R"(["noSuchCommand",[],null])", ""},
        {R"(["GrabMouse",[["bool",true]],null])", ""},
        {R"(["grabMouse",[["boolean",true]],null])", ""},
        {R"(["grabMouse",[["bool",true]]])", ""},
        {R"(["grabMouse",[["bool",true]],-1])", ""},
        {R"(["grabMouse",[["bool",true]],"0"])", ""},
        {R"({"name":"grabMouse"})", ""},
        {"not json", ""},
    };
    // Clearing first keeps each case apart, and at most one message may leave per payload.
    for (const auto& c : cases) {
        frame->sent.clear();
        binding.Execute(c.payload);
        const std::string sent = frame->sent.empty() ? "" : frame->sent.front();
        EXPECT_EQ(sent, c.sent) << c.payload;
        EXPECT_LE(frame->sent.size(), 1u);
    }
    // setEventListener is never sent to the viewer, yet it counts as accepted and registers the
    // listener.
    EXPECT_TRUE(binding.HasListener());
    // Of the 31 payloads, 8 are sent and setEventListener is taken here, leaving 22 refused.
    EXPECT_EQ(binding.RefusedCalls(), 22u);
    // Refusals are logged up to a limit and never with the payload.
    EXPECT_EQ(logged.size(), CefV8Binding::kMaxLoggedRefusals);
    // The first refusal is the int passed where grabMouse takes a bool.
    EXPECT_EQ(logged.front(), "page call refused: wrong argument kind");
    // The one refused call that named a well-formed callback id is answered.
    EXPECT_EQ(context->delivered,
              (std::vector<std::string>{R"(["completed",0,"CALL_REJECTED"])", R"(["unregistered",0])"}));
}

// The string alone is kMaxPageCallBytes long, so the wrapped payload is over the limit; the logged
// reason is the size and not a JSON error, which shows the check comes before parsing.
TEST_F(BindingTest, OversizedPayloadIsRefusedBeforeParsing) {
    const std::string big =
        R"(["openURL",[["string",")" + std::string(kMaxPageCallBytes, 'a') + R"("]],null])";
    EXPECT_FALSE(binding.Execute(big));
    EXPECT_TRUE(frame->sent.empty());
    EXPECT_EQ(logged.at(0), "page call refused: too large");
}

// Ids must follow the script's own counter from 0, and an accepted id is appended as the message's
// last argument.
TEST_F(BindingTest, CallbackIdsFollowTheScriptsCounterAndRefusedCallsAreAnswered) {
    EXPECT_TRUE(binding.Execute(R"(["fetchGlobalState",[],0])"));
    EXPECT_TRUE(binding.Execute(R"(["grabMouse",[["bool",true]],1])"));
    EXPECT_EQ(frame->sent, (std::vector<std::string>{"fetchGlobalState[0]", "grabMouse[true,1]"}));

    // A call the script let through but that fails here uses its id up and
    // is answered, so its callback is not left waiting.
    EXPECT_FALSE(binding.Execute(R"(["grabMouse",[["int",1]],2])"));
    EXPECT_EQ(context->delivered,
              (std::vector<std::string>{R"(["completed",2,"CALL_REJECTED"])", R"(["unregistered",2])"}));
    // The refused id 2 is already out of the table, so the next expected id is 3.
    EXPECT_FALSE(binding.Callbacks().Contains(2));
    context->delivered.clear();

    // An id out of turn is refused; an id that belongs to a live callback
    // is not answered (that would complete someone else's command).
    EXPECT_FALSE(binding.Execute(R"(["displayReset",[],7])"));
    EXPECT_EQ(context->delivered,
              (std::vector<std::string>{R"(["completed",7,"CALL_REJECTED"])", R"(["unregistered",7])"}));
    context->delivered.clear();
    EXPECT_FALSE(binding.Execute(R"(["displayReset",[],0])"));
    EXPECT_TRUE(context->delivered.empty());
    EXPECT_TRUE(binding.Callbacks().Contains(0));

    // Refusing 7 and 0 left the counter alone, so 3, the id after the used-up 2, is accepted.
    EXPECT_TRUE(binding.Execute(R"(["displayReset",[],3])"));
    EXPECT_EQ(frame->sent.back(), "displayReset[3]");
}

// A call that passes every check but cannot be sent is answered like a refusal and leaves no
// pending entry behind.
TEST_F(BindingTest, SendFailureAnswersTheCallback) {
    frame->failing = true;
    EXPECT_FALSE(binding.Execute(R"(["shutdown",[],0])"));
    EXPECT_EQ(context->delivered,
              (std::vector<std::string>{R"(["completed",0,"CALL_REJECTED"])", R"(["unregistered",0])"}));
    EXPECT_EQ(binding.Callbacks().Size(), 0u);
}

// Taking the largest id wraps the counter to 0, then skips 0 and 1 because they are pending, so
// Peek gives 2; taking 0 again fails while it is still held.
TEST(CallbackTable, WrapsPastTheLargestIdSkippingIdsInUse) {
    CallbackTable table;
    ASSERT_TRUE(table.Take(0, true));
    ASSERT_TRUE(table.Take(1, true));
    table.SetNextForTest(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(table.Peek(), std::numeric_limits<int32_t>::max());
    ASSERT_TRUE(table.Take(std::numeric_limits<int32_t>::max(), false));
    EXPECT_EQ(table.Peek(), 2);
    EXPECT_FALSE(table.Take(0, true));
    EXPECT_TRUE(table.Take(2, true));

    // Once kMaxPending ids are held Peek has nothing to offer; erasing 5 frees a slot, yet Peek
    // goes on from the counter at kMaxPending instead of reusing 5.
    CallbackTable full;
    for (int32_t id = 0; id < static_cast<int32_t>(CallbackTable::kMaxPending); ++id) {
        ASSERT_TRUE(full.Take(id, true));
    }
    EXPECT_EQ(full.Peek(), std::nullopt);
    EXPECT_TRUE(full.Erase(5));
    EXPECT_EQ(full.Peek(), static_cast<int32_t>(CallbackTable::kMaxPending));
}

// Builds a viewer reply carrying the callback id first; only onCmdCompleted gets a second
// argument, the error string or null for success.
CefRefPtr<CefProcessMessage> Message(const std::string& name, int32_t id, const char* error = nullptr) {
    auto message = CefProcessMessage::Create(name);
    message->GetArgumentList()->SetInt(0, id);
    if (name == "onCmdCompleted") {
        if (error) {
            message->GetArgumentList()->SetString(1, error);
        } else {
            message->GetArgumentList()->SetNull(1);
        }
    }
    return message;
}

// A callback keeps receiving completions until the viewer unregisters it: both completions for 0
// arrive, the unknown id 9 and a completion after unregistering return false, and a repeated
// unregister is accepted but delivers nothing.
TEST_F(BindingTest, CompletionsReachTheirCallbackUntilUnregistered) {
    ASSERT_TRUE(binding.Execute(R"(["fetchGlobalState",[],0])"));
    EXPECT_TRUE(binding.OnProcessMessageReceived(*Message("onCmdCompleted", 0)));
    EXPECT_TRUE(binding.OnProcessMessageReceived(*Message("onCmdCompleted", 0, "WINDOW_NOT_FOUND")));
    EXPECT_FALSE(binding.OnProcessMessageReceived(*Message("onCmdCompleted", 9)));
    EXPECT_TRUE(binding.OnProcessMessageReceived(*Message("onCbUnregistered", 0)));
    EXPECT_FALSE(binding.OnProcessMessageReceived(*Message("onCmdCompleted", 0)));
    EXPECT_TRUE(binding.OnProcessMessageReceived(*Message("onCbUnregistered", 0)));
    EXPECT_EQ(context->delivered,
              (std::vector<std::string>{R"(["completed",0,null])", R"(["completed",0,"WINDOW_NOT_FOUND"])",
                                        R"(["unregistered",0])"}));
}

// Events are acknowledged with no listener but not delivered until setEventListener; then the bool
// argument becomes data.status, an unknown message name returns false, and with the context
// invalid the event is counted as dropped instead of delivered.
TEST_F(BindingTest, EventsReachOnlyASetListenerInAValidContext) {
    auto event = CefProcessMessage::Create("fullscreen");
    event->GetArgumentList()->SetBool(0, true);
    EXPECT_TRUE(binding.OnProcessMessageReceived(*event));
    EXPECT_TRUE(context->delivered.empty());

    ASSERT_TRUE(binding.Execute(R"(["setEventListener",[],null])"));
    EXPECT_TRUE(binding.OnProcessMessageReceived(*event));
    EXPECT_EQ(context->delivered,
              (std::vector<std::string>{R"(["event",{"type":"fullscreen","data":{"status":true}}])"}));
    EXPECT_FALSE(binding.OnProcessMessageReceived(*CefProcessMessage::Create("rendererReady")));

    context->valid = false;
    EXPECT_TRUE(binding.OnProcessMessageReceived(*event));
    EXPECT_EQ(context->delivered.size(), 1u);
    EXPECT_EQ(binding.DroppedEvents(), 1u);
}

// The binding attaches only to a main-frame context whose origin equals the page origin given at
// construction, port included; until then viewer messages are not handled.
TEST(CefKestroAppRenderer, OnlyTheTopFrameOfThePagesOriginGetsTheBinding) {
    auto frame = std::make_shared<RecordingFrame>();
    CefKestroAppRenderer app("https://overlay.example:8443", frame);
    auto sub = std::make_shared<RecordingContext>();
    auto first = std::make_shared<RecordingContext>();
    auto second = std::make_shared<RecordingContext>();
    auto foreign = std::make_shared<RecordingContext>();

    EXPECT_FALSE(app.OnProcessMessageReceived(*Message("onCbUnregistered", 0)));
    EXPECT_FALSE(app.OnContextCreated(sub, false, "https://overlay.example:8443"));
    EXPECT_EQ(app.Binding(), nullptr);

    ASSERT_TRUE(app.OnContextCreated(first, true, "https://overlay.example:8443"));
    EXPECT_TRUE(app.OnPageCall(first.get(), R"(["fetchGlobalState",[],0])"));
    // A call from any context other than the bound one is refused.
    EXPECT_FALSE(app.OnPageCall(sub.get(), R"(["fetchGlobalState",[],1])"));

    // A reload: the old callbacks go with the old context, ids start at 0.
    ASSERT_TRUE(app.OnContextCreated(second, true, "https://overlay.example:8443"));
    // After the reload the first context's id 0 has no callback to reach.
    EXPECT_FALSE(app.OnProcessMessageReceived(*Message("onCmdCompleted", 0)));
    EXPECT_FALSE(app.OnPageCall(first.get(), R"(["fetchGlobalState",[],1])"));
    EXPECT_TRUE(app.OnPageCall(second.get(), R"(["fetchGlobalState",[],0])"));
    EXPECT_EQ(frame->sent, (std::vector<std::string>{"fetchGlobalState[0]", "fetchGlobalState[0]"}));

    // Another origin in the top frame gets nothing, and the old binding ends.
    EXPECT_FALSE(app.OnContextCreated(foreign, true, "https://evil.example"));
    EXPECT_EQ(app.Binding(), nullptr);

    ASSERT_TRUE(app.OnContextCreated(first, true, "https://overlay.example:8443"));
    // Releasing a context that is not bound leaves the binding; releasing the bound one ends it.
    app.OnContextReleased(second.get());
    EXPECT_NE(app.Binding(), nullptr);
    app.OnContextReleased(first.get());
    EXPECT_EQ(app.Binding(), nullptr);
    EXPECT_EQ(app.RefusedContexts(), 2u);
}

}  // namespace
}  // namespace KestroHelper
