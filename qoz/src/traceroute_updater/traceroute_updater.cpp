/*
 * Runs traceroutes through a TracerouteService and posts their outcomes as loop events.
 * periodicTracerouteUpdate starts a run and arms a repeating timer that starts more, and
 * startTraceroute posts a started event and tracks the run id. Each completion, on whatever thread
 * it arrives, is posted back to the loop as a task. There onCompletion drops runs that are no
 * longer tracked, follows retries to their new id, and hands results to onTracerouteResult, which
 * averages the first and last hop and posts the update event. stop kills timers and runs and
 * empties both id sets.
 */
#include "traceroute_updater/traceroute_updater.h"

#include <exception>
#include <utility>

#include "logger/logger.h"
#include "metrics/external_metric.h"
#include "utils/defines.h"

namespace QOZ {

namespace {

// Forwards to TracerouteAsync and TracerouteAsyncKill.
class SystemTracerouteService : public TracerouteService {
  public:
    int32_t start(const std::string& host, TracerouteAsyncCallback callback) override {
        return TracerouteAsync(host, std::move(callback));
    }
    void kill(int32_t id) override { TracerouteAsyncKill(id); }
};

}  // namespace

std::shared_ptr<TracerouteService> MakeSystemTracerouteService() {
    return std::make_shared<SystemTracerouteService>();
}

nlohmann::json BuildTracerouteMetric(const KestroNetworkTracerouteUpdateEvent& event) {
    nlohmann::json document;
    FillBasics(document, "network_traceroute", 1);
    document["privacy"] = "PRIVATE";
    document["values"] = {{"result", event.result},
                          {"first_hop_average_latency_ms", event.firstHopMs},
                          {"last_hop_average_latency_ms", event.lastHopMs}};
    return document;
}

void SendTracerouteMetric(const KestroNetworkTracerouteUpdateEvent& event) {
    SendExternalMetric(BuildTracerouteMetric(event));
}

// A null service is replaced by the system one, so m_Service is never null afterwards.
TracerouteUpdater::TracerouteUpdater(std::weak_ptr<EventLoopAbstract> loop, std::shared_ptr<TracerouteService> service,
                                     WallClock clock)
    : m_Loop(std::move(loop)),
      m_Service(service ? std::move(service) : MakeSystemTracerouteService()),
      m_Clock(std::move(clock)) {}

// Destructors are implicitly noexcept, so an escaping exception would call std::terminate; it is
// logged instead. weak_from_this has already expired here, so completions from the runs that stop
// kills cannot reach this object.
TracerouteUpdater::~TracerouteUpdater() {
    try {
        stop();
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception trying to stop in destructor: {}", e.what());
    }
}

uint32_t TracerouteUpdater::nowSeconds() const {
    // Without a clock the system clock is read; the result is seconds since the epoch, truncated
    // to 32 bits, so 1000 s gives 1000.
    auto now = m_Clock ? m_Clock() : std::chrono::system_clock::now();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

int64_t TracerouteUpdater::periodicTracerouteUpdate(std::chrono::seconds period, const std::string& host) {
    std::shared_ptr<EventLoopAbstract> loop = m_Loop.lock();
    if (!loop) {
        KESTRO_REPORT_INVALID_POINTER();
        return -1;
    }
    // The first run starts before the timer is armed, so it does not wait a full period.
    startTraceroute(host);
    std::weak_ptr<TracerouteUpdater> weak = weak_from_this();
    int64_t timerId = loop->SetTimer(
        [weak, host]() {
            std::shared_ptr<TracerouteUpdater> self = weak.lock();
            if (!self) {
                KESTRO_REPORT_INVALID_POINTER();
                return TimerRet::Stop;
            }
            self->startTraceroute(host);
            return TimerRet::Continue;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(period).count(), true);
    // A negative id means no timer was armed; it is returned but not tracked.
    if (timerId >= 0) {
        m_PeriodicIds.insert(timerId);
    }
    return timerId;
}

void TracerouteUpdater::killPeriodicTracerouteUpdate(int64_t timerId) {
    std::shared_ptr<EventLoopAbstract> loop = m_Loop.lock();
    if (!loop) {
        KESTRO_REPORT_INVALID_POINTER();
        return;
    }
    // Only an id found in m_PeriodicIds is killed, so timers armed elsewhere on the loop are left
    // alone.
    if (m_PeriodicIds.erase(timerId) != 0) {
        loop->KillTimer(timerId);
    }
}

void TracerouteUpdater::startTraceroute(const std::string& host) {
    std::weak_ptr<TracerouteUpdater> weak = weak_from_this();
    std::weak_ptr<EventLoopAbstract> weakLoop = m_Loop;
    int32_t id = m_Service->start(host, [weak, weakLoop](const nlohmann::json& result, int32_t runId, bool retry,
                                                         int32_t newId) {
        // Any thread: hand the completion to the loop's thread, where the
        // updater's sets live.
        std::shared_ptr<EventLoopAbstract> loop = weakLoop.lock();
        // If the loop is gone or the updater has expired, the completion is dropped here and
        // nothing is posted.
        if (!loop || weak.expired()) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        // The task owns a copy of the result and checks the updater again on the loop thread,
        // because the updater may be destroyed between posting and running.
        loop->PostTask([weak, result, runId, retry, newId] {
            std::shared_ptr<TracerouteUpdater> self = weak.lock();
            if (!self) {
                KESTRO_REPORT_INVALID_POINTER();
                return;
            }
            self->onCompletion(result, runId, retry, newId);
        });
    });
    // The started event is posted even when start returned -1.
    if (std::shared_ptr<EventLoopAbstract> loop = m_Loop.lock()) {
        loop->PostEvent(MakeKestroEvent(KestroNetworkTracerouteStartedEvent{nowSeconds()}));
    }
    // The id is recorded only after start returns; a completion that arrived earlier is still just
    // a queued task, so it is handled after this insert.
    if (id >= 0) {
        m_RunningIds.insert(id);
    }
}

void TracerouteUpdater::onCompletion(const nlohmann::json& result, int32_t id, bool retry, int32_t newId) {
    // While stop is running, completions are ignored.
    if (m_Stopping) {
        return;
    }
    // A run this updater no longer tracks was killed by stop: its result means nothing.
    if (m_RunningIds.erase(id) == 0) {
        return;
    }
    if (retry) {
        KLOG_INFO("Traceroute has failed and now is retrying with id {}", newId);
        // A negative new id leaves this run untracked, since its old id was already erased.
        if (newId >= 0) {
            m_RunningIds.insert(newId);
        }
        return;
    }
    onTracerouteResult(result);
}

double TracerouteUpdater::MeanLatency(const nlohmann::json& record) {
    // Anything other than an object holding an array "latencies" has no mean.
    if (!record.is_object() || !record.contains("latencies") || !record["latencies"].is_array()) {
        return -1.0;
    }
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& entry : record["latencies"]) {
        // Entries that are not objects, lack "latency" or hold a non-number are skipped.
        if (entry.is_object() && entry.contains("latency") && entry["latency"].is_number()) {
            double value = entry["latency"].get<double>();
            sum += value;
            // Zeros add nothing to the sum and are left out of the count, so {0, 2} gives 2/1 = 2.
            if (value != 0.0) {
                ++count;
            }
        }
    }
    // A zero sum gives -1 even when values were counted, as with 2 and -2.
    return sum != 0.0 && count > 0 ? sum / static_cast<double>(count) : -1.0;
}

void TracerouteUpdater::onTracerouteResult(const nlohmann::json& result) {
    double first = -1.0;
    double last = -1.0;
    // With fewer than two hops, or no array at all, both means stay -1 and the result is logged as
    // invalid, but the update is still posted.
    if (result.is_array() && result.size() >= 2) {
        first = MeanLatency(result.front());
        last = MeanLatency(result.back());
    } else {
        KLOG_ERROR("Invalid traceroute result: {}",
                   result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    uint32_t time = nowSeconds();
    KLOG_INFO("Traceroute result ({}): [1] {}ms -> [end] {}ms", time, first, last);
    if (std::shared_ptr<EventLoopAbstract> loop = m_Loop.lock()) {
        // The event keeps the raw result next to the two means.
        loop->PostEvent(MakeKestroEvent(KestroNetworkTracerouteUpdateEvent{first, last, result, time}));
    }
}

void TracerouteUpdater::stop() {
    // The exchange makes a nested call return at once, and onCompletion ignores anything handled
    // while it is set.
    if (m_Stopping.exchange(true)) {
        return;
    }
    std::shared_ptr<EventLoopAbstract> loop = m_Loop.lock();
    if (!loop) {
        KESTRO_REPORT_INVALID_POINTER();
        return;
    }
    for (int64_t timerId : m_PeriodicIds) {
        loop->KillTimer(timerId);
    }
    m_PeriodicIds.clear();
    // The set is moved out before any kill, so completions that a kill triggers find their ids
    // gone and are dropped; clear puts the moved-from set into a known empty state.
    std::set<int32_t> running = std::move(m_RunningIds);
    m_RunningIds.clear();
    for (int32_t id : running) {
        m_Service->kill(id);
    }
    // The flag is cleared again so that completions of later runs are handled and a later stop
    // runs in full.
    m_Stopping = false;
}

}  // namespace QOZ
