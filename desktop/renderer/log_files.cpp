/*
 * Sets up the viewer's log files at start-up. It makes the log folder, renames the previous run's
 * log to an archive named after that run's start date, and deletes archives beyond the number
 * kept. It then stores this run's start date in the settings and starts the process-wide logger on
 * the log file. The next run reads the saved date back to name this run's archive, so the saved
 * form must pass IsStartDate. Archive names begin with a dddd-dd-dd date, so sorting them by name
 * in descending order puts later dates first.
 */
#include "renderer/log_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "settings/settings.h"
#include "utils/date_utils.h"
#include "utils/src/filesystem/file_system.h"

namespace KestroRenderer {

namespace {

// Suffixes tried when an archive of the same name exists already.
constexpr int kMaxArchiveSuffix = 100;

// strftime returns 0 when the text does not fit the 64 bytes, which gives an empty string.
std::string FormatTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), kStartDateFormat, &local);
    return std::string(buffer, length);
}

// rename(2) that refuses to replace an existing file.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    // Fails with errno EEXIST when the target exists; the archive loop uses that to try the next
    // suffix.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Creates the log file, when missing, readable by its owner only; an
// existing file is brought to the same mode.
void PrepareLogFile(const std::string& path) {
    // O_NOFOLLOW keeps a symbolic link at this path from being followed; fchmod also fixes the
    // mode of a file that existed before, since the creation mode applies only to new files;
    // failures are ignored.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

// The caller must keep from + count within text; IsArchiveName checks the length first.
bool IsDigits(std::string_view text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsArchiveName(std::string_view fileName, std::string_view name) {
    // name, "-", dddd-dd-dd, anything, ".log": the whole file name.
    constexpr std::string_view kSuffix = ".log";
    // For name "viewer", dateAt is 7 and the shortest match is 7 + 10 + 4 = 21 characters, as in
    // "viewer-2024-03-05.log".
    const std::size_t dateAt = name.size() + 1;
    if (fileName.size() < dateAt + 10 + kSuffix.size() || fileName.substr(0, name.size()) != name ||
        fileName[name.size()] != '-' || fileName.substr(fileName.size() - kSuffix.size()) != kSuffix) {
        return false;
    }
    return IsDigits(fileName, dateAt, 4) && fileName[dateAt + 4] == '-' && IsDigits(fileName, dateAt + 5, 2) &&
           fileName[dateAt + 7] == '-' && IsDigits(fileName, dateAt + 8, 2);
}

std::string FormatLocalNow(const std::string& format) { return KestroUtils::GetFormattedCurrentLocalDateTime(format); }

bool IsStartDate(const std::string& text) {
    // 2024-03-05T14-22-31+0100: 'd' a digit, 's' a sign, others literal.
    static constexpr std::string_view kForm = "dddd-dd-ddTdd-dd-ddsdddd";
    // The length must be exactly 24, the form's length.
    if (text.size() != kForm.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        const char c = text[i];
        const bool ok = kForm[i] == 'd' ? (c >= '0' && c <= '9')
                        : kForm[i] == 's' ? (c == '+' || c == '-')
                                          : c == kForm[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string ArchivePreviousLog(const std::string& logFilePath, const std::string& name, const std::string& date) {
    const std::filesystem::path log(logFilePath);
    // A bare file name has no folder to archive into, so nothing is moved.
    if (!log.has_parent_path()) {
        std::fprintf(stderr, "Invalid path given %s\n", logFilePath.c_str());
        return {};
    }
    std::string stamp = date;
    // An empty or malformed stored date is replaced by the log's modification time, or by the
    // current time when stat fails, so the archive name keeps the start-date form.
    if (!IsStartDate(stamp)) {
        struct stat info {};
        stamp = ::stat(logFilePath.c_str(), &info) == 0 ? FormatTime(info.st_mtime) : FormatTime(std::time(nullptr));
    }
    const std::string base = log.parent_path().string() + "/" + name + "-" + stamp;
    // Tries base.log, then base-1.log through base-100.log: 101 names in all.
    for (int suffix = 0; suffix <= kMaxArchiveSuffix; ++suffix) {
        const std::string archive = suffix == 0 ? base + ".log" : base + "-" + std::to_string(suffix) + ".log";
        if (RenameNoReplace(logFilePath, archive)) {
            return archive;
        }
        // Any error other than an existing target stops at once and leaves the log where it is.
        if (errno != EEXIST) {
            std::fprintf(stderr, "Cannot archive %s: %s\n", logFilePath.c_str(), std::strerror(errno));
            return {};
        }
    }
    std::fprintf(stderr, "Cannot archive %s: no free archive name\n", logFilePath.c_str());
    return {};
}

void PruneArchivedLogs(const std::string& folder, const std::string& name) {
    std::vector<std::string> names;
    std::error_code error;
    // An unreadable folder sets error and yields no entries, so nothing is pruned.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code typeError;
        // Symbolic links are skipped even when they point to regular files.
        if (!entry.is_regular_file(typeError) || entry.is_symlink(typeError)) {
            continue;
        }
        const std::string fileName = entry.path().filename().string();
        if (IsArchiveName(fileName, name)) {
            names.push_back(fileName);
        }
    }
    // In descending order the entries at the back are the oldest; with 12 archives the last 2 are
    // removed, and failed removals are ignored.
    std::sort(names.begin(), names.end(), std::greater<>());
    while (names.size() > kArchivesKept) {
        std::remove((folder + "/" + names.back()).c_str());
        names.pop_back();
    }
}

void SetupLogFiles(const std::string& folder, const std::string& name, const Kestro::LogResourceInfo& context,
                   bool remoteExport, std::optional<Kestro::LogLevel> remoteExportLevel, Kestro::LogLevel level,
                   const LocalTimeFormatter& now) {
    if (folder.empty()) {
        std::cout << "logger: empty path given" << std::endl;
        return;
    }
    std::string logFilePath;
    // A folder that cannot be created leaves the path empty, which ends the setup below.
    if (KestroUtils::CreateDirectories(folder)) {
        ::chmod(folder.c_str(), 0700);
        logFilePath = folder + "/" + name + ".log";
    }
    if (logFilePath.empty()) {
        std::cout << "logger: failed to get log file path" << std::endl;
        return;
    }
    std::string lastRunDate;
    {
        // The previous run's start date must be read before this run's date overwrites it below.
        Settings settings;
        lastRunDate = settings.getLastRunDate("");
    }
    if (KestroUtils::IsRegularFile(logFilePath)) {
        // The result is ignored; on failure the old log stays at the log path.
        ArchivePreviousLog(logFilePath, name, lastRunDate);
    }
    // Pruning runs after archiving, so the log just archived counts toward the archives kept.
    PruneArchivedLogs(folder, name);
    {
        Settings settings;
        // Saved even when archiving failed; the next run names this run's archive with it.
        settings.saveRunStartDate(now(kStartDateFormat));
    }
    std::vector<Kestro::RemoteSinkConfig> remote;
    if (remoteExport) {
        // A remote sink is added only when export is asked for; its level may be empty.
        remote.push_back(Kestro::RemoteSinkConfig{Kestro::RemoteSinkType::Elk, remoteExportLevel});
    }
    // Made 0600 before the logger opens it.
    PrepareLogFile(logFilePath);
    auto& logger = Kestro::SpdlogLogger::Instance();
    logger.SetConsoleFallbackEnabled(true);
    if (!logger.Init(logFilePath, false, level, remote, context)) {
        std::cout << "logger: failed to init logger" << std::endl;
    }
}

}  // namespace KestroRenderer
