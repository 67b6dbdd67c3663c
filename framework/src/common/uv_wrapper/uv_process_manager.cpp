/*
 * Runs external programs as child processes on one manager thread that owns its own libuv loop.
 * Callers on any thread queue a run through runAsync, or block in run, and get back an id they can
 * wait on, kill or cancel. A repeating tick moves queued runs from pendingRuns into runningRuns,
 * one per tick, sends requested stops and reaps finished runs. libuv read, exit and timeout
 * callbacks update each UvProcess, and MaybeComplete delivers the result once the child has exited
 * and both pipes are closed. The queues, kill list, waits map and thread flags are guarded by
 * `mutex`, and done callbacks are collected and called only after it is released.
 */
#include "uv_wrapper/uv_process_manager.h"

#include <csignal>
#include <system_error>

#include "logger/logger.h"
#include "utils/thread_utils.h"
#include "uv_wrapper/uv_wrapper.h"

namespace KestroUtils {

namespace {
// Calls each collected callback in order, then empties the list. Callers hold no manager mutex
// here, so a callback may call back into the manager, for example to queue another run.
void RunAll(std::vector<std::function<void()>>& notifications) {
    for (auto& notify : notifications) {
        notify();
    }
    notifications.clear();
}
}  // namespace

// `argv` points into the strings of `arguments`, which is filled once here and never resized
// afterwards, so those pointers stay valid for the run's lifetime.
UvProcess::UvProcess(std::vector<std::string> commandLine, Program::DoneCallback done, int64_t timeout,
                     Program::ChunkCallback onStdout, Program::ChunkCallback onStderr)
    : arguments(std::move(commandLine)), timeoutMs(timeout), onDone(std::move(done)) {
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    // The trailing null pointer ends the argument array that libuv reads through `options.args`.
    argv.push_back(nullptr);
    // `owner` lets OnRead get from a pipe's `data` (the Capture) back to its run.
    out.owner = this;
    out.onChunk = std::move(onStdout);
    err.owner = this;
    err.onChunk = std::move(onStderr);
}

// `destroying` is set first, so wrapper callbacks skip the user's onDone and later ticks drop
// pending runs and SIGKILL running ones.
UvProcessManager::~UvProcessManager() {
    destroying = true;
    interruptAndWaitForProgramThread();
}

// `done` is set under the run's own mutex, so a waiter between checking the predicate and sleeping
// cannot miss the notification. A null `sync` is ignored.
void UvProcessManager::ReleaseWaiters(const std::shared_ptr<SynchronizationData>& sync) {
    if (!sync) {
        return;
    }
    std::lock_guard<std::mutex> lock(sync->mutex);
    sync->done = true;
    sync->condition.notify_all();
}

Program::RunId UvProcessManager::runAsync(std::vector<std::string> commandLine, Program::DoneCallback onDone,
                                          int64_t timeoutMs, Program::ChunkCallback onStdout,
                                          Program::ChunkCallback onStderr) {
    std::lock_guard<std::mutex> lock(mutex);
    // Starts the thread lazily. A finished thread is still joinable and must be joined before the
    // std::thread is reassigned, since assigning over a joinable thread calls std::terminate.
    if (!threadRunning) {
        if (thread.joinable()) {
            thread.join();
        }
        threadRunning = true;
        thread = std::thread([this] { threadBody(); });
    }
    auto sync = std::make_shared<SynchronizationData>();
    // Runs on the manager thread. The user's callback is called before waiters are released, so
    // run() reads a result that is already written.
    auto wrapper = [this, sync, onDone = std::move(onDone)](const Program::Result& result) {
        if (onDone && !destroying) {
            onDone(result);
        }
        ReleaseWaiters(sync);
    };
    // Ids start at 0 and grow by one under the mutex, so each call gets a fresh one.
    const Program::RunId id = nextRunId++;
    // The wait entry exists before the run is queued, so a waiter can find it even if the run
    // completes at once.
    waits[id] = sync;
    pendingRuns.emplace_back(
        id, std::make_unique<UvProcess>(std::move(commandLine), std::move(wrapper), timeoutMs,
                                        std::move(onStdout), std::move(onStderr)));
    return id;
}

Program::Result UvProcessManager::run(std::vector<std::string> commandLine, int64_t timeoutMs,
                                      Program::ChunkCallback onStdout, Program::ChunkCallback onStderr) {
    // Shared with the callback: a run given up on must not write into a
    // result that has gone.
    auto result = std::make_shared<Program::Result>();
    const Program::RunId id = runAsync(
        std::move(commandLine), [result](const Program::Result& r) { *result = r; }, timeoutMs,
        std::move(onStdout), std::move(onStderr));
    // If the run is dropped or fails to spawn, `result` stays a default Program::Result.
    waitForProcessEnd(id, -1);
    return *result;
}

// The shared_ptr is copied under the manager mutex, but the wait itself holds only the run's own
// mutex, because the manager thread needs the manager mutex to finish the run. An unknown id
// returns false.
bool UvProcessManager::waitForProcessEnd(Program::RunId id, int32_t waitMs) {
    std::shared_ptr<SynchronizationData> sync;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = waits.find(id);
        if (it == waits.end()) {
            return false;
        }
        sync = it->second;
    }
    bool done;
    {
        std::unique_lock<std::mutex> lock(sync->mutex);
        if (waitMs == -1) {
            KLOG_INFO("Wait for process {}", id);
            sync->condition.wait(lock, [&] { return sync->done; });
            done = true;
        } else {
            KLOG_INFO("wait {} ms for process {}", waitMs, id);
            done = sync->condition.wait_until(
                lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs),
                [&] { return sync->done; });
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Erased whether or not the wait succeeded, so a second wait for the same id returns false.
    waits.erase(id);
    return done;
}

// A run still queued is removed and its waiters released at once; its done callback is destroyed
// without being called.
bool UvProcessManager::kill(Program::RunId id, int32_t waitMs) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = pendingRuns.begin(); it != pendingRuns.end(); ++it) {
            if (it->first == id) {
                pendingRuns.erase(it);
                // Never spawned: its waiters get the failure result now.
                auto wait = waits.find(id);
                if (wait != waits.end()) {
                    ReleaseWaiters(wait->second);
                }
                return true;
            }
        }
        // Other ids are left for the next tick to send SIGTERM; ids that are not running by then
        // are ignored there.
        killList.push_back(id);
    }
    return waitForProcessEnd(id, waitMs);
}

// Queued runs are dropped with their waiters released; running ones are queued for SIGTERM and
// then waited for without limit.
void UvProcessManager::cancelAll() {
    std::vector<Program::RunId> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [id, run] : pendingRuns) {
            auto wait = waits.find(id);
            if (wait != waits.end()) {
                ReleaseWaiters(wait->second);
            }
        }
        pendingRuns.clear();
        for (auto& [id, run] : runningRuns) {
            running.push_back(id);
            killList.push_back(id);
        }
    }
    for (Program::RunId id : running) {
        // False here means the wait entry was already gone, for example because another caller had
        // waited on that id.
        if (!waitForProcessEnd(id, -1)) {
            KLOG_ERROR("Cancelled process {} is unreachable", id);
        }
    }
}

// Stopping the children first lets `stopWhenIdle` end the loop: the tick stops its timer once
// runningRuns is empty, UvRun returns and the thread body ends.
void UvProcessManager::interruptAndWaitForProgramThread() {
    cancelAll();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopWhenIdle = true;
    }
    if (thread.joinable()) {
        KLOG_INFO("RunAsync: join");
        try {
            thread.join();
        } catch (const std::system_error&) {
            return;
        }
        KLOG_INFO("RunAsync: joined");
    }
    std::lock_guard<std::mutex> lock(mutex);
    threadRunning = false;
    stopWhenIdle = false;
}

// Used when the loop or tick timer cannot be set up; each queued run gets a default result.
void UvProcessManager::failPendingRuns() {
    // Runs queued by the callbacks themselves are failed too: while this
    // thread still counts as running, nobody else would serve them.
    while (true) {
        Notifications notifications;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pendingRuns.empty()) {
                // A later run starts a new thread instead of waiting for this one.
                threadRunning = false;
                return;
            }
            for (auto& [id, run] : pendingRuns) {
                notifications.push_back([done = std::move(run->onDone)] { done(Program::Result{}); });
            }
            pendingRuns.clear();
        }
        RunAll(notifications);
    }
}

void UvProcessManager::threadBody() {
    SetThreadName("UvProcessMgr");
    // If the loop cannot be created, queued runs fail at once and threadRunning is cleared.
    uv_loop_t* loop = UvLoopCreate();
    if (loop == nullptr) {
        failPendingRuns();
        return;
    }
    uv_timer_t* timer = UvTimerCreate(loop);
    bool timerStarted = false;
    if (timer != nullptr) {
        timer->data = this;
        tickTimer = timer;
        // The timer fires every kTickMs (50 ms), first after one interval.
        timerStarted = UvTimerStart(timer, &UvProcessManager::OnTick, kTickMs, kTickMs);
        if (timerStarted) {
            // Returns once the tick timer is stopped and no child handles remain active.
            UvRun(loop);
            UvTimerClose(timer);
        }
        tickTimer = nullptr;
    }
    // Closes and frees any handles still open before freeing the loop.
    UvLoopDestroy(loop);
    if (timerStarted) {
        std::lock_guard<std::mutex> lock(mutex);
        threadRunning = false;
    } else {
        // Without a started tick, nothing would ever spawn the queued runs, so they fail here.
        failPendingRuns();
    }
}

void UvProcessManager::OnTick(uv_timer_t* timer) {
    static_cast<UvProcessManager*>(timer->data)->tick();
}

// The whole tick runs under the manager mutex; only the collected callbacks run after it is
// released.
void UvProcessManager::tick() {
    Notifications notifications;
    std::unique_lock<std::mutex> lock(mutex);
    const auto now = UvProcess::Clock::now();

    // 1. Reap, escalating stops that the child ignores.
    for (auto& [id, run] : runningRuns) {
        if (run->finished) {
            continue;
        }
        // Example: SIGTERM at t=0 is ignored, a tick at about 1.0 s sends SIGKILL, and if no exit
        // follows, a tick at about 2.0 s completes the run with exit status 1.
        if (run->killed && now - run->killedAt >= kKillGrace) {
            KLOG_WARN("Unable to reach killed process id={} after waiting {} ms", id, kKillGrace.count());
            if (!run->exited) {
                run->exited = true;
                run->exitStatus = 1;
                run->termSignal = 0;
            }
            MaybeComplete(*run, notifications, true);
        } else if (run->exited && now - run->exitedAt >= kKillGrace) {
            // A grandchild holds the output open: keep what was read.
            MaybeComplete(*run, notifications, true);
        } else if (run->terminated && !run->killed && !run->exited && now - run->terminatedAt >= kKillGrace) {
            HardKill(*run);
        }
    }
    // Finished runs, including those completed by OnExit or OnRead between ticks, are erased after
    // the loop so iteration stays valid.
    for (auto it = runningRuns.begin(); it != runningRuns.end();) {
        it = it->second->finished ? runningRuns.erase(it) : std::next(it);
    }

    // 2. Destruction: drop what is pending, kill what runs.
    if (destroying) {
        // Queued runs are dropped without their done callbacks; only waiters are released.
        for (auto& [id, run] : pendingRuns) {
            auto wait = waits.find(id);
            if (wait != waits.end()) {
                ReleaseWaiters(wait->second);
            }
        }
        pendingRuns.clear();
        // Requested stops are moot, because every running child gets SIGKILL just below.
        killList.clear();
        for (auto& [id, run] : runningRuns) {
            HardKill(*run);
        }
    }

    // 3. Stops asked for.
    for (Program::RunId id : killList) {
        auto it = runningRuns.find(id);
        if (it != runningRuns.end()) {
            Terminate(*it->second);
        }
    }
    killList.clear();

    // 4. One new run per tick.
    if (!pendingRuns.empty()) {
        // One spawn per tick: ten queued runs take at least ten ticks, about 500 ms, to start.
        auto [id, run] = std::move(pendingRuns.front());
        pendingRuns.pop_front();
        // On failure, spawn has already queued the default result and marked the run finished, so
        // it is just dropped.
        if (spawn(*run, notifications)) {
            runningRuns.emplace(id, std::move(run));
        }
    }

    // 5. Let the loop end once nothing runs any more.
    if (stopWhenIdle && runningRuns.empty() && tickTimer != nullptr) {
        UvTimerStop(tickTimer);
    }
    // Released before callbacks, which may call back into the manager.
    lock.unlock();
    RunAll(notifications);
}

// `tickTimer` is set only while the manager loop runs, so spawn must run only from tick.
bool UvProcessManager::spawn(UvProcess& run, Notifications& notifications) {
    uv_loop_t* loop = tickTimer->loop;
    // Undoes whatever the spawn steps below already set up, queues a default result and marks the
    // run finished.
    auto fail = [&] {
        for (UvProcess::Capture* capture : {&run.out, &run.err}) {
            if (capture->pipe != nullptr) {
                UvHandleClose(reinterpret_cast<uv_handle_t*>(capture->pipe));
                capture->pipe = nullptr;
                capture->closed = true;
            }
        }
        if (run.timer != nullptr) {
            UvTimerClose(run.timer);
            run.timer = nullptr;
        }
        if (run.process != nullptr) {
            // Spawned but not watchable: do not leave the child running.
            uv_process_kill(run.process, SIGKILL);
            UvProcessClose(run.process);
            run.process = nullptr;
        }
        if (run.onDone) {
            notifications.push_back([done = std::move(run.onDone)] { done(Program::Result{}); });
        }
        run.finished = true;
        return false;
    };

    for (UvProcess::Capture* capture : {&run.out, &run.err}) {
        capture->pipe = UvPipeCreate(loop);
        if (capture->pipe == nullptr) {
            return fail();
        }
        capture->pipe->data = capture;
    }

    // stdin is ignored; stdout and stderr each get a new pipe that the child writes to.
    uv_stdio_container_t stdio[3];
    stdio[0].flags = UV_IGNORE;
    stdio[1].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
    stdio[1].data.stream = reinterpret_cast<uv_stream_t*>(run.out.pipe);
    stdio[2].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
    stdio[2].data.stream = reinterpret_cast<uv_stream_t*>(run.err.pipe);

    uv_process_options_t options{};
    options.exit_cb = &UvProcessManager::OnExit;
    // The first command-line argument names the program to start.
    options.file = run.argv[0];
    options.args = run.argv.data();
    options.stdio_count = 3;
    options.stdio = stdio;
    options.flags = UV_PROCESS_WINDOWS_VERBATIM_ARGUMENTS | UV_PROCESS_WINDOWS_HIDE |
                    UV_PROCESS_WINDOWS_HIDE_CONSOLE | UV_PROCESS_WINDOWS_HIDE_GUI;

    run.process = UvSpawn(loop, &options);
    if (run.process == nullptr) {
        return fail();
    }
    // Lets OnExit get from the process handle back to its run.
    run.process->data = &run;
    run.pid = uv_process_get_pid(run.process);

    for (UvProcess::Capture* capture : {&run.out, &run.err}) {
        if (!UvReadStart(reinterpret_cast<uv_stream_t*>(capture->pipe), &UvProcessManager::OnAlloc,
                         &UvProcessManager::OnRead)) {
            return fail();
        }
    }

    // A timeout below 1 ms means the run has no time limit.
    if (run.timeoutMs >= 1) {
        run.timer = UvTimerCreate(loop);
        if (run.timer == nullptr) {
            return fail();
        }
        run.timer->data = &run;
        if (!UvTimerStart(run.timer, &UvProcessManager::OnTimeout, static_cast<uint64_t>(run.timeoutMs), 0)) {
            // UvTimerStart already closes the timer on failure, so the pointer is cleared before
            // fail() could close it again.
            run.timer = nullptr;  // closed and freed by the wrapper
            return fail();
        }
    }
    return true;
}

// One buffer per capture is resized to libuv's suggested size and reused for every read on that
// pipe.
void UvProcessManager::OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
    auto* capture = static_cast<UvProcess::Capture*>(handle->data);
    capture->buffer.resize(suggested);
    *buf = uv_buf_init(capture->buffer.data(), static_cast<unsigned int>(capture->buffer.size()));
}

void UvProcessManager::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    auto* capture = static_cast<UvProcess::Capture*>(stream->data);
    if (nread > 0) {
        // With a chunk callback, data goes only to that callback, so the corresponding result text
        // stays empty.
        if (capture->onChunk) {
            capture->onChunk(std::string_view(buf->base, static_cast<size_t>(nread)));
        } else {
            capture->text.write(buf->base, nread);
        }
        return;
    }
    if (nread == 0) {
        return;  // nothing read this time (EAGAIN)
    }
    // Any negative nread ends the stream. Only errors other than end of file are logged.
    if (nread != UV_EOF) {
        UvLogError("read_cb", static_cast<int>(nread));
    }
    UvHandleClose(reinterpret_cast<uv_handle_t*>(capture->pipe));
    capture->pipe = nullptr;
    capture->closed = true;
    Notifications notifications;
    // Completes only if the child has also exited and the other pipe is closed.
    MaybeComplete(*capture->owner, notifications);
    RunAll(notifications);
}

void UvProcessManager::OnExit(uv_process_t* process, int64_t exitStatus, int termSignal) {
    auto* run = static_cast<UvProcess*>(process->data);
    run->pid = uv_process_get_pid(process);
    run->exitStatus = static_cast<int32_t>(exitStatus);
    run->termSignal = termSignal;
    run->exited = true;
    run->exitedAt = UvProcess::Clock::now();
    Notifications notifications;
    // If a pipe is still open, the tick forces completion kKillGrace after `exitedAt`.
    MaybeComplete(*run, notifications);
    RunAll(notifications);
}

// A timeout sends SIGKILL directly, without SIGTERM first, and marks the run killed so the tick
// gives up kKillGrace later if no exit follows.
void UvProcessManager::OnTimeout(uv_timer_t* timer) {
    auto* run = static_cast<UvProcess*>(timer->data);
    KLOG_WARN("Process {} has timed out", run->pid);
    if (run->process != nullptr && !run->exited) {
        UvProcessKill(run->process, SIGKILL);
    }
    run->timedOut = true;
    if (!run->killed) {
        run->killed = true;
        run->killedAt = UvProcess::Clock::now();
    }
}

void UvProcessManager::MaybeComplete(UvProcess& run, Notifications& notifications, bool force) {
    // `finished` makes repeated calls from the tick, OnRead and OnExit harmless.
    if (run.finished || !run.exited) {
        return;
    }
    // The result waits for the whole output, unless the wait was given up.
    if (!force && !(run.out.closed && run.err.closed)) {
        return;
    }
    if (run.onDone) {
        Program::Result result;
        result.exitStatus = run.exitStatus;
        result.termSignal = run.termSignal;
        result.timedOut = run.timedOut;
        // Only output gathered without a chunk callback appears here.
        result.out = run.out.text.str();
        result.err = run.err.text.str();
        notifications.push_back([done = std::move(run.onDone), result = std::move(result)] { done(result); });
    }
    if (run.timer != nullptr) {
        UvTimerStop(run.timer);
        UvTimerClose(run.timer);
        run.timer = nullptr;
    }
    // Pipes can still be open here only when `force` is set.
    for (UvProcess::Capture* capture : {&run.err, &run.out}) {
        if (!capture->closed && capture->pipe != nullptr) {
            UvHandleClose(reinterpret_cast<uv_handle_t*>(capture->pipe));
            capture->pipe = nullptr;
            capture->closed = true;
        }
    }
    if (run.process != nullptr) {
        UvProcessClose(run.process);
        run.process = nullptr;
    }
    run.finished = true;
}

// Runs only once per run, and only if the child has not yet exited.
void UvProcessManager::Terminate(UvProcess& run) {
    if (run.finished || run.terminated || run.exited) {
        return;
    }
    // If SIGTERM cannot be sent, the run is marked killed, so its exit or the grace period in tick
    // completes it.
    if (!UvProcessKill(run.process, SIGTERM)) {
        // Already gone: let its exit (or the grace period) complete it.
        run.killed = true;
        run.killedAt = UvProcess::Clock::now();
        return;
    }
    run.terminated = true;
    run.terminatedAt = UvProcess::Clock::now();
}

// The `killed` flag keeps SIGKILL from being sent more than once, and `killedAt` starts the final
// grace period.
void UvProcessManager::HardKill(UvProcess& run) {
    if (run.killed) {
        return;
    }
    if (!run.finished && !run.exited && run.process != nullptr) {
        UvProcessKill(run.process, SIGKILL);
    }
    run.killed = true;
    run.killedAt = UvProcess::Clock::now();
}

// Checks only that the command line and the program name are non-empty.
bool CheckConsistency(const std::vector<std::string>& commandLine) {
    if (commandLine.empty()) {
        KLOG_ERROR("empty command line");
        return false;
    }
    if (commandLine.front().empty()) {
        KLOG_ERROR("empty command name");
        return false;
    }
    return true;
}

namespace {

// The process-wide manager. Never destroyed: a run started from a thread of
// its own (a traceroute, say) may still reach it while the program's exit
// handlers run, and a manager destroyed under it would be used after free.
// Children still running at exit are left to end on their own.
UvProcessManager* SharedProcessManager() {
    // Created once, on first use, by the thread-safe initialization of a function-local static.
    static UvProcessManager* const manager = [] {
        // The logger outlives every user of the manager, as it did when the
        // manager was an exit-time singleton.
        Kestro::SpdlogLogger::Instance();
        return new UvProcessManager;
    }();
    return manager;
}

}  // namespace

Program::Result RunProgram(std::vector<std::string> commandLine, int64_t timeoutMs,
                           Program::ChunkCallback onStdout, Program::ChunkCallback onStderr) {
    if (!CheckConsistency(commandLine)) {
        // An invalid command line returns a default result without queuing anything.
        return Program::Result{};
    }
    return SharedProcessManager()->run(std::move(commandLine), timeoutMs,
                                                        std::move(onStdout), std::move(onStderr));
}

Program::RunId RunProgramAsync(std::vector<std::string> commandLine, Program::DoneCallback onDone,
                               int64_t timeoutMs, Program::ChunkCallback onStdout,
                               Program::ChunkCallback onStderr) {
    if (!CheckConsistency(commandLine)) {
        // Returns -1 for an invalid command line; real ids start at 0.
        return -1;
    }
    return SharedProcessManager()->runAsync(
        std::move(commandLine), std::move(onDone), timeoutMs, std::move(onStdout), std::move(onStderr));
}

// The result of the stop and wait is discarded.
void KillProgram(Program::RunId id, int32_t waitMs) {
    (void)SharedProcessManager()->kill(id, waitMs);
}

void CancelAllPrograms() {
    // Blocks until every running child has completed or been given up.
    SharedProcessManager()->cancelAll();
}

}  // namespace KestroUtils
