#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace QOZ {

// The optional per-record CSV log of a stats consumer: a header of column
// names, then one row of decimal integers per record, ";"-separated.
class StatsCsvLogger {
  public:
    // "<folder>/<baseName>_<suffix>.csv", created 0600 and truncated. 0, or
    // CALL_REJECTED when the folder is empty or the file cannot be opened.
    int open(const std::string& folder, const std::string& baseName, int64_t suffix,
             const std::vector<std::string>& columns);
    // Ignored while closed or when the row does not have the header's width.
    void writeRow(const std::vector<uint64_t>& values);
    void close();
    bool isOpen() const { return m_File.is_open(); }

  private:
    std::ofstream m_File;
    std::size_t m_Columns = 0;
};

}  // namespace QOZ
