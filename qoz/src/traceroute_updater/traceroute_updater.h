// Schedules traceroutes to the traceroute host: one at once and one per
// period on a repeating timer of the application's loop, and turns each
// result into the mean latency of its first and last hop, posted as
// KestroNetworkTracerouteUpdateEvent.
//
// Threads: every public operation runs on the loop's (main) thread. Run
// completions arrive on other threads and are handed to the loop's thread
// with PostTask, so the updater's sets only ever change there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "events/event_loop_abstract.h"
#include "traceroute/traceroute_async.h"

namespace QOZ {

// The traceroute entry points as the updater uses them.
class TracerouteService {
  public:
    virtual ~TracerouteService() = default;
    // A run id, or -1 when nothing started; `callback` may run on any thread.
    virtual int32_t start(const std::string& host, TracerouteAsyncCallback callback) = 0;
    virtual void kill(int32_t id) = 0;
};

// TracerouteAsync and TracerouteAsyncKill.
std::shared_ptr<TracerouteService> MakeSystemTracerouteService();

// The "network_traceroute" metric of one update event: "result" and the two
// mean latencies. The hop list names the user's home gateway and provider
// addresses, so the document is "PRIVATE". Any thread.
nlohmann::json BuildTracerouteMetric(const KestroNetworkTracerouteUpdateEvent& event);
// Builds it and hands it to SendExternalMetric.
void SendTracerouteMetric(const KestroNetworkTracerouteUpdateEvent& event);

class TracerouteUpdater : public std::enable_shared_from_this<TracerouteUpdater> {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Create with std::make_shared. Empty service: the system's.
    explicit TracerouteUpdater(std::weak_ptr<EventLoopAbstract> loop, std::shared_ptr<TracerouteService> service = {},
                               WallClock clock = {});
    // Stops.
    ~TracerouteUpdater();
    TracerouteUpdater(const TracerouteUpdater&) = delete;
    TracerouteUpdater& operator=(const TracerouteUpdater&) = delete;

    // Starts a traceroute now and one every `period`; the timer id, -1 when
    // the loop is gone.
    int64_t periodicTracerouteUpdate(std::chrono::seconds period, const std::string& host);
    // Cancels a periodic update this updater armed; other ids are ignored.
    void killPeriodicTracerouteUpdate(int64_t timerId);
    void startTraceroute(const std::string& host);
    // Logs the result and posts the update event.
    void onTracerouteResult(const nlohmann::json& result);
    // Cancels every periodic update and kills every run in flight; the
    // killed runs' results are ignored.
    void stop();

    // Mean of the record's non-zero "latency" values; -1 when there is none.
    static double MeanLatency(const nlohmann::json& record);

    std::set<int32_t> runningTracerouteIds() const { return m_RunningIds; }
    std::set<int64_t> periodicUpdateIds() const { return m_PeriodicIds; }

  private:
    // Loop thread: one completion of run `id`.
    void onCompletion(const nlohmann::json& result, int32_t id, bool retry, int32_t newId);
    uint32_t nowSeconds() const;

    std::weak_ptr<EventLoopAbstract> m_Loop;
    std::shared_ptr<TracerouteService> m_Service;
    WallClock m_Clock;
    std::set<int64_t> m_PeriodicIds;
    std::set<int32_t> m_RunningIds;
    std::atomic<bool> m_Stopping{false};
};

}  // namespace QOZ
