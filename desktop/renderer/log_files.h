// The viewer's log files: "<name>.log" in the log folder for this run, the
// previous runs' logs kept beside it as "<name>-<start date>.log", the ten
// newest kept. Runs once on the main thread at start-up, before anything is
// logged to a file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logger/log_level.h"
#include "logger/log_resource_info.h"

namespace KestroRenderer {

// Start dates are local times in this form (2024-03-05T14-22-31+0100).
inline constexpr const char* kStartDateFormat = "%FT%H-%M-%S%z";
inline constexpr std::size_t kArchivesKept = 10;

// Formats the current local time with the given strftime form; injected so
// that tests choose the run's start date.
using LocalTimeFormatter = std::function<std::string(const std::string& format)>;

// The default formatter: the wall clock's local time.
std::string FormatLocalNow(const std::string& format);

// True for a text in the start-date form (and nothing else, so that it can
// become part of a file name).
bool IsStartDate(const std::string& text);

// True for "<name>-dddd-dd-dd<anything>.log" (the whole file name).
bool IsArchiveName(std::string_view fileName, std::string_view name);

// Prepares the folder (0700), files the previous run's log under its start
// date, prunes old archives, stores this run's start date and initialises
// the process-wide logger writing into the log file (0600). Failures are
// printed and never stop the program.
void SetupLogFiles(const std::string& folder, const std::string& name, const Kestro::LogResourceInfo& context,
                   bool remoteExport, std::optional<Kestro::LogLevel> remoteExportLevel, Kestro::LogLevel level,
                   const LocalTimeFormatter& now = FormatLocalNow);

// Moves the log file to its archive name: "<name>-<date>.log", where a date
// that is not in the start-date form is replaced by the log's modification
// time, and an archive that exists already is never overwritten (a "-N"
// suffix is added before ".log"). On failure the log file is left as it is.
// Returns the archive path, empty on failure.
std::string ArchivePreviousLog(const std::string& logFilePath, const std::string& name, const std::string& date);

// Deletes the archives of `name` in `folder` beyond the ten with the
// greatest names.
void PruneArchivedLogs(const std::string& folder, const std::string& name);

}  // namespace KestroRenderer
