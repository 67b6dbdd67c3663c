// The viewer's whole window manager on a real X server: Xvfb, a window made
// by the window manager, keys typed by xdotool reaching the event receiver
// through the window manager's own input capture.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "linux/linux_window_manager.h"

// Passed to posix_spawnp so each child inherits this process's environment, including the DISPLAY
// set in SetUp.
extern char** environ;

// The leak checker's suppression of libdbus's process-long buffer is given
// once for this test program, in xvfb_input_peer_test.cpp.

namespace QOZ {
namespace {

// Starts a program looked up on PATH and returns its pid, or -1 if the spawn fails. A given
// childFd3 becomes the child's descriptor 3, which is where Xvfb's -displayfd 3 writes the display
// number. The child's stderr always goes to /dev/null.
pid_t Spawn(std::vector<std::string> args, int childFd3 = -1) {
    // argv points into the strings of args, which is taken by value and so outlives the spawn
    // call.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (childFd3 >= 0) {
        posix_spawn_file_actions_adddup2(&actions, childFd3, 3);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so pid is reset to -1 on any
    // non-zero result.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reaps the child and returns its exit code, or -1 when it did not exit normally, for example when
// a signal ended it.
int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps only single keyboard events and ignores every other event kind. Once `wanted` keys have
// arrived (two: the press and the release), it calls onEnough, which the tests set to stop the run
// loop.
struct Receiver : WindowManager::Interface {
    void PostEvent(const KestroEvent& event) override {
        if (const auto* group = std::get_if<KestroKeyboardEvents>(&event)) {
            if (const auto* key = std::get_if<KestroKeyboardEvent>(group)) {
                keys.push_back(*key);
                if (keys.size() >= wanted && onEnough) {
                    onEnough();
                }
            }
        }
    }
    std::vector<KestroKeyboardEvent> keys;
    std::size_t wanted = 2;
    std::function<void()> onEnough;
};

class LinuxWindowManagerXvfb : public ::testing::Test {
  protected:
    // Skips when either tool is absent. Xvfb gets the write end of a pipe as fd 3 and writes its
    // display number there once ready. The parent closes its own copy at once, then waits up to 20
    // s for the number. Output "99\n", for example, becomes ":99" for DISPLAY.
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, fds[1]);
        close(fds[1]);
        ASSERT_GT(xvfb, 0);
        pollfd ready{fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 20000), 1) << "Xvfb did not start";
        char buffer[32] = {};
        const ssize_t got = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        ASSERT_GT(got, 0);
        std::string display = ":" + std::string(buffer, static_cast<std::size_t>(got));
        // Xvfb ends the number with a newline, and trailing newlines and spaces are stripped so
        // DISPLAY holds just the colon and the number.
        while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) {
            display.pop_back();
        }
        setenv("DISPLAY", display.c_str(), 1);
        // Clearing SDL_VIDEODRIVER stops an inherited setting, such as offscreen, from keeping SDL
        // off the Xvfb server.
        unsetenv("SDL_VIDEODRIVER");
    }
    // xvfb stays -1 when SetUp skipped before spawning, and then nothing is killed. Otherwise the
    // server is sent SIGTERM and reaped.
    void TearDown() override {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            Wait(xvfb);
        }
    }
    pid_t xvfb = -1;
};

// The window is created and shown before xdotool starts. xdotool waits with --sync for a window
// with the manager's title, focuses it and presses a. Run returns once the receiver has two keys,
// or when the 10 s guard timer stops it.
TEST_F(LinuxWindowManagerXvfb, TypedKeysReachTheReceiverThroughTheWindowManager) {
    auto receiver = std::make_shared<Receiver>();
    auto manager = std::make_shared<LinuxWindowManager>(receiver);
    ASSERT_TRUE(manager->Init());
    // Captures manager by reference; it is only called from inside Run, while manager is still
    // alive on this stack.
    receiver->onEnough = [&manager] { manager->Stop(); };
    const int32_t id =
        manager->CreateWindowWithFrame(PainterType::Default, WindowFrame{0, 0, 400, 300, WindowState::Windowed});
    ASSERT_GE(id, 0);
    ASSERT_TRUE(manager->ShowWindow(id));
    EXPECT_EQ(manager->GetScreenCount(), 1u);
    ASSERT_EQ(manager->GetScreenIds().size(), 1u);
    EXPECT_EQ(manager->GetWindowScreen(id), manager->GetScreenIds()[0]);
    Settings::ScreenConfiguration config;
    ASSERT_EQ(manager->GetCurrentScreenConfiguration(manager->GetScreenIds()[0], config), 0);
    // The only screen reports the 1280x800 mode Xvfb was started with in SetUp.
    EXPECT_EQ(config.width, 1280u);
    EXPECT_EQ(config.height, 800u);

    const pid_t typist = Spawn({"xdotool", "search", "--sync", "--name", SdlWindowManager::kTitle, "windowfocus",
                                "--sync", "%1", "key", "a"});
    ASSERT_GT(typist, 0);
    const int64_t guard = manager->SetTimer([&manager] { manager->Stop(); return TimerRet::Stop; }, 10000, false);
    manager->Run();
    manager->KillTimer(guard);
    EXPECT_EQ(Wait(typist), 0);
    // Exactly two events: first a press carrying the expected virtual key and scan codes, then a
    // release.
    ASSERT_EQ(receiver->keys.size(), 2u);
    EXPECT_TRUE(receiver->keys[0].down);
    EXPECT_EQ(receiver->keys[0].virtualKey, 0x41);
    EXPECT_EQ(receiver->keys[0].scanCode, 0x001E);
    EXPECT_FALSE(receiver->keys[1].down);
    manager->RemoveWindow(id);
}

// SDL's report of lost render devices reaches every renderer still there;
// one that is gone is asked no more.
TEST_F(LinuxWindowManagerXvfb, RenderDeviceResetReachesTheLiveRenderers) {
    auto receiver = std::make_shared<Receiver>();
    auto manager = std::make_shared<LinuxWindowManager>(receiver);
    ASSERT_TRUE(manager->Init());
    int live = 0;
    int gone = 0;
    // This handler returns true and stays registered; its second call, one per pushed reset, stops
    // Run, so live ends at 2.
    manager->AddRenderResetHandler([&] {
        if (++live == 2) {
            manager->Stop();
        }
        return true;
    });
    // Returning false drops this handler after its first call, so the second reset skips it and
    // gone ends at 1.
    manager->AddRenderResetHandler([&] {
        ++gone;
        return false;
    });
    // The pushes run inside a posted task, so both reset events are queued by code the loop itself
    // executes.
    manager->PostTask([] {
        for (int i = 0; i < 2; ++i) {
            SDL_Event reset{};
            reset.type = i == 0 ? SDL_RENDER_DEVICE_RESET : SDL_RENDER_TARGETS_RESET;
            SDL_PushEvent(&reset);
        }
    });
    const int64_t guard = manager->SetTimer([&manager] { manager->Stop(); return TimerRet::Stop; }, 10000, false);
    manager->Run();
    manager->KillTimer(guard);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(gone, 1);
}

}  // namespace
}  // namespace QOZ
