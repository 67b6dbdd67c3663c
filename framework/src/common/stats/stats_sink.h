#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "stats/stats_base.h"

// Receives statistics records.
class StatsSink {
  public:
    virtual ~StatsSink() = default;
    // A sink may take the record over (move it out of `record`).
    virtual void pushStat(std::unique_ptr<StatsBase>& record) = 0;
};

// Forwards each record to several sinks, each receiving its own copy; the
// record given stays with the caller. Delivery holds the lock, so AddSink
// waits for a delivery in progress and a target must not call back into the
// same MultiSink. Any thread.
class MultiSink : public StatsSink {
  public:
    MultiSink() = default;
    explicit MultiSink(std::vector<std::shared_ptr<StatsSink>> sinks);

    void AddSink(std::shared_ptr<StatsSink> sink);
    void pushStat(std::unique_ptr<StatsBase>& record) override;

  private:
    std::mutex m_Mutex;
    std::vector<std::shared_ptr<StatsSink>> m_Sinks;
};
