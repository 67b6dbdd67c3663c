// The engine's traceroute entry points: the platform's native runners tried
// in order, the poor (TCP) traceroute when none can run. One process-wide
// table of runs in flight, guarded by one mutex.
//
// Threads: any thread may start or stop runs; TracerouteAsync returns at
// once (a "TracerouteStart" thread probes and starts the native program).
// Callbacks run on the thread that finished the run ("UvProcessMgr" for
// native runs, "PoorTraceroute" for poor ones, "TracerouteStart" for a run
// killed while starting), never with the module's mutex held; they may call
// back in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "traceroute/poor_traceroute.h"
#include "traceroute/traceroute_runner.h"

// (result, run id, retry, new id): a final result comes with retry false and
// new id -1 (a failed poor run delivers []); a retry notice with a null
// result, retry true and the id of the run started in its place.
using TracerouteAsyncCallback = std::function<void(const nlohmann::json&, int32_t, bool, int32_t)>;

// Port the poor traceroute probes when it replaces a native run.
inline constexpr int32_t kPoorTracerouteFallbackPort = 80;
// How long TracerouteAsyncKill waits for a native run's process to end.
inline constexpr int32_t kNativeKillWaitMs = 1000;

std::vector<std::unique_ptr<TraceRouteRunner>> CreateNativeTraceRouteRunners();
bool IsNativeTracerouteSupported();

// Synchronous: the first native runner's result, else the poor traceroute to
// the same port.
nlohmann::json Traceroute(const std::string& host, int32_t port);
// A run id >= 0; -1 when nothing could start (the callback then never runs).
int32_t TracerouteAsync(const std::string& host, int32_t port, TracerouteAsyncCallback callback);
int32_t TracerouteAsync(const std::string& host, TracerouteAsyncCallback callback);
// Stops a run of TracerouteAsync; its callback still comes, once, with [] and
// no replacement run.
void TracerouteAsyncKill(int32_t id);

// The poor traceroute on this thread; `id` (>= 0) lets PoorTracerouteAsyncKill stop it.
nlohmann::json PoorTraceroute(const std::string& host, int32_t port, int32_t id);
// On a "PoorTraceroute" thread; the smallest free id.
int32_t PoorTracerouteAsync(const std::string& host, TracerouteAsyncCallback callback, int32_t port);
// Asks the run to stop and waits for its thread to end.
void PoorTracerouteAsyncKill(int32_t id);

namespace KestroTracerouteTesting {

// Replaces the native runners (only while nothing runs).
void SetRunners(std::vector<std::unique_ptr<TraceRouteRunner>> runners);
// Options of every poor traceroute from now on.
void SetPoorOptions(KestroPoorTraceroute::Options options);
// Whether a stop of that poor run was asked for and is still pending.
bool StopRequested(int32_t id);

}  // namespace KestroTracerouteTesting
