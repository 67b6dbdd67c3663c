/*
 * Runs the statistics collector: start() builds a private libuv loop with three async handles
 * (stop, update, tick) and, unless manualTick is set, a repeating timer, then a thread runs that
 * loop until stop. Other threads never touch the consumer list directly; they queue additions and
 * removals under m_Mutex and wake the loop. Every callback then runs on the collector thread with
 * the mutex held. Each tick, from the timer or from tick(), asks every registered consumer to
 * consume; stop drains the queues, consumes once more and closes the handles so the loop run
 * returns.
 */
#include "stats/stats_collector.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "utils/thread_utils.h"

namespace QOZ {

namespace {

// The lowest CPU share for this thread only: under SCHED_OTHER the
// scheduling priority is always 0, so the nice value is what lowers it.
constexpr int kCollectorNice = 19;

// libuv forbids closing a handle twice, so handles already closing are skipped; the close callback
// clears data, and the close only completes on a later loop iteration.
void CloseIfOpen(uv_handle_t* handle) {
    if (!uv_is_closing(handle)) {
        uv_close(handle, [](uv_handle_t* closed) { closed->data = nullptr; });
    }
}

}  // namespace

StatsCollector::StatsCollector() : StatsCollector(Options{}) {}

StatsCollector::StatsCollector(Options options) : m_Options(options) {}

// Only a running collector is stopped; an exception from stop is logged rather than escaping the
// destructor. The lists are then cleared under the mutex, dropping the collector's references to
// every consumer, queued ones included.
StatsCollector::~StatsCollector() {
    if (!m_Stopped) {
        try {
            stop();
        } catch (const std::exception& e) {
            KLOG_ERROR("stats collector dtor: {}", e.what());
        }
    }
    std::lock_guard lock(m_Mutex);
    m_Consumers.clear();
    m_PendingAdditions.clear();
    m_PendingRemovals.clear();
}

// The loop is initialised here rather than in the constructor, and stop closes it, so each start
// after a stop gets a fresh loop.
int StatsCollector::start() {
    if (!m_Stopped) {
        KLOG_WARN("Already running");
        return 0;
    }
    int rc = uv_loop_init(&m_Loop);
    if (rc != 0) {
        KLOG_ERROR("uv_loop_init() failed: {}({})", rc, uv_strerror(rc));
        return CALL_REJECTED;
    }
    // Handles opened so far are closed again on a failure, so that a later
    // start can initialise them afresh.
    std::vector<uv_handle_t*> opened;
    // Closing needs a loop run: libuv finishes uv_close only in its close callbacks, and
    // uv_loop_close refuses a loop whose handles are not yet closed. No other thread runs this
    // loop at this point.
    auto fail = [&](const char* what, int code) {
        KLOG_ERROR("{} failed: {}({})", what, code, uv_strerror(code));
        for (uv_handle_t* handle : opened) {
            CloseIfOpen(handle);
        }
        uv_run(&m_Loop, UV_RUN_DEFAULT);
        uv_loop_close(&m_Loop);
        return CALL_REJECTED;
    };
    struct AsyncHandle {
        uv_async_t* handle;
        uv_async_cb callback;
    };
    // Each handle's data points to this collector, which the static callbacks cast back; a failure
    // part-way closes only the handles already pushed to opened.
    for (AsyncHandle async : {AsyncHandle{&m_StopHandle, onStopCb}, AsyncHandle{&m_UpdateHandle, onUpdateCb},
                              AsyncHandle{&m_TickHandle, onTickCb}}) {
        rc = uv_async_init(&m_Loop, async.handle, async.callback);
        if (rc != 0) {
            return fail("uv_async_init()", rc);
        }
        async.handle->data = this;
        opened.push_back(reinterpret_cast<uv_handle_t*>(async.handle));
    }
    rc = uv_timer_init(&m_Loop, &m_Timer);
    if (rc != 0) {
        return fail("uv_timer_init()", rc);
    }
    m_Timer.data = this;
    opened.push_back(reinterpret_cast<uv_handle_t*>(&m_Timer));
    // The first firing and the repeat are both one period, so with the default 180000 ms the first
    // tick comes three minutes after start.
    if (!m_Options.manualTick) {
        const auto period = static_cast<uint64_t>(m_Options.period.count());
        rc = uv_timer_start(&m_Timer, onTimerCb, period, period);
        if (rc != 0) {
            return fail("uv_timer_start()", rc);
        }
    }
    {
        // Set before the thread exists so that senders may already wake the loop; uv_async_send
        // works from any thread, and its wake-ups wait until the loop runs.
        std::lock_guard lock(m_Mutex);
        m_HandlesOpen = true;
    }
    try {
        m_Thread = std::thread(&StatsCollector::threadEntry, this);
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(m_Mutex);
            m_HandlesOpen = false;
        }
        // The system_error code is an errno value, and negating it gives the negative form
        // uv_strerror expects. m_HandlesOpen is cleared first, so no sender touches handles that
        // are being closed.
        return fail("thread creation", -e.code().value());
    }
    m_Stopped = false;
    // Registrations queued while stopped are applied now.
    triggerAsync(&m_UpdateHandle);
    return 0;
}

void StatsCollector::threadEntry() {
    KestroUtils::SetThreadName("StatsCollector");
    KestroUtils::SetThreadPrio(0);
    // With PRIO_PROCESS and a thread id from gettid, Linux applies the nice value to this thread
    // only; a failure only warns.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kCollectorNice) != 0) {
        KLOG_WARN("Failed to lower the StatsCollector thread's priority");
    }
    // Returns once closeHandles has closed all four handles and the loop has nothing left to run.
    int rc = uv_run(&m_Loop, UV_RUN_DEFAULT);
    if (rc < 0) {
        KLOG_ERROR("uv_run() failed: {}({})", rc, uv_strerror(rc));
    }
}

// The stop wake-up is sent under the mutex, so the handles cannot close between the liveness check
// and the send. join waits for onStopCb's last consumption and the end of the loop, and only then
// is the loop closed.
int StatsCollector::stop() {
    if (m_Stopped) {
        KLOG_WARN("Stop asked but not running");
        return 0;
    }
    KLOG_INFO("Stopping StatsCollector");
    {
        std::lock_guard lock(m_Mutex);
        triggerAsync(&m_StopHandle);
    }
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
    uv_loop_close(&m_Loop);
    m_Stopped = true;
    return 0;
}

void StatsCollector::tick() {
    std::lock_guard lock(m_Mutex);
    triggerAsync(&m_TickHandle);
}

// Mutex held: the handles stay open while it is.
void StatsCollector::triggerAsync(uv_async_t* handle) {
    // With handles closed or never opened the wake-up is dropped, while queued registrations stay
    // in their lists until the next start.
    if (!m_HandlesOpen) {
        return;
    }
    int rc = uv_async_send(handle);
    if (rc != 0) {
        KLOG_ERROR("uv_async_send() failed: {}({})", rc, uv_strerror(rc));
    }
}

// The consumer is only queued, so the call never waits for a tick. libuv may merge several async
// sends into one callback, which is why applyPending drains the whole queue.
int StatsCollector::addConsumer(const std::shared_ptr<StatsConsumer>& consumer) {
    if (!consumer) {
        KLOG_WARN("Trying to add a null consumer");
        return POINTER_NULL;
    }
    std::lock_guard lock(m_Mutex);
    m_PendingAdditions.push_back(consumer);
    triggerAsync(&m_UpdateHandle);
    return 0;
}

int StatsCollector::removeConsumer(const std::shared_ptr<StatsConsumer>& consumer) {
    if (!consumer) {
        return POINTER_NULL;
    }
    std::lock_guard lock(m_Mutex);
    m_PendingRemovals.push_back(consumer);
    triggerAsync(&m_UpdateHandle);
    return 0;
}

// A consumer already registered is refused; applyPending ignores the result, so a duplicate
// addition only logs.
int StatsCollector::addConsumerInternal(const std::shared_ptr<StatsConsumer>& consumer) {
    if (std::find(m_Consumers.begin(), m_Consumers.end(), consumer) != m_Consumers.end()) {
        KLOG_ERROR("Trying to register an existing consumer");
        return CALL_REJECTED;
    }
    m_Consumers.push_back(consumer);
    return 0;
}

int StatsCollector::removeConsumerInternal(const std::shared_ptr<StatsConsumer>& consumer) {
    auto found = std::find(m_Consumers.begin(), m_Consumers.end(), consumer);
    if (found == m_Consumers.end()) {
        KLOG_ERROR("Trying to remove a non existing consumer");
        return CALL_REJECTED;
    }
    // The records since the last tick would be lost otherwise.
    consumer->consumeStats();
    m_Consumers.erase(found);
    return 0;
}

void StatsCollector::consumeAll() {
    for (const auto& consumer : m_Consumers) {
        consumer->consumeStats();
    }
}

void StatsCollector::onTimerCb(uv_timer_t* handle) {
    auto* self = static_cast<StatsCollector*>(handle->data);
    std::lock_guard lock(self->m_Mutex);
    self->consumeAll();
}

// A manual tick does the same work as the timer, under the same lock.
void StatsCollector::onTickCb(uv_async_t* handle) {
    auto* self = static_cast<StatsCollector*>(handle->data);
    std::lock_guard lock(self->m_Mutex);
    self->consumeAll();
}

void StatsCollector::onUpdateCb(uv_async_t* handle) {
    auto* self = static_cast<StatsCollector*>(handle->data);
    std::lock_guard lock(self->m_Mutex);
    self->applyPending();
}

// Collector thread, mutex held.
void StatsCollector::applyPending() {
    // Removals run before additions, so a consumer queued both ways in one batch ends up
    // registered.
    for (const auto& consumer : m_PendingRemovals) {
        removeConsumerInternal(consumer);
    }
    m_PendingRemovals.clear();
    for (const auto& consumer : m_PendingAdditions) {
        addConsumerInternal(consumer);
    }
    m_PendingAdditions.clear();
}

void StatsCollector::onStopCb(uv_async_t* handle) {
    auto* self = static_cast<StatsCollector*>(handle->data);
    std::lock_guard lock(self->m_Mutex);
    // A wake-up for registrations may be pending behind this one: apply them
    // now, so a consumer queued before the stop still gets its last tick.
    self->applyPending();
    KLOG_INFO("StatsCollector::onStopCb() ({} active clients)", self->m_Consumers.size());
    // The last period's records, up to a whole period of them.
    self->consumeAll();
    self->m_Consumers.clear();
    self->closeHandles();
}

// Collector thread, mutex held.
void StatsCollector::closeHandles() {
    // Cleared first, under the caller's lock, so no sender calls uv_async_send on a closing
    // handle.
    m_HandlesOpen = false;
    // With manualTick the timer was never started and is not active, so only close is needed.
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(&m_Timer))) {
        int rc = uv_timer_stop(&m_Timer);
        if (rc != 0) {
            KLOG_ERROR("uv_timer_stop() failed: {}({})", rc, uv_strerror(rc));
        }
    }
    CloseIfOpen(reinterpret_cast<uv_handle_t*>(&m_Timer));
    CloseIfOpen(reinterpret_cast<uv_handle_t*>(&m_TickHandle));
    CloseIfOpen(reinterpret_cast<uv_handle_t*>(&m_UpdateHandle));
    CloseIfOpen(reinterpret_cast<uv_handle_t*>(&m_StopHandle));
}

}  // namespace QOZ
