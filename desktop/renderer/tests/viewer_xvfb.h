// KestroViewer on a real X server: Xvfb on a display number it picks, the
// program started with that DISPLAY and its own HOME.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/peer_process.h"

// The test's own environment, handed unchanged to Xvfb; the viewer gets its own list instead.
extern char** environ;

namespace ViewerXvfbTest {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ViewerXvfb : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from SetUp and the test body does not run.
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0) {
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
        }
        // Xvfb writes the display number it chose to descriptor 3, which the dup2 below makes the
        // write end of this pipe.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                         "-nolisten",     "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // Xvfb's stderr is discarded.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&xvfb, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so if Xvfb exits without writing, the read end sees
        // end-of-file and the assertion on got fails instead of hanging.
        close(fds[1]);
        ASSERT_EQ(spawned, 0);
        pollfd ready{fds[0], POLLIN, 0};
        // Waits at most 20 seconds for the number to arrive.
        ASSERT_EQ(poll(&ready, 1, 20000), 1) << "Xvfb did not start";
        char buffer[32] = {};
        const ssize_t got = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        ASSERT_GT(got, 0);
        // For example, Xvfb writing "99\n" gives ":99\n", trimmed to ":99" by the loop below.
        display = ":" + std::string(buffer, static_cast<std::size_t>(got));
        while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) {
            display.pop_back();
        }
    }
    // Only when Xvfb was spawned; waitpid reaps it so no zombie remains between tests.
    void TearDown() override {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
    }

    // The viewer's exit status.
    // `env` entries (NAME=value) replace the default of the same name.
    int RunViewer(const std::string& home, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        return WaitViewer(StartViewer(home, std::move(args), env));
    }

    // The started viewer's process id, -1 when it could not start.
    pid_t StartViewer(const std::string& home, std::vector<std::string> args,
                      const std::vector<std::string>& env = {}) {
        // The binary path becomes argv[0], before the caller's arguments.
        args.insert(args.begin(), KestroTest::BinaryDir() + "/desktop/renderer/KestroViewer");
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // The viewer gets only this environment, not the test's: its own HOME, the Xvfb DISPLAY, a
        // fixed PATH and SDL's dummy audio driver.
        std::vector<std::string> envStorage = {"HOME=" + home, "DISPLAY=" + display, "PATH=/usr/bin:/bin",
                                               "SDL_AUDIODRIVER=dummy",
                                               // SDL's own renderer: Xvfb's GL is llvmpipe, whose JIT
                                               // and the sanitizer's unwinder can deadlock.
                                               "SDL_RENDER_DRIVER=software",
                                               "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"};
        for (const auto& entry : env) {
            // The name keeps its '=', so "HOME=/x" replaces "HOME=..." but not another variable
            // whose name starts with HOME.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(envStorage, [&name](const std::string& old) { return old.rfind(name, 0) == 0; });
            envStorage.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& entry : envStorage) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The viewer's stdout is discarded; its stderr stays the test's.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn gives 0 on success and an error number otherwise.
        return spawned == 0 ? pid : -1;
    }

    // The exit status of a viewer StartViewer gave; -1 when it did not exit.
    static int WaitViewer(pid_t pid) {
        if (pid <= 0) {
            return -1;
        }
        int status = 0;
        // Blocks until the viewer ends, with no time limit.
        waitpid(pid, &status, 0);
        // A viewer ended by a signal gives -1, the same as one that never started.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Stays -1 until SetUp spawns Xvfb; TearDown stops Xvfb only when it holds a process id.
    pid_t xvfb = -1;
    // ":N" as read from Xvfb, used as DISPLAY for every viewer this fixture starts.
    std::string display;
};

}  // namespace ViewerXvfbTest
