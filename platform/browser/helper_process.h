// Starts the browser helper program as a child with its end of a fresh
// socketpair as fd 3 ("--kestro-ipc-fd=3"), and reaps it. The argument
// vector is passed as is (no shell). Main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace KestroPlatform {

class HelperProcess {
  public:
    HelperProcess() = default;
    // Sends SIGTERM to a helper still running, then SIGKILL if it has not
    // ended within a short grace, and reaps it.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Spawns `program` with `arguments` (after argv[0]) plus the fd switch.
    // On success `viewerFd` is the viewer's end of the link (close-on-exec)
    // and the result is true.
    bool Spawn(const std::string& program, const std::vector<std::string>& arguments, int& viewerFd);
    // Reaps the child when it has ended; true and its wait status then.
    bool TryReap(int& status);
    pid_t Pid() const { return pid; }
    // Ends the helper now (SIGKILL) and reaps it.
    void Kill();
    // Waits up to `limit` milliseconds for the child to end by itself; true
    // and its wait status when it did (it is then reaped).
    bool WaitExit(int limitMs, int& status);
    // SIGTERM, up to 500 ms for it to end, then Kill.
    void Stop();

  private:
    pid_t pid = -1;
};

// True when `path` names a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

}  // namespace KestroPlatform
