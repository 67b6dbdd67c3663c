/*
 * Starts the browser as a child process with a new profile folder, two pipes that become its
 * descriptors 3 and 4, and HOME set to the profile. Everything the child needs is built before the
 * fork. Poll reaps the child without blocking and caches its status. Stop closes the pipes, gives
 * the child the grace time to end, kills it if needed, reaps it and deletes the profile. The
 * destructor stops with no grace.
 */
#include "platform/browser/devtools/chromium_child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Read to copy the helper's environment for the child.
extern char** environ;

namespace KestroPlatform {

namespace {

// A normal exit gives its code, and a signal gives 128 + the signal, e.g. 137 for SIGKILL (9). Any
// other status gives 255.
int Decode(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return 255;
}

// Setting fd to -1 makes a second close a no-op.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::vector<std::string> ChromiumArguments(const ChromiumLaunch& launch, const std::string& profile) {
    std::vector<std::string> arguments = {
        launch.browser,
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile,
        "--hide-scrollbars",
    };
    if (!launch.lang.empty()) {
        arguments.push_back("--lang=" + launch.lang);
    }
    if (!launch.acceptLanguages.empty()) {
        arguments.push_back("--accept-lang=" + launch.acceptLanguages);
    }
    arguments.insert(arguments.end(), launch.switches.begin(), launch.switches.end());
    // The start page comes after all switches.
    arguments.emplace_back("about:blank");
    return arguments;
}

ChromiumChild::~ChromiumChild() {
    if (pid > 0) {
        // A grace of 0 means a child still running is killed at once.
        Stop(0);
    }
}

bool ChromiumChild::Start(const ChromiumLaunch& launch, std::string* error) {
    // errno is read into the message before the cleanup calls run. On failure, the descriptors and
    // profile made so far are removed, so a failed Start leaves nothing behind.
    auto fail = [&](const char* what) {
        if (error) {
            *error = std::string(what) + ": " + std::strerror(errno);
        }
        CloseFds();
        RemoveProfile();
        return false;
    };
    std::string pattern = launch.profileParent + "/kestro-browser-XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs the string's writable buffer.
    if (!::mkdtemp(pattern.data())) {
        return fail("profile folder");
    }
    profile = pattern;  // mkdtemp makes it 0700

    int commands[2] = {-1, -1};  // we write [1], the child reads [0] as fd 3
    int answers[2] = {-1, -1};   // the child writes [1] as fd 4, we read [0]
    // O_CLOEXEC keeps these ends out of the child's program. The copies made at 3 and 4 do not
    // carry the flag, so they survive execve.
    if (::pipe2(commands, O_CLOEXEC) != 0) {
        return fail("pipe");
    }
    if (::pipe2(answers, O_CLOEXEC) != 0) {
        ::close(commands[0]);
        ::close(commands[1]);
        return fail("pipe");
    }
    // These are stored now so that fail() and CloseFds close them. The child's ends are closed by
    // hand on each path.
    writeFd = commands[1];
    readFd = answers[0];

    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls run.
    const std::vector<std::string> arguments = ChromiumArguments(launch, profile);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "HOME=", 5) != 0) {
            environment.emplace_back(*entry);
        }
    }
    // Every inherited HOME is dropped first, so the child gets exactly one.
    environment.push_back("HOME=" + profile);
    std::vector<char*> envp;
    for (const auto& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    // Taken before the fork so the child can tell whether its parent has already gone.
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(commands[0]);
        ::close(answers[1]);
        return fail("fork");
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, the death signal would never come, so the child
        // quits at once.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Move both ends above 4 first, so that neither overwrites the other.
        const int in = ::fcntl(commands[0], F_DUPFD, 10);
        const int out = ::fcntl(answers[1], F_DUPFD, 10);
        if (in < 0 || out < 0 || ::dup2(in, 3) != 3 || ::dup2(out, 4) != 4) {
            ::_exit(127);
        }
        ::close_range(5, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    // The parent has closed the child's ends, so readFd reads end-of-file once the child is gone.
    pid = child;
    // Clears a status left from an earlier child so Poll does not report it.
    status.reset();
    return true;
}

std::optional<int> ChromiumChild::Poll() {
    // After a reap, pid is -1, so the cached status is returned without a second waitpid.
    if (status || pid <= 0) {
        return status;
    }
    int waitStatus = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
    if (done == pid) {
        status = Decode(waitStatus);
        pid = -1;
    }
    return status;
}

int ChromiumChild::Stop(int graceMs) {
    // Closing our write end gives the child end-of-file on descriptor 3.
    CloseFds();
    if (!Poll() && pid > 0 && graceMs > 0) {
        // Wait for the child's end itself, up to the grace time.
        const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidFd >= 0) {
            pollfd entry{pidFd, POLLIN, 0};
            while (::poll(&entry, 1, graceMs) < 0 && errno == EINTR) {
            }
            ::close(pidFd);
        }
    }
    if (!Poll() && pid > 0) {
        ::kill(pid, SIGKILL);
        int waitStatus = 0;
        // SIGKILL cannot be caught, so this blocking wait ends; EINTR is retried.
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        status = Decode(waitStatus);
        pid = -1;
    }
    RemoveProfile();
    // Without any child or status, the result is 255.
    return status.value_or(255);
}

void ChromiumChild::CloseFds() {
    CloseFd(readFd);
    CloseFd(writeFd);
}

void ChromiumChild::RemoveProfile() {
    if (!profile.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(profile, ignored);
        // Remove errors are ignored, and clearing the path makes a repeat call a no-op.
        profile.clear();
    }
}

}  // namespace KestroPlatform
