/*
 * MultiSink keeps a locked list of targets and, on each push, hands every non-null target a fresh
 * clone of the record.
 */
#include "stats/stats_sink.h"

#include <utility>

MultiSink::MultiSink(std::vector<std::shared_ptr<StatsSink>> sinks) : m_Sinks(std::move(sinks)) {}

void MultiSink::AddSink(std::shared_ptr<StatsSink> sink) {
    std::lock_guard lock(m_Mutex);
    m_Sinks.push_back(std::move(sink));
}

void MultiSink::pushStat(std::unique_ptr<StatsBase>& record) {
    if (!record) {
        return;
    }
    std::lock_guard lock(m_Mutex);
    for (const auto& sink : m_Sinks) {
        if (!sink) {
            continue;
        }
        std::unique_ptr<StatsBase> copy = record->clone();
        // A copy the target does not take over is destroyed at the end of this iteration.
        sink->pushStat(copy);
    }
}
