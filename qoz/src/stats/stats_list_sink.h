#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "stats/stats_sink.h"

namespace QOZ {

// Buffers committed records between two ticks of the stats collector.
// pushStat runs on the committing thread (under the consumer's MultiSink
// lock), TakeStats on the collector's thread; each takes only this sink's
// mutex.
class StatsListSink : public StatsSink {
  public:
    // Records kept between two takes, at most: beyond it the newest are
    // dropped and counted (a stalled collector must not grow memory forever).
    static constexpr std::size_t kMaxBufferedRecords = 1 << 20;

    void pushStat(std::unique_ptr<StatsBase>& record) override {
        if (!record) {
            return;
        }
        std::lock_guard lock(m_Mutex);
        if (m_Records.size() >= kMaxBufferedRecords) {
            ++m_Dropped;
            return;
        }
        m_Records.push_back(std::move(record));
    }
    std::vector<std::unique_ptr<StatsBase>> TakeStats() {
        std::lock_guard lock(m_Mutex);
        std::vector<std::unique_ptr<StatsBase>> taken = std::move(m_Records);
        m_Records.clear();
        return taken;
    }
    uint64_t DroppedCount() const {
        std::lock_guard lock(m_Mutex);
        return m_Dropped;
    }

  private:
    mutable std::mutex m_Mutex;
    std::vector<std::unique_ptr<StatsBase>> m_Records;
    uint64_t m_Dropped = 0;
};

}  // namespace QOZ
