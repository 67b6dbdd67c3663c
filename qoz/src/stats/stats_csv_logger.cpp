/*
 * Writes a semicolon-separated log file. open builds the path, creates the file owner-only through
 * a raw descriptor, reopens it as a stream, writes the header and remembers its width. writeRow
 * appends rows of that width, flushing each one so rows reach the file as they are written.
 * Because open calls close first, a logger can be reopened on another file.
 */
#include "stats/stats_csv_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

int StatsCsvLogger::open(const std::string& folder, const std::string& baseName, int64_t suffix,
                         const std::vector<std::string>& columns) {
    if (folder.empty()) {
        return CALL_REJECTED;
    }
    // Without this, reopening a stream that is still open would fail and leave the previous file
    // in use.
    close();
    const std::string path = folder + "/" + baseName + "_" + std::to_string(suffix) + ".csv";
    KLOG_INFO("Opening {}", path);
    // Created with owner-only permissions before the stream opens it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        KLOG_ERROR("Failed to open {}", path);
        return CALL_REJECTED;
    }
    ::close(fd);
    m_File.open(path, std::ios::out | std::ios::trunc);
    if (!m_File.is_open()) {
        KLOG_ERROR("Failed to open {}", path);
        return CALL_REJECTED;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        m_File << (i == 0 ? "" : ";") << columns[i];
    }
    m_File << '\n';
    m_File.flush();
    m_Columns = columns.size();
    return 0;
}

void StatsCsvLogger::writeRow(const std::vector<uint64_t>& values) {
    // A row of another width would misalign the columns under the header, so it is dropped without
    // writing anything.
    if (!m_File.is_open() || values.size() != m_Columns) {
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        m_File << (i == 0 ? "" : ";") << values[i];
    }
    m_File << '\n';
    m_File.flush();
}

void StatsCsvLogger::close() {
    if (m_File.is_open()) {
        m_File.close();
    }
}

}  // namespace QOZ
