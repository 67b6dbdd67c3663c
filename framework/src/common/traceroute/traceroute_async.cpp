#include "traceroute/traceroute_async.h"

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "logger/logger.h"
#include "utils/thread_utils.h"

namespace {

struct NetworkState {
    std::mutex mutex;  // guards everything below but `runners`, which only SetRunners changes
    std::vector<std::unique_ptr<TraceRouteRunner>> runners = CreateNativeTraceRouteRunners();
    std::unordered_map<int32_t, int64_t> nativeRuns;  // run id -> process runner id
    std::unordered_map<int32_t, std::thread> poorThreads;
    std::unordered_set<int32_t> stopRequests;
    int32_t nextNativeId = 0;
    KestroPoorTraceroute::Options poorOptions;
};

NetworkState& State() {
    static NetworkState state;
    return state;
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

void OnNativeDone(const std::string& host, const TracerouteAsyncCallback& callback, int32_t id, int32_t status,
                  const nlohmann::json& result) {
    NetworkState& state = State();
    bool killed;
    {
        std::lock_guard lock(state.mutex);
        killed = state.nativeRuns.erase(id) == 0;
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

int32_t RunAsyncTraceroute(const std::string& host, int32_t port, TracerouteAsyncCallback callback,
                           std::size_t runnerIndex, int32_t id) {
    NetworkState& state = State();
    if (runnerIndex >= state.runners.size()) {
        return PoorTracerouteAsync(host, std::move(callback), kPoorTracerouteFallbackPort);
    }
    if (id == -1) {
        std::lock_guard lock(state.mutex);
        id = NewNativeId(state);
        // Reserved until the run is known, so no other start takes it.
        state.nativeRuns[id] = -1;
    }
    int64_t processId = state.runners[runnerIndex]->runAsync(
        host, port, [host, callback, id](int32_t status, const nlohmann::json& result) {
            OnNativeDone(host, callback, id, status, result);
        });
    if (processId == -1) {
        {
            std::lock_guard lock(state.mutex);
            state.nativeRuns.erase(id);
        }
        return RunAsyncTraceroute(host, port, std::move(callback), runnerIndex + 1, -1);
    }
    std::lock_guard lock(state.mutex);
    // The run may have completed already and erased its reservation.
    auto entry = state.nativeRuns.find(id);
    if (entry != state.nativeRuns.end()) {
        entry->second = processId;
    }
    return id;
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
    return RunAsyncTraceroute(host, port, std::move(callback), 0, -1);
}

int32_t TracerouteAsync(const std::string& host, TracerouteAsyncCallback callback) {
    return TracerouteAsync(host, -1, std::move(callback));
}

void TracerouteAsyncKill(int32_t id) {
    NetworkState& state = State();
    int64_t processId = -1;
    bool poor = false;
    {
        std::lock_guard lock(state.mutex);
        auto native = state.nativeRuns.find(id);
        if (native != state.nativeRuns.end()) {
            processId = native->second;
            state.nativeRuns.erase(native);
        } else {
            poor = state.poorThreads.count(id) != 0;
        }
    }
    if (processId >= 0) {
        KestroUtils::KillProgram(processId, kNativeKillWaitMs);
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

void SetRunners(std::vector<std::unique_ptr<TraceRouteRunner>> runners) {
    State().runners = std::move(runners);
}

void SetPoorOptions(KestroPoorTraceroute::Options options) {
    NetworkState& state = State();
    std::lock_guard lock(state.mutex);
    state.poorOptions = std::move(options);
}

}  // namespace KestroTracerouteTesting
