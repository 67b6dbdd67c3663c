#include "traceroute/traceroute_async.h"

#include <atomic>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "logger/logger.h"
#include "utils/thread_utils.h"

namespace {

// One native run in flight. `delivered` makes its final callback happen once,
// whoever gets there first: the completion, or a kill (the process runner
// drops a run that was still waiting to start without calling its completion).
struct NativeRun {
    int64_t processId = -1;  // -1 while the starter thread has not started it
    std::shared_ptr<std::atomic<bool>> delivered;
    TracerouteAsyncCallback callback;
};

void DeliverKilled(const NativeRun& run, int32_t id) {
    if (!run.delivered->exchange(true)) {
        run.callback(nlohmann::json::array(), id, false, -1);
    }
}

struct NetworkState {
    std::mutex mutex;  // guards everything below but `runners`, which only SetRunners changes
    std::vector<std::unique_ptr<TraceRouteRunner>> runners = CreateNativeTraceRouteRunners();
    std::unordered_map<int32_t, NativeRun> nativeRuns;
    std::unordered_map<int32_t, std::thread> poorThreads;
    std::unordered_set<int32_t> stopRequests;
    int32_t nextNativeId = 0;
    KestroPoorTraceroute::Options poorOptions;
};

NetworkState& State() {
    // Never destroyed: a run still in flight when the program exits reads it
    // from its own thread after the exit handlers have run.
    static NetworkState* const state = new NetworkState;
    return *state;
}

// Lock held. Unique among runs in flight: the counter moves on, skipping ids in use.
int32_t NewNativeId(NetworkState& state) {
    for (;;) {
        int32_t id = state.nextNativeId;
        state.nextNativeId = id == INT32_MAX ? 0 : id + 1;
        if (!state.nativeRuns.count(id) && !state.poorThreads.count(id)) {
            return id;
        }
    }
}

KestroPoorTraceroute::Options PoorOptions() {
    NetworkState& state = State();
    std::lock_guard lock(state.mutex);
    return state.poorOptions;
}

int32_t StartPoorRun(const std::string& host, TracerouteAsyncCallback callback, int32_t port,
                     std::shared_future<void> gate);

void OnNativeDone(const std::string& host, const TracerouteAsyncCallback& callback,
                  const std::shared_ptr<std::atomic<bool>>& delivered, int32_t id, int32_t status,
                  const nlohmann::json& result) {
    NetworkState& state = State();
    bool killed;
    {
        std::lock_guard lock(state.mutex);
        killed = state.nativeRuns.erase(id) == 0;
    }
    if (delivered->exchange(true)) {
        return;
    }
    if (status == 0) {
        callback(result, id, false, -1);
        return;
    }
    if (killed) {
        // Stopped on purpose: no replacement run, an empty result like a
        // stopped poor run.
        callback(nlohmann::json::array(), id, false, -1);
        return;
    }
    // This runs on the process runner's thread, which another runner's
    // blocking version probe would stall: the poor traceroute replaces it.
    // Its result waits until the retry notice has been delivered, so the
    // caller always learns the new id before the new id's result.
    auto notified = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = notified->get_future().share();
    int32_t newId = StartPoorRun(host, callback, kPoorTracerouteFallbackPort, gate);
    callback(nlohmann::json(), id, true, newId);
    notified->set_value();
}

void PoorThread(int32_t id, std::string host, int32_t port, TracerouteAsyncCallback callback,
                std::shared_future<void> gate) {
    KestroUtils::SetThreadName("PoorTraceroute");
    nlohmann::json result = PoorTraceroute(host, port, id);
    NetworkState& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (!state.stopRequests.count(id)) {
            // Ended by itself: nobody will join it.
            auto entry = state.poorThreads.find(id);
            if (entry != state.poorThreads.end()) {
                entry->second.detach();
                state.poorThreads.erase(entry);
            }
        }
    }
    if (gate.valid()) {
        gate.wait();
    }
    callback(result, id, false, -1);
}

int32_t StartPoorRun(const std::string& host, TracerouteAsyncCallback callback, int32_t port,
                     std::shared_future<void> gate) {
    NetworkState& state = State();
    std::lock_guard lock(state.mutex);
    int32_t id = 0;
    while (state.nativeRuns.count(id) || state.poorThreads.count(id)) {
        ++id;
    }
    KLOG_INFO("Start poor traceroute async with id {}", id);
    // Entered before the lock is released, so the thread always finds its entry.
    state.poorThreads.emplace(id, std::thread(PoorThread, id, host, port, std::move(callback), std::move(gate)));
    return id;
}

// The starter thread of one asynchronous traceroute, under the id reserved
// for it: the runners' version probes and process starts block, so they
// never run on the caller's (main) thread.
void StartNative(const std::string& host, int32_t port, const NativeRun& run, int32_t id) {
    KestroUtils::SetThreadName("TracerouteStart");
    NetworkState& state = State();
    for (const auto& runner : state.runners) {
        int64_t processId = runner->runAsync(
            host, port,
            [host, callback = run.callback, delivered = run.delivered, id](int32_t status,
                                                                             const nlohmann::json& result) {
                OnNativeDone(host, callback, delivered, id, status, result);
            });
        if (processId == -1) {
            continue;
        }
        {
            std::lock_guard lock(state.mutex);
            auto entry = state.nativeRuns.find(id);
            if (entry != state.nativeRuns.end()) {
                entry->second.processId = processId;
                return;
            }
        }
        // Killed while it was starting (or already done): make sure it ends.
        KestroUtils::KillProgram(processId, kNativeKillWaitMs);
        DeliverKilled(run, id);
        return;
    }
    // No native runner could run: the poor traceroute takes the same id.
    std::unique_lock lock(state.mutex);
    if (state.nativeRuns.erase(id) == 0) {
        lock.unlock();
        DeliverKilled(run, id);
        return;
    }
    const TracerouteAsyncCallback& callback = run.callback;
    KLOG_INFO("Start poor traceroute async with id {}", id);
    state.poorThreads.emplace(
        id, std::thread(PoorThread, id, host, kPoorTracerouteFallbackPort, callback, std::shared_future<void>()));
}

}  // namespace

std::vector<std::unique_ptr<TraceRouteRunner>> CreateNativeTraceRouteRunners() {
    std::vector<std::unique_ptr<TraceRouteRunner>> runners;
    runners.push_back(std::make_unique<LinuxTraceRouteRunner>());
    return runners;
}

bool IsNativeTracerouteSupported() {
    return !CreateNativeTraceRouteRunners().empty();
}

nlohmann::json Traceroute(const std::string& host, int32_t port) {
    for (const auto& runner : State().runners) {
        nlohmann::json result;
        if (runner->run(result, host, port) == 0) {
            return result;
        }
    }
    KLOG_WARN("Native traceroute not supported, falling back to poor traceroute");
    return PoorTraceroute(host, port, -1);
}

int32_t TracerouteAsync(const std::string& host, int32_t port, TracerouteAsyncCallback callback) {
    NetworkState& state = State();
    if (state.runners.empty()) {
        return StartPoorRun(host, std::move(callback), kPoorTracerouteFallbackPort, {});
    }
    int32_t id;
    NativeRun run{-1, std::make_shared<std::atomic<bool>>(false), std::move(callback)};
    {
        std::lock_guard lock(state.mutex);
        id = NewNativeId(state);
        // Reserved until the run is known, so no other start takes it.
        state.nativeRuns[id] = run;
    }
    try {
        std::thread(StartNative, host, port, run, id).detach();
    } catch (const std::system_error& e) {
        KLOG_ERROR("Could not start a traceroute: {}", e.what());
        std::lock_guard lock(state.mutex);
        state.nativeRuns.erase(id);
        return -1;
    }
    return id;
}

int32_t TracerouteAsync(const std::string& host, TracerouteAsyncCallback callback) {
    return TracerouteAsync(host, -1, std::move(callback));
}

void TracerouteAsyncKill(int32_t id) {
    NetworkState& state = State();
    std::optional<NativeRun> native;
    bool poor = false;
    {
        std::lock_guard lock(state.mutex);
        auto entry = state.nativeRuns.find(id);
        if (entry != state.nativeRuns.end()) {
            native = std::move(entry->second);
            state.nativeRuns.erase(entry);
        } else {
            poor = state.poorThreads.count(id) != 0;
        }
    }
    if (native) {
        // A run still starting is ended by its starter thread, which finds
        // its entry gone.
        if (native->processId >= 0) {
            KestroUtils::KillProgram(native->processId, kNativeKillWaitMs);
            DeliverKilled(*native, id);
        }
    } else if (poor) {
        PoorTracerouteAsyncKill(id);
    }
}

nlohmann::json PoorTraceroute(const std::string& host, int32_t port, int32_t id) {
    NetworkState& state = State();
    return KestroPoorTraceroute::Run(host, port, PoorOptions(), [&state, id] {
        if (id < 0) {
            return false;
        }
        std::lock_guard lock(state.mutex);
        return state.stopRequests.count(id) != 0;
    });
}

int32_t PoorTracerouteAsync(const std::string& host, TracerouteAsyncCallback callback, int32_t port) {
    return StartPoorRun(host, std::move(callback), port, {});
}

void PoorTracerouteAsyncKill(int32_t id) {
    NetworkState& state = State();
    std::thread thread;
    {
        std::lock_guard lock(state.mutex);
        auto entry = state.poorThreads.find(id);
        if (entry == state.poorThreads.end()) {
            KLOG_WARN("Poor traceroute thread {} not found", id);
            return;
        }
        thread = std::move(entry->second);
        state.stopRequests.insert(id);
        state.poorThreads.erase(entry);
    }
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard lock(state.mutex);
    state.stopRequests.erase(id);
}

namespace KestroTracerouteTesting {

bool StopRequested(int32_t id) {
    NetworkState& state = State();
    std::lock_guard lock(state.mutex);
    return state.stopRequests.count(id) != 0;
}

void SetRunners(std::vector<std::unique_ptr<TraceRouteRunner>> runners) {
    State().runners = std::move(runners);
}

void SetPoorOptions(KestroPoorTraceroute::Options options) {
    NetworkState& state = State();
    std::lock_guard lock(state.mutex);
    state.poorOptions = std::move(options);
}

}  // namespace KestroTracerouteTesting
