#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// One numeric statistic: its samples' count, minimum, maximum, total and last
// value.
class Stat {
  public:
    explicit Stat(std::string name) : m_Name(std::move(name)) {}

    std::uint64_t GetCount() const { return m_Count; }
    std::uint64_t GetMin() const { return m_Min; }
    std::uint64_t GetMax() const { return m_Max; }
    std::uint64_t GetTotal() const { return m_Total; }
    std::uint64_t GetLast() const { return m_Last; }
    const std::string& GetName() const { return m_Name; }
    // Total divided by count; 0 without samples.
    double GetAverage() const { return m_Count == 0 ? 0.0 : static_cast<double>(m_Total) / m_Count; }

  private:
    friend class StatsList;

    std::uint64_t m_Count = 0;
    std::uint64_t m_Min = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t m_Max = 0;
    std::uint64_t m_Total = 0;
    std::uint64_t m_Last = 0;
    std::string m_Name;
};

// A named list of statistics, addressed by the index AddStat returned and
// printed to the log on demand. No lock of its own: the owner serialises
// access.
class StatsList {
  public:
    StatsList(std::int32_t tag, std::string name);

    // Appends a statistic; its index is its position truncated to 8 bits.
    std::uint8_t AddStat(const std::string& name);
    // One sample. An unregistered index is logged and changes nothing; a total
    // that would overflow restarts from the value (logged).
    void Record(std::uint8_t index, std::uint64_t value);
    // No bounds check: pass indexes from AddStat.
    const Stat& GetStat(std::uint8_t index) const { return m_Stats[index]; }
    std::size_t GetStatCount() const { return m_Stats.size(); }
    std::int32_t GetTag() const { return m_Tag; }
    const std::string& GetName() const { return m_Name; }
    // Logs the whole list at info level.
    void Print() const;

  private:
    std::vector<Stat> m_Stats;
    std::int32_t m_Tag;
    std::string m_Name;
};
