// Real input through a real X server: Xvfb with xdotool typing and clicking into an SDL
// window, the keyboard and mouse capture turning it into engine events.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linux/keyboard_capture.h"
#include "linux/mouse_capture.h"
#include "platform/mainloop/sdl_main_loop.h"
#include "platform/window/sdl_window_system.h"

// Passed to posix_spawnp so children inherit DISPLAY once SetUpTestSuite has set it.
extern char** environ;

// SDL's X11 video start-up opens the session bus; libdbus keeps one buffer
// for the life of the process, which the leak check would report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace QOZ {
namespace {

// Starts a program found on PATH with stderr sent to /dev/null and, when given, `childFd3`
// duplicated onto descriptor 3. Returns the child's pid, or -1 if it could not start; the argv
// pointers come from `args`, which lives until the call returns.
pid_t Spawn(std::vector<std::string> args, int childFd3 = -1) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (childFd3 >= 0) {
        // With -displayfd 3, Xvfb writes the display number it chose to this descriptor.
        posix_spawn_file_actions_adddup2(&actions, childFd3, 3);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and returns its exit status, or -1 if it did not exit normally, e.g.
// after the SIGTERM at teardown.
int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One Xvfb for the test suite, on the display number it picks itself.
class XvfbInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, fds[1]);
        // The parent closes its copy of the write end so that, if Xvfb exits before writing, the
        // read end sees end-of-file instead of waiting on.
        close(fds[1]);
        ASSERT_GT(xvfb, 0);
        pollfd ready{fds[0], POLLIN, 0};
        // Waits up to 20 seconds for the number to arrive.
        ASSERT_EQ(poll(&ready, 1, 20000), 1) << "Xvfb did not start";
        char buffer[32] = {};
        const ssize_t got = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        ASSERT_GT(got, 0);
        // E.g. "1\n" becomes ":1" once the trailing newline is stripped below.
        display = ":" + std::string(buffer, static_cast<std::size_t>(got));
        while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) {
            display.pop_back();
        }
        // Both are set before SetUp creates the SDL window system, so it connects to this Xvfb
        // through X11.
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
    }
    // SIGTERM ends Xvfb and Wait reaps it, so no child outlives the suite.
    static void TearDownTestSuite() {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            Wait(xvfb);
        }
    }

    void SetUp() override {
        ASSERT_TRUE(loop.IsValid());
        windows = std::make_unique<KestroPlatform::SdlWindowSystem>(loop);
        ASSERT_TRUE(windows->IsValid()) << SDL_GetError();
        // Keyboard events are collected, and once `wanted` have arrived the loop is stopped, which
        // ends Type's Run; delayed tasks are posted to the loop.
        capture = std::make_unique<KeyboardCapture>(KeyboardCapture::Hooks{
            [this](const KestroEvent& event) {
                keys.push_back(std::get<KestroKeyboardEvent>(std::get<KestroKeyboardEvents>(event)));
                if (keys.size() >= wanted) {
                    loop.Stop();
                }
            },
            [this](std::function<void()> task, uint32_t delayMs) {
                loop.PostFrontEndEvent(std::move(task), delayMs);
            },
            [] { return true; },
            {}});
        // Mouse events are kept for inspection, and the loop stops once `wantedWheels` wheel
        // events have arrived. Only our SDL window maps to an id; any other maps to -1.
        mouse = std::make_unique<MouseCapture>(MouseCapture::Hooks{
            [this](const KestroEvent& event) {
                if (const auto* group = std::get_if<KestroMouseEvents>(&event)) {
                    mouseEvents.push_back(*group);
                    if (const auto* wheel = std::get_if<KestroMouseWheelEvent>(group)) {
                        wheels.push_back(wheel->vertical);
                        if (wheels.size() >= wantedWheels) {
                            loop.Stop();
                        }
                    }
                }
            },
            [this](uint32_t sdlId) { return sdlId == window ? static_cast<int32_t>(window) : -1; },
            [] { return false; }});
        // Every SDL event goes to the window system and the mouse capture. Key events and keymap
        // changes also go to the keyboard capture, and the changes are counted for the layout
        // test.
        loop.SetNativeEventHandler([this](const SDL_Event& event) {
            windows->HandleNativeEvent(event);
            if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
                capture->HandleSdlKey(event.key);
            }
            if (event.type == SDL_KEYMAPCHANGED) {
                capture->UpdateKeymapLayoutFromSdl();
                ++keymapChanges;
            }
            mouse->Handle(event);
        });
        // The title is what xdotool searches for in Type.
        window = windows->CreateWindow("KestroKeys", KestroPlatform::WindowRect{0, 0, 400, 300});
        ASSERT_NE(window, 0u);
        windows->ShowWindow(window);
        windows->RaiseWindow(window);
    }

    void TearDown() override {
        mouse.reset();
        capture.reset();
        windows.reset();
    }

    // Types with xdotool into our window, then runs the loop until `count`
    // key events arrived (or a time-out).
    std::vector<KestroKeyboardEvent> Type(const std::vector<std::string>& keyArgs, std::size_t count) {
        keys.clear();
        wanted = count;
        // The first --sync waits until the window exists and the second until it has focus; %1
        // names the first match, and the caller's commands are appended after it.
        std::vector<std::string> args = {"xdotool", "search", "--sync", "--name", "KestroKeys", "windowfocus",
                                         "--sync", "%1"};
        for (const auto& arg : keyArgs) {
            args.push_back(arg);
        }
        const pid_t typist = Spawn(args);
        EXPECT_GT(typist, 0);
        // A 10-second guard stops the loop if fewer than `count` events arrive, so a lost key
        // fails the test instead of hanging it.
        const int64_t guard = loop.SetTimer([this] { loop.Stop(); return false; }, 10000, false);
        loop.Run();
        loop.KillTimer(guard);
        // Also requires xdotool itself to have succeeded once the loop returns.
        EXPECT_EQ(Wait(typist), 0);
        return keys;
    }

    static pid_t xvfb;
    static std::string display;
    KestroPlatform::SdlMainLoop loop;
    std::unique_ptr<KestroPlatform::SdlWindowSystem> windows;
    std::unique_ptr<KeyboardCapture> capture;
    std::unique_ptr<MouseCapture> mouse;
    std::vector<KestroMouseEvents> mouseEvents;
    std::vector<double> wheels;
    std::size_t wantedWheels = SIZE_MAX;
    int keymapChanges = 0;
    uint32_t window = 0;
    std::vector<KestroKeyboardEvent> keys;
    std::size_t wanted = 0;
};

pid_t XvfbInput::xvfb = -1;
std::string XvfbInput::display;

struct Expected {
    bool down;
    uint8_t vk;
    uint16_t scan;
};

void ExpectKeys(const std::vector<KestroKeyboardEvent>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].down, want[i].down) << i;
        EXPECT_EQ(got[i].virtualKey, want[i].vk) << i;
        EXPECT_EQ(got[i].scanCode, want[i].scan) << i;
    }
}

TEST_F(XvfbInput, LettersBackspaceAndCapsLock) {
    // Each xdotool key is a press then a release with the same codes, so three keys give six
    // events.
    ExpectKeys(Type({"key", "a", "key", "BackSpace", "key", "Caps_Lock"}, 6),
               {{true, 0x41, 0x001E}, {false, 0x41, 0x001E}, {true, 0x2E, 0x000E}, {false, 0x2E, 0x000E},
                {true, 0x14, 0x003A}, {false, 0x14, 0x003A}});
    // Caps Lock back off: one more whole stroke.
    ExpectKeys(Type({"key", "Caps_Lock"}, 2), {{true, 0x14, 0x003A}, {false, 0x14, 0x003A}});
}

TEST_F(XvfbInput, PointerMotionButtonsAndWheel) {
    // The loop stops on the second wheel event; a `count` of SIZE_MAX keeps the keyboard side from
    // stopping it.
    wantedWheels = 2;
    // SDL drops a click that arrives right after the window got the focus
    // (the click that focuses a window is the desktop's, not the
    // application's); xdotool waits that moment out before clicking.
    Type({"mousemove", "--window", "%1", "50", "60", "sleep", "0.5", "click", "1", "click", "4", "click", "5"},
         SIZE_MAX);
    bool moved = false;
    std::vector<std::pair<uint8_t, bool>> buttons;
    for (const auto& event : mouseEvents) {
        if (const auto* motion = std::get_if<KestroMouseMotionEvent>(&event)) {
            if (const auto* at = std::get_if<MouseAbsoluteMotion>(&motion->motion)) {
                moved = moved || (at->x == 50 && at->y == 60);
            }
        }
        if (const auto* button = std::get_if<KestroMouseButtonEvent>(&event)) {
            buttons.emplace_back(button->button, button->pressed);
            // Button events carry the window-relative position the pointer was moved to.
            EXPECT_EQ(button->x, 50);
            EXPECT_EQ(button->y, 60);
        }
    }
    EXPECT_TRUE(moved);
    // X button 1 arrives as button 0, and clicks 4 and 5 arrive as wheel events of +120 and -120,
    // not as buttons.
    EXPECT_EQ(buttons, (std::vector<std::pair<uint8_t, bool>>{{0, true}, {0, false}}));
    EXPECT_EQ(wheels, (std::vector<double>{120.0, -120.0}));
}

TEST_F(XvfbInput, AFrenchLayoutMovesTheLetterKeys) {
    const pid_t layout = Spawn({"setxkbmap", "fr"});
    ASSERT_GT(layout, 0);
    ASSERT_EQ(Wait(layout), 0);
    // The keys labelled a and q on this layout sit where Q and A are on the
    // reference keyboard: same scan codes, swapped virtual keys.
    const auto keys = Type({"key", "a", "key", "q"}, 4);
    // The US layout is restored before any check, so a failure does not leave the French one for
    // later tests on the same Xvfb.
    const pid_t back = Spawn({"setxkbmap", "us"});
    Wait(back);
    // The setxkbmap run must reach the window as at least one SDL keymap change.
    EXPECT_GE(keymapChanges, 1);
    ExpectKeys(keys, {{true, 0x41, 0x0010}, {false, 0x41, 0x0010}, {true, 0x51, 0x001E}, {false, 0x51, 0x001E}});
}

TEST_F(XvfbInput, SuperTapIsAWindowsStroke) {
    // The press and the release of the left Super key carry the same virtual key and scan code.
    ExpectKeys(Type({"key", "Super_L"}, 2), {{true, 0x5B, 0xE05B}, {false, 0x5B, 0xE05B}});
}

}  // namespace
}  // namespace QOZ
