/*
 * Starts a child process with pipes on its standard input and output, and keeps everything read
 * from that output in one growing buffer that WaitForLine, ReadLine and Output all use. Each wait
 * is bounded by the await limit. The line readers poll the output pipe in rounds until a deadline,
 * and reaping polls a process descriptor. RunCommand drives a child to its end by calling Pump in
 * a loop, which interleaves writes of the input with reads of the output so that neither side
 * blocks on a full pipe, and then collects the exit status with Wait.
 */
#include "testing/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "testing/await_limit.h"
#include "testing/build_paths.h"

// The parent's environment, copied into the child's so that extra entries add to it rather than
// replace it.
extern char** environ;

namespace KestroTest {
namespace {

// Clamped at 0 so that a passed deadline reads as 0, not as a negative poll timeout, which poll
// would treat as waiting forever.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reaps `pid` within `limit`; true when it exited (status in `status`). The
// wait is a poll on the process's descriptor, so it ends as soon as it exits.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int* status) {
    // A child that has already exited is reaped at once; -1 from waitpid (an error) returns false.
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done != 0) {
        return done == pid;
    }
    // The pidfd becomes readable when the process exits; when it cannot be opened, the child
    // counts as not reaped.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return false;
    }
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(limit.count()));
    close(pidfd);
    // Readiness means the child has exited, so this blocking waitpid collects its status without
    // delay.
    return ready > 0 && waitpid(pid, status, 0) == pid;
}

}  // namespace

std::string SourceDir() {
    return KestroTestSourceDir();
}

std::string BinaryDir() {
    return KestroTestBinaryDir();
}

std::string PeerScript(const std::string& name) {
    return SourceDir() + "/tests/peers/" + name;
}

// On any failure before spawning, m_Pid stays -1 and no descriptor is kept, so running() is false.
PeerProcess::PeerProcess(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        return;
    }
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of the child except the copies dup2 makes on 0 and 1,
    // because dup2 clears the flag on the copy.
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.inheritFd >= 0) {
        // The inherited descriptor becomes 3 in the child, which matches the NODE_CHANNEL_FD=3
        // added below.
        posix_spawn_file_actions_adddup2(&actions, options.inheritFd, 3);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        // The argv strings outlive the spawn, so their buffers are passed as they are; posix_spawn
        // takes char*, hence the cast.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    if (options.inheritFd >= 0) {
        env.emplace_back("NODE_CHANNEL_FD=3");
    }
    // Appended after the copy of environ, so these entries add to what the child inherits.
    env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
    std::vector<char*> envp;
    for (auto& entry : env) {
        // `env` owns these strings and outlives posix_spawn, so the pointers stay valid.
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    if (posix_spawn(&m_Pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        m_Pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent keeps only its own ends; closing the write end of the output pipe here lets the
    // parent see end of file once the child exits.
    close(in[0]);
    close(out[1]);
    m_Stdin = in[1];
    m_Stdout = out[0];
}

PeerProcess::~PeerProcess() {
    // Closing input first lets a child that reads until end of input finish before it gets
    // SIGTERM.
    CloseStdin();
    if (m_Pid > 0) {
        kill(m_Pid, SIGTERM);
        int status = 0;
        // SIGTERM is given the await limit; a child still running after that is killed outright
        // and reaped, so no zombie remains.
        if (!ReapWithin(m_Pid, AwaitLimit(), &status)) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, &status, 0);
        }
    }
    if (m_Stdout >= 0) {
        close(m_Stdout);
    }
}

void PeerProcess::Write(const std::string& text) {
    if (m_Stdin >= 0) {
        (void)!write(m_Stdin, text.data(), text.size());
    }
}

void PeerProcess::CloseStdin() {
    if (m_Stdin >= 0) {
        close(m_Stdin);
        m_Stdin = -1;
    }
}

std::string PeerProcess::WaitForLine(const std::string& prefix, bool* found) {
    const auto deadline = std::chrono::steady_clock::now() + AwaitLimit();
    for (;;) {
        std::size_t start = 0;
        // Each pass scans all the output from the start rather than from a cursor, so a line that
        // ReadLine already returned can match again.
        for (std::size_t end; (end = m_Output.find('\n', start)) != std::string::npos; start = end + 1) {
            if (m_Output.compare(start, prefix.size(), prefix) == 0) {
                if (found != nullptr) {
                    *found = true;
                }
                // Keeps from at most end so the length cannot wrap; for example, the line "ok\n"
                // with prefix "ok" gives start 0, end 2, from 2, and returns an empty string with
                // found true.
                const std::size_t from = std::min(start + prefix.size(), end);
                return m_Output.substr(from, end - from);
            }
        }
        // Only whole lines are searched, so a partial last line waits for more output; on timeout
        // or end of output the result is empty and found is false.
        const int left = MillisecondsLeft(deadline);
        if (left == 0 || !ReadSome(left)) {
            if (found != nullptr) {
                *found = false;
            }
            return {};
        }
    }
}

std::string PeerProcess::ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + AwaitLimit();
    for (;;) {
        // m_ReadCursor only moves forward, so each line is returned once; a trailing carriage
        // return is removed as well.
        const std::size_t end = m_Output.find('\n', m_ReadCursor);
        if (end != std::string::npos) {
            std::string line = m_Output.substr(m_ReadCursor, end - m_ReadCursor);
            m_ReadCursor = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        const int left = MillisecondsLeft(deadline);
        if (left == 0 || !ReadSome(left)) {
            return {};
        }
    }
}

int PeerProcess::Wait() {
    if (m_Pid <= 0) {
        return -1;
    }
    int status = 0;
    if (!ReapWithin(m_Pid, AwaitLimit(), &status)) {
        return -1;
    }
    // Cleared only once the child is reaped, so a second Wait returns -1 and the destructor never
    // signals a pid that has been reused.
    m_Pid = -1;
    // For example, exit(3) gives 3, and death by SIGKILL gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PeerProcess::Kill(int signal) {
    if (m_Pid > 0) {
        kill(m_Pid, signal);
        // Reaps with no time limit and then forgets the pid, so neither Wait nor the destructor
        // touches it again.
        waitpid(m_Pid, nullptr, 0);
        m_Pid = -1;
    }
}

// Makes one poll and at most one read of up to 4096 bytes; false on timeout, end of file or error,
// and the line readers then give up.
bool PeerProcess::ReadSome(int timeoutMs) {
    if (m_Stdout < 0) {
        return false;
    }
    pollfd fd{m_Stdout, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t count = read(m_Stdout, buffer, sizeof(buffer));
    if (count <= 0) {
        return false;
    }
    m_Output.append(buffer, static_cast<std::size_t>(count));
    return true;
}

bool PeerProcess::Pump(const std::string& input, std::size_t* written, int timeoutMs) {
    // Once all the input is written, stdin is closed so the child sees end of input, and the poll
    // watches the output alone.
    if (*written >= input.size()) {
        CloseStdin();
    }
    pollfd fds[2] = {{m_Stdout, POLLIN, 0}, {m_Stdin, POLLOUT, 0}};
    const nfds_t count = m_Stdin >= 0 ? 2 : 1;
    if (poll(fds, count, timeoutMs) <= 0) {
        // A timeout or poll error returns true, so RunCommand keeps looping until its own
        // deadline.
        return true;
    }
    // POLLERR or POLLHUP on the write end means the child's read end is closed; marking everything
    // as written makes the next call close stdin.
    if (count == 2 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) {
        *written = input.size();  // the child closed its input
    } else if (count == 2 && (fds[1].revents & POLLOUT) != 0) {
        // A child that exits without reading everything must not take the
        // test down with SIGPIPE: the signal is held back for this write and
        // a pending one is taken away again.
        sigset_t pipeSignal;
        sigset_t previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const ssize_t n =
            write(m_Stdin, input.data() + *written, std::min<std::size_t>(input.size() - *written, 4096));
        if (n < 0 && errno == EPIPE) {
            const timespec now{0, 0};
            // A zero timeout removes the SIGPIPE this write left pending, so it is not delivered
            // when the old mask is restored.
            sigtimedwait(&pipeSignal, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (n <= 0) {
            *written = input.size();  // the child stopped reading
        } else {
            *written += static_cast<std::size_t>(n);
        }
    }
    // POLLHUP with no data left makes read return 0, which is end of output; false tells
    // RunCommand the child is done.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t n = read(m_Stdout, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        m_Output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// result keeps status -1 and empty output when the child could not start or ran past the deadline.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    PeerProcess process(argv);
    if (!process.running()) {
        return result;
    }
    std::size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + AwaitLimit();
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0) {
            // Out of time: the child is killed and reaped, and the partial output is not returned.
            process.Kill(SIGKILL);
            return result;
        }
        if (!process.Pump(input, &written, left)) {
            break;
        }
    }
    result.output = process.Output();
    // The output has ended; Wait gets its own await limit for the child to exit.
    result.status = process.Wait();
    return result;
}

}  // namespace KestroTest
