// The application interface's gate and completions: every operation in every
// life-cycle state, on a loop whose handler only records what reaches it.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app_fixture.h"
#include "app_interface/shortcuts.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

using QOZ::AppState;
using QOZ::CmdCallback;

// Fails the test on a second answer; the answers outlive the callback.
class CountingCallback : public QOZ::CmdCompletionCb {
  public:
    // Shares the answers vector with its Counted, so results stay readable after the App destroys
    // the callback. A second answer fails the test.
    explicit CountingCallback(std::shared_ptr<std::vector<int32_t>> answers) : answers(std::move(answers)) {}
    void OnCompleted(int32_t result) override {
        answers->push_back(result);
        EXPECT_EQ(answers->size(), 1u) << "answered twice";
    }

  private:
    std::shared_ptr<std::vector<int32_t>> answers;
};

// Each Make returns a new callback that writes into the same vector. Copies of Counted share that
// vector too, which keeps answers readable wherever the copy lives.
struct Counted {
    std::shared_ptr<std::vector<int32_t>> answers = std::make_shared<std::vector<int32_t>>();
    CmdCallback Make() const { return std::make_unique<CountingCallback>(answers); }
};

// Visits the event and keeps a pointer only when the held type is exactly T; any other type gives
// nullptr. The pointer points into the event, so it is valid only while that event is alive.
template <typename T>
const T* As(const KestroEvent& event) {
    const T* found = nullptr;
    VisitKestroEvent(
        [&found](const auto& inner) {
            if constexpr (std::is_same_v<std::decay_t<decltype(inner)>, T>) {
                found = &inner;
            }
        },
        event);
    return found;
}

// Running refuses with APP_INVALID_STATE in any state but Running. None never refuses. NotStopped
// refuses with -1 only when Stopped.
enum class Gate { Running, None, NotStopped };

// How an operation answers its callback when it is not refused: through the
// posted event (the recording handler never answers, so the discarded event
// answers -1929), or itself with a fixed value.
constexpr int32_t kThroughEvent = 1;

// One row per App operation: how to call it, its state gate, and what the test expects to reach
// the loop and the callback.
struct Op {
    const char* name;
    // Operations without a callback parameter ignore the CmdCallback they are handed.
    std::function<int(QOZ::App&, CmdCallback)> call;
    Gate gate;
    int32_t answer;     // kThroughEvent, or the value the operation answers itself
    // False for SetAutomaticMultiscreen and SendMetric, which answer without posting.
    bool postsEvent;    // an event reaches the loop when not refused
    // False for operations whose call drops the callback. The test then only checks that nothing
    // answered.
    bool hasCallback = true;
};

// Rebuilt on each call. The pad and key shortcuts are captured by value, so each lambda owns its
// copy.
std::vector<Op> AllOperations() {
    using App = QOZ::App;
    QOZ::GamepadShortcut pad;
    pad.id = 7;
    pad.buttons = {6, 8};
    QOZ::KeyboardShortcut key;
    key.id = 8;
    return {
        {"ToggleFullscreen", [](App& a, CmdCallback c) { return a.ToggleFullscreen(std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"ToggleMouseModeRequest", [](App& a, CmdCallback c) { return a.ToggleMouseModeRequest(true, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"ToggleOverlay", [](App& a, CmdCallback c) { return a.ToggleOverlay(std::move(c)); }, Gate::None,
         kThroughEvent, true},
        {"ToggleStatsOverlay", [](App& a, CmdCallback c) { return a.ToggleStatsOverlay(std::move(c)); }, Gate::None,
         kThroughEvent, true},
        {"SetMouseControl", [](App& a, CmdCallback c) { return a.SetMouseControl(MouseControl::User, std::move(c)); },
         Gate::None, kThroughEvent, true},
        {"SetMouseMode",
         [](App& a, CmdCallback c) { return a.SetMouseMode(QOZ::MouseUserState::Locked, std::move(c)); }, Gate::None,
         kThroughEvent, true},
        {"Restart", [](App& a, CmdCallback c) { return a.Restart(std::move(c)); }, Gate::Running, kThroughEvent, true},
        {"SetStreamingProfile", [](App& a, CmdCallback c) { return a.SetStreamingProfile(2, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"SetAudioOutCodec", [](App& a, CmdCallback c) { return a.SetAudioOutCodec(1, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SetBitrate", [](App& a, CmdCallback c) { return a.SetBitrate(5000000, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SetCodec", [](App& a, CmdCallback c) { return a.SetCodec(2, std::move(c)); }, Gate::Running, kThroughEvent,
         true},
        {"SetBitrateRatio", [](App& a, CmdCallback c) { return a.SetBitrateRatio(0.3f, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SetVideoChroma", [](App& a, CmdCallback c) { return a.SetVideoChroma(2, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SetAutomaticFramerate", [](App& a, CmdCallback c) { return a.SetAutomaticFramerate(true, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"GrabKeyboard", [](App& a, CmdCallback c) { return a.GrabKeyboard(true, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"GrabMouse", [](App& a, CmdCallback c) { return a.GrabMouse(true, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"EnableRecording", [](App& a, CmdCallback c) { return a.EnableRecording(true, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"ListRecordingDevices", [](App& a, CmdCallback c) { return a.ListRecordingDevices(std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"SelectRecordingDevice", [](App& a, CmdCallback c) { return a.SelectRecordingDevice(3, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"FollowDefaultRecording", [](App& a, CmdCallback c) { return a.FollowDefaultRecording(std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"SelectRecordingDeviceByKind",
         [](App& a, CmdCallback c) { return a.SelectRecordingDeviceByKind(3, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"ResetDisplay", [](App& a, CmdCallback c) { return a.ResetDisplay(std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SetResolution",
         [](App& a, CmdCallback c) { return a.SetResolution(1, 2560, 1440, 60.0f, 2.0f, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"ApplyCurrentScreen", [](App& a, CmdCallback c) { return a.ApplyCurrentScreen(1, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"SetFitToScreenMode", [](App& a, CmdCallback c) { return a.SetFitToScreenMode(false, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"OpenWindow", [](App& a, CmdCallback c) { return a.OpenWindow(500, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"CloseWindow", [](App& a, CmdCallback c) { return a.CloseWindow(2, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SetAutomaticMultiscreen",
         [](App& a, CmdCallback c) { return a.SetAutomaticMultiscreen(false, std::move(c)); }, Gate::None, 0, false},
        {"SendWindowEvent14", [](App& a, CmdCallback) { return a.SendWindowEvent14(1); }, Gate::Running, 0, true,
         false},
        {"SendWindowEvent15", [](App& a, CmdCallback) { return a.SendWindowEvent15(1); }, Gate::Running, 0, true,
         false},
        {"SendWindowEvent", [](App& a, CmdCallback) { return a.SendWindowEvent(1, 3, 4); }, Gate::Running, 0, true,
         false},
        {"AddScreen", [](App& a, CmdCallback) { return a.AddScreen(9); }, Gate::Running, 0, true, false},
        {"RemoveScreen", [](App& a, CmdCallback) { return a.RemoveScreen(9); }, Gate::Running, 0, true, false},
        {"GetVmStats", [](App& a, CmdCallback c) { return a.GetVmStats(5, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SendMouseMotion",
         [](App& a, CmdCallback) { return a.SendMouseMotion(1, QOZ::MouseMotion{MouseRelativeMotion{3, -4}}); },
         Gate::Running, 0, true, false},
        {"SendMouseButton", [](App& a, CmdCallback) { return a.SendMouseButton(1, 1, 2, 30, 40, true); },
         Gate::Running, 0, true, false},
        {"SendMouseWheel", [](App& a, CmdCallback) { return a.SendMouseWheel(1, -2, 3); }, Gate::Running, 0, true,
         false},
        {"SendKeyboardEvent", [](App& a, CmdCallback) { return a.SendKeyboardEvent(0x1E, true); }, Gate::Running, 0,
         true, false},
        {"SendKeyboardScancode", [](App& a, CmdCallback) { return a.SendKeyboardScancode(0x41, true); },
         Gate::Running, 0, true, false},
        {"SendKeyboardEventRaw", [](App& a, CmdCallback) { return a.SendKeyboardEventRaw(0xE9, false); },
         Gate::Running, 0, true, false},
        {"GetGamepadList", [](App& a, CmdCallback c) { return a.GetGamepadList(std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"SetGamepadCompatibilityMode",
         [](App& a, CmdCallback c) { return a.SetGamepadCompatibilityMode(true, std::move(c)); }, Gate::Running,
         kThroughEvent, true},
        {"ToggleGamepadToMouse", [](App& a, CmdCallback c) { return a.ToggleGamepadToMouse(2, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"ToggleDynamicBitrate", [](App& a, CmdCallback c) { return a.ToggleDynamicBitrate(std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"FetchState", [](App& a, CmdCallback c) { return a.FetchState(std::move(c)); }, Gate::None, kThroughEvent,
         true},
        {"Shutdown", [](App& a, CmdCallback c) { return a.Shutdown(std::move(c)); }, Gate::Running, kThroughEvent,
         true},
        {"Quit", [](App& a, CmdCallback) { return a.Quit(QOZ::QuitReason::Overlay); }, Gate::Running, 0, true, false},
        {"OpenURL", [](App& a, CmdCallback c) { return a.OpenURL("https://kestro.example/", std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"SendMetric",
         [](App& a, CmdCallback c) { return a.SendMetric("page", "load", R"({"ms":12})", std::move(c)); },
         Gate::Running, 0, false},
        {"StartDebugInfo", [](App& a, CmdCallback c) { return a.StartDebugInfo(std::move(c)); }, Gate::Running, 0,
         true},
        {"StopDebugInfo", [](App& a, CmdCallback c) { return a.StopDebugInfo(std::move(c)); }, Gate::Running, 0,
         true},
        {"EnableClipboardSync", [](App& a, CmdCallback c) { return a.EnableClipboardSync(false, std::move(c)); },
         Gate::Running, kThroughEvent, true},
        {"AddGamepadShortcut", [pad](App& a, CmdCallback c) { return a.AddGamepadShortcut(pad, std::move(c)); },
         Gate::NotStopped, kThroughEvent, true},
        {"AddKeyboardShortcut", [key](App& a, CmdCallback c) { return a.AddKeyboardShortcut(key, std::move(c)); },
         Gate::NotStopped, kThroughEvent, true},
        {"RemoveShortcut", [](App& a, CmdCallback c) { return a.RemoveShortcut(5, std::move(c)); }, Gate::NotStopped,
         kThroughEvent, true},
        {"ClearShortcuts", [](App& a, CmdCallback c) { return a.ClearShortcuts(std::move(c)); }, Gate::NotStopped,
         kThroughEvent, true},
        {"SendFiles", [](App& a, CmdCallback c) { return a.SendFiles({"/tmp/a.txt"}, std::move(c)); }, Gate::None,
         kThroughEvent, true},
        {"CancelTransfer", [](App& a, CmdCallback c) { return a.CancelTransfer("42", std::move(c)); }, Gate::None,
         kThroughEvent, true},
        {"ForceTraceroute", [](App& a, CmdCallback c) { return a.ForceTraceroute(std::move(c)); }, Gate::Running,
         kThroughEvent, true},
    };
}

// An App whose loop hands every event to a recorder instead of the App.
class RecordingLoopTest : public AppFixture {
  protected:
    // Creates the App without initializing it and registers the recorder on the window manager, so
    // events the App posts accumulate in recorded.
    void BuildRecording() {
        app = std::make_shared<QOZ::App>(options, platform, windows, caps, factory);
        windows->RegisterEventHandler([this](const KestroEvent& event) { recorded.push_back(event); });
    }
    std::vector<KestroEvent> recorded;
};

// Runs each table row in each of the four states and derives the expected result, the posted-event
// count and the answers from the row's gate.
TEST_F(RecordingLoopTest, EveryOperationInEveryStateAnswersOnce) {
    BuildRecording();
    const std::vector<AppState> states = {AppState::Initializing, AppState::Running, AppState::Stopping,
                                          AppState::Stopped};
    for (const Op& op : AllOperations()) {
        for (const AppState appState : states) {
            SCOPED_TRACE(std::string(op.name) + " in " + std::string(QOZ::AppStateName(appState)));
            // Forces the state without running any life-cycle step.
            app->SetStateForTest(appState);
            Counted counted;
            // The return value is taken before RunPending hands any posted task to the recorder.
            const int result = op.call(*app, counted.Make());
            windows->loop.RunPending();

            bool refused = false;
            int32_t refusal = 0;
            switch (op.gate) {
                case Gate::Running:
                    refused = appState != AppState::Running;
                    refusal = APP_INVALID_STATE;
                    break;
                case Gate::None:
                    break;
                case Gate::NotStopped:
                    refused = appState == AppState::Stopped;
                    refusal = -1;
                    break;
            }
            // Refused calls return the refusal code; all others return 0.
            EXPECT_EQ(result, refused ? refusal : 0);
            // An event reaches the recorder only when the call was not refused and the operation
            // posts one.
            EXPECT_EQ(recorded.size(), (!refused && op.postsEvent) ? 1u : 0u);
            if (!op.hasCallback) {
                EXPECT_TRUE(counted.answers->empty());
                recorded.clear();
                continue;
            }
            if (refused) {
                EXPECT_EQ(*counted.answers, std::vector<int32_t>{refusal});
            } else if (op.answer == kThroughEvent) {
                // Carried by the event: unanswered until the event goes away
                // undelivered to any real handler.
                EXPECT_TRUE(counted.answers->empty());
                // Clearing destroys the only stored copy of the event. The callback it carried is
                // then answered exactly once with CALL_REJECTED.
                recorded.clear();
                EXPECT_EQ(*counted.answers, std::vector<int32_t>{CALL_REJECTED});
            } else {
                EXPECT_EQ(*counted.answers, std::vector<int32_t>{op.answer});
            }
            recorded.clear();
        }
    }
    // After every row and state, nothing may be left queued on the loop.
    EXPECT_EQ(windows->loop.PendingTaskCount(), 0u);
}

// Each call uses a null callback. Each field is checked in the event it posts, in call order.
TEST_F(RecordingLoopTest, OperationsPackTheirArguments) {
    BuildRecording();
    app->SetStateForTest(AppState::Running);
    EXPECT_EQ(app->SendMouseButton(4, 1, 2, 30, 40, true), 0);
    EXPECT_EQ(app->SelectRecordingDeviceByKind(3, nullptr), 0);
    EXPECT_EQ(app->SelectRecordingDevice(3, nullptr), 0);
    EXPECT_EQ(app->SetResolution(2, 2560, 1440, 60.0f, 2.0f, nullptr), 0);
    EXPECT_EQ(app->SendKeyboardScancode(0x41, true), 0);
    EXPECT_EQ(app->SendKeyboardScancode(0x07, true), 0);
    EXPECT_EQ(app->SendMouseWheel(1, -2, 3), 0);
    EXPECT_EQ(app->SetCodec(3, nullptr), 0);
    EXPECT_EQ(app->CancelTransfer("18446744073709551615", nullptr), 0);
    windows->loop.RunPending();
    ASSERT_EQ(recorded.size(), 9u);

    const auto* button = As<KestroMouseButtonEvent>(recorded[0]);
    ASSERT_NE(button, nullptr);
    // SendMouseButton's arguments map in order to windowId 4, source 1, button 2, x 30, y 40 and
    // pressed.
    EXPECT_EQ(button->positionKind, 1);
    EXPECT_EQ(button->button, 2);
    EXPECT_TRUE(button->pressed);
    EXPECT_EQ(button->source, 1);
    EXPECT_EQ(button->x, 30);
    EXPECT_EQ(button->y, 40);
    EXPECT_EQ(button->windowId, 4);

    const auto* byKind = As<KestroAudioDevicesSelectRecordingDeviceEvent>(recorded[1]);
    ASSERT_NE(byKind, nullptr);
    // By kind, the argument 3 is stored as selector 2, one lower. By id, the argument 3 is stored
    // unchanged.
    EXPECT_EQ(byKind->selector, 2u);
    EXPECT_TRUE(byKind->byKind);
    const auto* byId = As<KestroAudioDevicesSelectRecordingDeviceEvent>(recorded[2]);
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->selector, 3u);
    EXPECT_FALSE(byId->byKind);

    const auto* resolution = As<KestroDisplaySetResolutionEvent>(recorded[3]);
    ASSERT_NE(resolution, nullptr);
    EXPECT_EQ(resolution->windowId, 2);
    EXPECT_EQ(resolution->width, 2560);
    EXPECT_EQ(resolution->height, 1440);
    EXPECT_FLOAT_EQ(resolution->refreshRate, 60.0f);
    EXPECT_FLOAT_EQ(resolution->scale, 2.0f);

    const auto* key = As<KestroKeyboardEvent>(recorded[4]);
    ASSERT_NE(key, nullptr);
    // The scancode call fills virtualKey and leaves scanCode 0.
    EXPECT_EQ(key->virtualKey, 0x41);
    EXPECT_EQ(key->scanCode, 0);
    const auto* unassigned = As<KestroKeyboardEvent>(recorded[5]);
    ASSERT_NE(unassigned, nullptr);
    // 0x07 comes out with virtualKey 0.
    EXPECT_EQ(unassigned->virtualKey, 0);

    const auto* wheel = As<KestroMouseWheelEvent>(recorded[6]);
    ASSERT_NE(wheel, nullptr);
    EXPECT_DOUBLE_EQ(wheel->horizontal, -2.0);
    EXPECT_DOUBLE_EQ(wheel->vertical, 3.0);

    const auto* codec = As<KestroAppSetCodecEvent>(recorded[7]);
    ASSERT_NE(codec, nullptr);
    // SetCodec carries clientId -1 and marks the change as a user request.
    EXPECT_EQ(codec->clientId, -1);
    EXPECT_EQ(codec->codec, static_cast<VideoCodecEnum>(3));
    EXPECT_TRUE(codec->userRequest);

    const auto* cancel = As<KestroAppCancelFileTransferEvent>(recorded[8]);
    ASSERT_NE(cancel, nullptr);
    // The largest uint64 value parses without loss.
    EXPECT_EQ(cancel->transferId, 18446744073709551615ull);
}

// Uses the real handlers, once after a full start and once on a never-started App forced to
// Running.
TEST_F(AppFixture, EveryCallbackIsAnsweredOnceByTheRealHandlers) {
    // With a client (a started App) and without one (never started).
    for (const bool withClient : {true, false}) {
        SCOPED_TRACE(withClient ? "with a client" : "without a client");
        if (withClient) {
            ASSERT_EQ(BuildAndInit(), 0);
        } else {
            app.reset();
            Build();
            app->SetStateForTest(AppState::Running);
        }
        std::vector<std::pair<std::string, Counted>> calls;
        for (const Op& op : AllOperations()) {
            const std::string name = op.name;
            // Calls without a callback have nothing to count. Shutdown and Restart are left out.
            if (!op.hasCallback || name == "Shutdown" || name == "Restart") {
                continue;
            }
            Counted counted;
            // The return value is ignored; only the number of answers matters here.
            op.call(*app, counted.Make());
            windows->loop.RunPending();
            calls.emplace_back(name, counted);
        }
        // GrabMouse left the overlay holding the mouse, which holds the
        // gamepad-to-mouse toggle back until it lets go.
        app->GrabMouse(false, nullptr);
        windows->loop.RunPending();
        // Every operation that took a callback must have been answered exactly once.
        for (const auto& [name, counted] : calls) {
            EXPECT_EQ(counted.answers->size(), 1u) << name;
        }
        app->WaitForDiagnosis();
    }
}

// No handler is ever registered, so the window manager keeps the GrabMouse event instead of
// delivering it.
TEST_F(AppFixture, EventsKeptBeforeAHandlerAreAnsweredWhenTheLoopGoesAway) {
    auto loop = std::make_shared<FakeWindowManager>();
    windows = loop;
    app = std::make_shared<QOZ::App>(options, platform, windows, caps, factory);
    app->SetStateForTest(AppState::Running);
    Counted counted;
    EXPECT_EQ(app->GrabMouse(true, counted.Make()), 0);
    EXPECT_EQ(windows->KeptEventCount(), 1u);
    EXPECT_TRUE(counted.answers->empty());
    // The App, windows and loop all refer to the same manager, so all three must be released
    // before the kept event is destroyed. That answers the callback with CALL_REJECTED.
    app.reset();
    windows.reset();
    loop.reset();
    EXPECT_EQ(*counted.answers, std::vector<int32_t>{CALL_REJECTED});
}

// Unlike GrabMouse, shortcut calls with no handler are refused at once. Each returns -1, answers
// -1 and keeps nothing.
TEST_F(AppFixture, ShortcutsWithoutAHandlerAreRefusedAndNeverReplayed) {
    app = std::make_shared<QOZ::App>(options, platform, windows, caps, factory);
    app->SetStateForTest(AppState::Running);
    QOZ::GamepadShortcut pad;
    pad.id = 7;
    pad.buttons = {6, 8};
    Counted add;
    Counted remove;
    Counted clear;
    EXPECT_EQ(app->AddGamepadShortcut(pad, add.Make()), -1);
    EXPECT_EQ(app->RemoveShortcut(5, remove.Make()), -1);
    EXPECT_EQ(app->ClearShortcuts(clear.Make()), -1);
    EXPECT_EQ(*add.answers, std::vector<int32_t>{-1});
    EXPECT_EQ(*remove.answers, std::vector<int32_t>{-1});
    EXPECT_EQ(*clear.answers, std::vector<int32_t>{-1});
    EXPECT_EQ(windows->KeptEventCount(), 0u);

    // A handler registered later finds nothing to replay.
    std::vector<KestroEvent> seen;
    windows->RegisterEventHandler([&seen](const KestroEvent& event) { seen.push_back(event); });
    windows->loop.RunPending();
    // The handler's late registration finds nothing kept, so nothing is replayed.
    EXPECT_TRUE(seen.empty());
}

TEST(ShortcutText, NamesButtonsInAscendingOrder) {
    QOZ::GamepadShortcut pad;
    pad.id = 7;
    pad.buttons = {8, 6};
    // Buttons are sorted before naming, so {8, 6} prints 6 (R1) before 8 (Start).
    EXPECT_EQ(QOZ::GamepadShortcutToString(pad), "Gamepad shortcut #7 (R1 + Start)");
    pad.buttons = {0, 15, 16};
    // 16 gets an empty name, which leaves the trailing "+ ".
    EXPECT_EQ(QOZ::GamepadShortcutToString(pad), "Gamepad shortcut #7 (X + EnumLast + )");
    QOZ::KeyboardShortcut key;
    key.id = 3;
    key.modifiers = 2;
    key.key = 65;
    // Keyboard shortcuts print modifiers and key as raw numbers.
    EXPECT_EQ(key.ToString(), "Keyboard shortcut #3 (2 + 65)");
}

// Only strings made entirely of decimal digits whose value fits in uint64 are posted. Signs,
// spaces, trailing letters, the empty string and 18446744073709551616 (one past the maximum) are
// refused with -1. They post nothing and answer -1.
TEST_F(RecordingLoopTest, CancelTransferTakesOnlyAWholeDecimalId) {
    BuildRecording();
    struct Case {
        const char* text;
        bool posted;
        uint64_t id;
    };
    const std::vector<Case> cases = {
        {"42", true, 42},
        {"0", true, 0},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"abc", false, 0},
        {"-1", false, 0},
        {"42abc", false, 0},
        {" 42", false, 0},
        {"", false, 0},
        {"+42", false, 0},
        {"123456789012345678901", false, 0},  // 21 digits: out of range
        {"18446744073709551616", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Counted counted;
        const int result = app->CancelTransfer(c.text, counted.Make());
        windows->loop.RunPending();
        if (c.posted) {
            EXPECT_EQ(result, 0);
            ASSERT_EQ(recorded.size(), 1u);
            const auto* event = As<KestroAppCancelFileTransferEvent>(recorded[0]);
            ASSERT_NE(event, nullptr);
            EXPECT_EQ(event->transferId, c.id);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(recorded.empty());
            EXPECT_EQ(*counted.answers, std::vector<int32_t>{-1});
        }
        recorded.clear();
    }
}

// Build without Init, with the state forced to Running: a metric is checked and recorded with no
// client.
TEST_F(AppFixture, SendMetricChecksWhatThePageMade) {
    Build();
    app->SetStateForTest(AppState::Running);
    struct Case {
        std::string category;
        std::string name;
        std::string values;
        int32_t result;
    };
    // Accepted rows need a non-empty category and name and values holding a JSON object. A
    // category of 64 characters passes and 65 fails. A space in the category, a quote in the name
    // or a 16384-character value is rejected.
    const std::vector<Case> cases = {
        {"page", "load", R"({"ms":42})", 0},
        {"page", "", R"({"ms":42})", CALL_REJECTED},
        {"", "load", R"({"ms":42})", CALL_REJECTED},
        {"page", "load", "", CALL_REJECTED},
        {"page", "load", "42", CALL_REJECTED},
        {"page", "load", "abc", CALL_REJECTED},
        {"page", "load", "[1,2]", CALL_REJECTED},
        {"page", "load", R"({"ms":)", CALL_REJECTED},
        {"pa ge", "load", "{}", CALL_REJECTED},
        {"page", "lo\"ad", "{}", CALL_REJECTED},
        {std::string(64, 'c'), "load", "{}", 0},
        {std::string(65, 'c'), "load", "{}", CALL_REJECTED},
        {"page", "load", R"({"v":")" + std::string(16384, 'x') + R"("})", CALL_REJECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category.substr(0, 10) + "/" + c.name + "/" + c.values.substr(0, 10));
        factory->metrics->clear();
        Counted counted;
        // The returned code and the callback's single answer are always the same value.
        EXPECT_EQ(app->SendMetric(c.category, c.name, c.values, counted.Make()), c.result);
        EXPECT_EQ(*counted.answers, std::vector<int32_t>{c.result});
        EXPECT_EQ(factory->metrics->size(), c.result == 0 ? 1u : 0u);
    }
    factory->metrics->clear();
    Counted counted;
    EXPECT_EQ(app->SendMetric("page", "load", R"({"ms":42})", counted.Make()), 0);
    ASSERT_EQ(factory->metrics->size(), 1u);
    // An accepted metric is recorded as "renderer_" + category + "." + name. Its values are
    // parsed, so ms is the number 42, not text.
    EXPECT_EQ(factory->metrics->at(0)["name"], "renderer_page.load");
    EXPECT_EQ(factory->metrics->at(0)["values"]["ms"], 42);
}

}  // namespace
}  // namespace AppTest
