#include "renderer/app_observer.h"

#include <gtest/gtest.h>

#include "utils/defines.h"

#include <string>
#include <vector>

namespace KestroRenderer {
namespace {

// Records the application operations a shortcut calls.
struct RecordingApp {
    int ToggleGamepadToMouse(int requester, QOZ::CmdCallback callback) {
        calls.push_back("gamepad " + std::to_string(requester) + (callback ? " cb" : ""));
        return 0;
    }
    int ToggleOverlay(QOZ::CmdCallback callback) { return Record("overlay", callback); }
    int ToggleMouseModeRequest(bool flag, QOZ::CmdCallback callback) {
        return Record(flag ? "mouse true" : "mouse false", callback);
    }
    int ToggleFullscreen(QOZ::CmdCallback callback) { return Record("fullscreen", callback); }
    int Quit(QOZ::QuitReason reason) {
        calls.push_back("quit " + std::to_string(static_cast<int>(reason)));
        return 0;
    }
    int Restart(QOZ::CmdCallback callback) { return Record("restart", callback); }
    int ToggleStatsOverlay(QOZ::CmdCallback callback) { return Record("stats", callback); }

    int Record(const std::string& what, const QOZ::CmdCallback& callback) {
        calls.push_back(what + (callback ? " cb" : ""));
        return 0;
    }
    std::vector<std::string> calls;
};

TEST(AppObserver, TheSevenShortcutsCallTheirOperations) {
    RecordingApp app;
    // Ids 0 to 6 run their operations in the listed order and return true. Id 7 returns false and
    // calls nothing.
    for (uint64_t id = 0; id < 8; ++id) {
        EXPECT_EQ(RunShortcut(app, id), id < 7) << id;
    }
    // No entry carries " cb", so RunShortcut passes empty callbacks. The gamepad call passes
    // requester 1, and the quit call passes a reason whose integer value is 5.
    EXPECT_EQ(app.calls, (std::vector<std::string>{"gamepad 1", "overlay", "mouse true", "fullscreen", "quit 5",
                                                   "restart", "stats"}));
    EXPECT_EQ(ShortcutActionName(4), "Quit");
    // An id with no action name comes back as its number in text.
    EXPECT_EQ(ShortcutActionName(7), "7");
}

TEST(AppObserver, AShortcutAfterTheApplicationIsGoneReportsAnInvalidPointer) {
    int reports = 0;
    SetInvalidPointerHandler([&](const char* file, int32_t line) {
        EXPECT_STREQ(file, "app_observer.cpp");
        EXPECT_GT(line, 0);
        ++reports;
    });
    // With a null application, shortcut 3 must report exactly once through the handler, naming
    // this source file and a positive line.
    AppObserver observer(nullptr, {});
    observer.OnShortcutTriggered(3);
    EXPECT_EQ(reports, 1);
    // The handler is cleared before OnAppStopped, whose code 42 must come back from ExitCode.
    SetInvalidPointerHandler(nullptr);
    observer.OnAppStopped(42, QOZ::QuitReason::Shortcut);
    EXPECT_EQ(observer.ExitCode(), 42);
}

}  // namespace
}  // namespace KestroRenderer
