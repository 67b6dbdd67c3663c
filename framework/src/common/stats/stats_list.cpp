/*
 * AddStat appends entries, Record folds one sample into an entry's count, extremes, total and last
 * value, and Print logs every entry in the order it was added.
 */
#include "stats/stats_list.h"

#include <algorithm>
#include <utility>

#include "logger/logger.h"

StatsList::StatsList(std::int32_t tag, std::string name) : m_Tag(tag), m_Name(std::move(name)) {}

std::uint8_t StatsList::AddStat(const std::string& name) {
    m_Stats.emplace_back(name);
    return static_cast<std::uint8_t>(m_Stats.size() - 1);
}

void StatsList::Record(std::uint8_t index, std::uint64_t value) {
    if (index >= m_Stats.size()) {
        KLOG_ERROR("STAT FATAL ERROR: Trying to record stat for unregistered object (id: {})", index);
        return;
    }
    Stat& stat = m_Stats[index];
    stat.m_Last = value;
    // Unsigned addition wraps on overflow, so a sum smaller than the value means it wrapped: a
    // total of 2^64 - 2 plus 5 gives 3, and the total then restarts at 5.
    const std::uint64_t total = stat.m_Total + value;
    if (total < value) {
        KLOG_ERROR("stats: cannot record {}, value {} > total {}", stat.m_Name, value, total);
        stat.m_Total = value;
    } else {
        stat.m_Total = total;
    }
    ++stat.m_Count;
    // The minimum starts at the largest uint64, so the first sample always becomes it.
    stat.m_Max = std::max(stat.m_Max, value);
    stat.m_Min = std::min(stat.m_Min, value);
}

void StatsList::Print() const {
    KLOG_INFO("* Stats for {}:", m_Name);
    for (const Stat& stat : m_Stats) {
        if (stat.m_Count == 0) {
            KLOG_INFO("\t{}: no samples", stat.m_Name);
            continue;
        }
        // The average printed here is integer division, so a total of 19 over 3 samples prints 6.
        KLOG_INFO("\t{}: {} samples: total {}, last {}, avg: {} ({}, {})", stat.m_Name, stat.m_Count,
                  stat.m_Total, stat.m_Last, stat.m_Total / stat.m_Count, stat.m_Max, stat.m_Min);
    }
}
