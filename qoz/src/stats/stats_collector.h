// The process-wide owner of statistics processing: a low-priority thread with
// its own libuv loop that, every period (three minutes), asks each registered
// consumer to summarise the records gathered since the previous tick.
#pragma once

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace QOZ {

// Always called on the collector's thread with the collector's mutex held:
// must not call back into the collector.
class StatsConsumer {
  public:
    virtual ~StatsConsumer() = default;
    virtual void consumeStats() = 0;
};

class StatsCollector : public std::enable_shared_from_this<StatsCollector> {
  public:
    static constexpr std::chrono::milliseconds kDefaultPeriod{180000};

    struct Options {
        std::chrono::milliseconds period = kDefaultPeriod;
        // No timer: ticks come only from tick() (tests).
        bool manualTick = false;
    };

    StatsCollector();
    explicit StatsCollector(Options options);
    // Stops a running collector.
    virtual ~StatsCollector();
    StatsCollector(const StatsCollector&) = delete;
    StatsCollector& operator=(const StatsCollector&) = delete;

    // Owner's thread. 0 (also when running already) or CALL_REJECTED when a
    // libuv step fails (everything opened is closed again).
    virtual int start();
    // Owner's thread. Queued registrations are applied, every active consumer
    // consumes one last time, then the thread ends. Always 0.
    virtual int stop();
    // Any thread. Queued; applied on the collector's thread. POINTER_NULL for
    // an empty pointer.
    virtual int addConsumer(const std::shared_ptr<StatsConsumer>& consumer);
    // Any thread. Queued; the consumer consumes one last time when the removal
    // is applied. POINTER_NULL for an empty pointer.
    virtual int removeConsumer(const std::shared_ptr<StatsConsumer>& consumer);

    // Any thread, running collector with manualTick only: one tick, soon, on
    // the collector's thread.
    void tick();

  private:
    void threadEntry();
    void triggerAsync(uv_async_t* handle);
    int addConsumerInternal(const std::shared_ptr<StatsConsumer>& consumer);
    int removeConsumerInternal(const std::shared_ptr<StatsConsumer>& consumer);
    void consumeAll();
    void applyPending();
    void closeHandles();
    static void onTimerCb(uv_timer_t* handle);
    static void onTickCb(uv_async_t* handle);
    static void onUpdateCb(uv_async_t* handle);
    static void onStopCb(uv_async_t* handle);

    Options m_Options;
    std::thread m_Thread;
    uv_loop_t m_Loop{};
    uv_async_t m_StopHandle{};
    uv_async_t m_UpdateHandle{};
    uv_async_t m_TickHandle{};
    uv_timer_t m_Timer{};
    bool m_Stopped = true;
    std::mutex m_Mutex;  // guards the three lists and the handles' liveness for senders
    bool m_HandlesOpen = false;
    std::vector<std::shared_ptr<StatsConsumer>> m_Consumers;
    std::vector<std::shared_ptr<StatsConsumer>> m_PendingAdditions;
    std::vector<std::shared_ptr<StatsConsumer>> m_PendingRemovals;
};

}  // namespace QOZ
