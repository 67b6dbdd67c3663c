/*
 * Starts a helper program with posix_spawn and keeps its pid until the child is reaped. Spawn
 * gives the child one end of a new socketpair as fd 3 and hands the other end to the caller.
 * TryReap, WaitExit, Stop and Kill each return at once when no child is held, and reset pid to -1
 * once it is reaped, so they may be called in any order and more than once.
 */
#include "platform/browser/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace KestroPlatform {

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

HelperProcess::~HelperProcess() { Stop(); }

void HelperProcess::Stop() {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    // Up to 500 ms for an orderly end, then the hard way.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        // TryReap also clears pid when waitpid reports no such child, so Stop ends here in that
        // case too.
        if (TryReap(status)) {
            return;
        }
        const timespec tenMs{0, 10 * 1000 * 1000};
        ::nanosleep(&tenMs, nullptr);
    }
    Kill();
}

bool HelperProcess::Spawn(const std::string& program, const std::vector<std::string>& arguments, int& viewerFd) {
    if (pid > 0) {
        return false;
    }
    int fds[2];
    // Both ends start close-on-exec, so only the fd-3 copy made by the file action reaches the
    // helper.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    if (fds[1] == 3) {
        // dup2 onto itself would keep close-on-exec: move it out of the way.
        const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
        ::close(fds[1]);
        if (moved < 0) {
            ::close(fds[0]);
            return false;
        }
        fds[1] = moved;
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("--kestro-ipc-fd=3");
    std::vector<char*> raw;
    for (auto& arg : argv) {
        raw.push_back(arg.data());
    }
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy; fd 3 is the helper's end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_t child = -1;
    const int error = ::posix_spawn(&child, program.c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return false;
    }
    pid = child;
    viewerFd = fds[0];
    return true;
}

bool HelperProcess::WaitExit(int limitMs, int& status) {
    // Waited time is counted in 5 ms steps, not measured: limitMs 12 checks at 0, 5, 10 and 15 and
    // then gives up, and limitMs 0 checks once.
    for (int waited = 0;; waited += 5) {
        if (TryReap(status)) {
            return true;
        }
        if (waited >= limitMs) {
            return false;
        }
        const timespec fiveMs{0, 5 * 1000 * 1000};
        ::nanosleep(&fiveMs, nullptr);
    }
}

bool HelperProcess::TryReap(int& status) {
    if (pid <= 0) {
        return false;
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
        pid = -1;
        return true;
    }
    return false;
}

void HelperProcess::Kill() {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, retrying only on EINTR; pid is cleared even if
    // waitpid fails another way.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace KestroPlatform
