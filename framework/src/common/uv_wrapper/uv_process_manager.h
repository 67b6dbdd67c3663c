// The process-wide runner behind RunProgram and friends: one thread named
// "UvProcessMgr" with a libuv loop of its own, driven by a 50 ms tick that
// spawns queued runs (one per tick), terminates the runs asked to stop and
// reaps the finished ones. Public operations run on any thread; callbacks run
// on the manager thread, never with the manager's mutex held.
#pragma once

#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "uv_wrapper/program.h"

namespace KestroUtils {

class ProcessManager {
  public:
    virtual ~ProcessManager() = default;
    virtual Program::Result run(std::vector<std::string> commandLine, int64_t timeoutMs,
                                Program::ChunkCallback onStdout, Program::ChunkCallback onStderr) = 0;
    virtual Program::RunId runAsync(std::vector<std::string> commandLine, Program::DoneCallback onDone,
                                    int64_t timeoutMs, Program::ChunkCallback onStdout,
                                    Program::ChunkCallback onStderr) = 0;
    virtual bool kill(Program::RunId id, int32_t waitMs) = 0;
    virtual void cancelAll() = 0;
};

// One run, owned by the manager; touched only on the manager thread once
// spawned.
struct UvProcess {
    using Clock = std::chrono::steady_clock;

    struct Capture {
        UvProcess* owner = nullptr;
        uv_pipe_t* pipe = nullptr;
        std::vector<char> buffer;
        std::ostringstream text;
        Program::ChunkCallback onChunk;
        bool closed = false;
    };

    UvProcess(std::vector<std::string> commandLine, Program::DoneCallback onDone, int64_t timeoutMs,
              Program::ChunkCallback onStdout, Program::ChunkCallback onStderr);
    UvProcess(const UvProcess&) = delete;
    UvProcess& operator=(const UvProcess&) = delete;

    std::vector<std::string> arguments;
    std::vector<char*> argv;  // into `arguments`, null-terminated
    int64_t timeoutMs = 0;
    uv_process_t* process = nullptr;
    int32_t exitStatus = 0;
    int32_t termSignal = 0;
    int32_t pid = 0;
    Program::DoneCallback onDone;
    bool timedOut = false;
    bool finished = false;
    Capture out;
    Capture err;
    uv_timer_t* timer = nullptr;
    // Stopping: SIGTERM first, SIGKILL when that is ignored, then give up.
    bool terminated = false;
    Clock::time_point terminatedAt;
    bool killed = false;
    Clock::time_point killedAt;
    // The child has ended; its output is complete once both pipes reach end
    // of file (or after a grace period, when a grandchild keeps them open).
    bool exited = false;
    Clock::time_point exitedAt;
};

class UvProcessManager : public ProcessManager {
  public:
    struct SynchronizationData {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };

    // How long a stopped child may take before the next, harder step.
    static constexpr std::chrono::milliseconds kKillGrace{1000};
    static constexpr uint64_t kTickMs = 50;

    UvProcessManager() = default;
    ~UvProcessManager() override;

    Program::Result run(std::vector<std::string> commandLine, int64_t timeoutMs,
                        Program::ChunkCallback onStdout, Program::ChunkCallback onStderr) override;
    Program::RunId runAsync(std::vector<std::string> commandLine, Program::DoneCallback onDone,
                            int64_t timeoutMs, Program::ChunkCallback onStdout,
                            Program::ChunkCallback onStderr) override;
    bool kill(Program::RunId id, int32_t waitMs) override;
    void cancelAll() override;
    // -1: no limit. True when the run completed (or was dropped) in time; a
    // run can be waited for successfully once.
    bool waitForProcessEnd(Program::RunId id, int32_t waitMs);

  private:
    using Notifications = std::vector<std::function<void()>>;

    void interruptAndWaitForProgramThread();
    void threadBody();
    void tick();
    bool spawn(UvProcess& run, Notifications& notifications);
    void failPendingRuns();

    static void OnTick(uv_timer_t* timer);
    static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void OnExit(uv_process_t* process, int64_t exitStatus, int termSignal);
    static void OnTimeout(uv_timer_t* timer);
    // Completes the run once it has exited and its output is read; the done
    // callback goes into `notifications`, to be called without the mutex.
    static void MaybeComplete(UvProcess& run, Notifications& notifications, bool force = false);
    static void Terminate(UvProcess& run);
    static void HardKill(UvProcess& run);
    static void ReleaseWaiters(const std::shared_ptr<SynchronizationData>& sync);

    std::mutex mutex;
    std::thread thread;
    std::deque<std::pair<Program::RunId, std::unique_ptr<UvProcess>>> pendingRuns;
    std::list<Program::RunId> killList;
    std::map<Program::RunId, std::unique_ptr<UvProcess>> runningRuns;
    std::map<Program::RunId, std::shared_ptr<SynchronizationData>> waits;
    bool threadRunning = false;
    bool stopWhenIdle = false;
    std::atomic<bool> destroying{false};
    Program::RunId nextRunId = 0;
    uv_timer_t* tickTimer = nullptr;  // manager thread only
};

}  // namespace KestroUtils
