#pragma once

// A child process a test starts and talks to: a real peer on loopback (Python
// or Node.js script, openssl, sshd) or a small client program of ours. Started
// with an argument vector, never through a shell. Its standard input and
// output are pipes; standard error goes to the test's own. The destructor
// terminates (SIGTERM, then SIGKILL after the await limit) and reaps it.
// Test thread only: one thread owns a PeerProcess.

#include <sys/types.h>

#include <string>
#include <vector>

namespace KestroTest {

// The source tree (KESTRO_SOURCE_DIR from the environment, else the build's).
std::string SourceDir();
// The build tree (KESTRO_BINARY_DIR from the environment, else the build's).
std::string BinaryDir();
// tests/peers/<name> in the source tree.
std::string PeerScript(const std::string& name);
// Debian's python3, the interpreter of every Python peer.
inline constexpr const char* kPython3 = "/usr/bin/python3";

// What a program run to its end gave.
struct CommandResult {
    int status = -1;     // exit status; -1 when it could not run, was killed or did not end in time
    std::string output;  // standard output
};

// Runs `argv` (no shell) to its end within the await limit, feeding `input`
// to its standard input; standard error goes to the test's own.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {});

class PeerProcess {
  public:
    struct Options {
        // When not -1, passed to the child as descriptor 3 with
        // NODE_CHANNEL_FD=3 in its environment (the launcher's pipe).
        int inheritFd = -1;
        // NAME=value entries added to the inherited environment.
        std::vector<std::string> extraEnv;
    };

    explicit PeerProcess(const std::vector<std::string>& argv) : PeerProcess(argv, Options{}) {}
    PeerProcess(const std::vector<std::string>& argv, const Options& options);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Started and not yet reaped.
    bool running() const { return m_Pid > 0; }
    pid_t pid() const { return m_Pid; }

    void Write(const std::string& text);
    void CloseStdin();

    // Waits (within the await limit) for an output line starting with
    // `prefix`, looking at all output so far; returns the rest of that line.
    // Empty when it never came; `found` tells the two apart.
    std::string WaitForLine(const std::string& prefix, bool* found = nullptr);
    // The next output line not yet returned by ReadLine, without its line
    // feed; empty at the end of output or when none came within the limit.
    std::string ReadLine();
    // Everything read from the child's output so far.
    const std::string& Output() const { return m_Output; }

    // Waits (within the await limit) for the child to exit on its own; its
    // exit status, or -1 when it was killed by a signal or did not exit.
    int Wait();
    // Sends `signal` (SIGTERM by default) and reaps the child.
    void Kill(int signal);

  private:
    friend CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input);

    bool ReadSome(int timeoutMs);
    // Writes what it can of `input` from `*written` on, reads what output
    // there is, waiting at most `timeoutMs`; false once the output ended.
    bool Pump(const std::string& input, std::size_t* written, int timeoutMs);

    pid_t m_Pid = -1;
    int m_Stdin = -1;
    int m_Stdout = -1;
    std::string m_Output;
    std::size_t m_ReadCursor = 0;
};

}  // namespace KestroTest
