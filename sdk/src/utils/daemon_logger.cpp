/*
 * Prepares the daemon's logging. Init finds the log and config folders, makes the config file the
 * default settings file, and archives or deletes the previous log depending on the saved last-run
 * date. It then prunes old dated logs, records this run's start date, and starts the spdlog-backed
 * logger at the level chosen from the verbosity. Shutdown stops that logger.
 */
#include "utils/daemon_logger.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "logger/logger.h"
#include "platform/daemon_platform.h"
#include "platform/daemon_version.h"
#include "settings/settings.h"
#include "utils/date_utils.h"
#include "utils/src/filesystem/file_system.h"

namespace KestroUSB::Logger {

// Any value outside 0..2, negative ones included, takes the default branch and maps to Warning.
Kestro::LogLevel LevelOfVerbosity(int verbosity) {
    switch (verbosity) {
        case 0:
            return Kestro::LogLevel::Info;
        case 1:
            return Kestro::LogLevel::Debug;
        case 2:
            return Kestro::LogLevel::Verbose;
        default:
            return Kestro::LogLevel::Warning;
    }
}

int Init(const int& verbosity) {
    std::string logLocation;
    if (!Platform::GetLogLocation(logLocation)) {
        std::cerr << "Could not find log location..." << std::endl;
        return -1;
    }
    const std::string logFile = logLocation + "/kestrousb.log";
    std::string configLocation;
    if (!Platform::GetConfigLocation(configLocation)) {
        std::cerr << "Could not find configuration path..." << std::endl;
        return -1;
    }
    const std::string settingsFile = configLocation + "/kestrousb.conf";
    Settings::SetDefaultFilePath(settingsFile);
    // Read after the default file path is set and before this run's start date is saved below.
    const std::string lastRunDate = Settings().getLastRunDate("");

    std::error_code error;
    // The error_code overloads keep filesystem failures from throwing. Without a saved date the
    // old log cannot be named, so it is deleted.
    if (std::filesystem::is_regular_file(logFile, error)) {
        if (!lastRunDate.empty()) {
            // Keeps the trailing slash: "L/kestrousb.log" gives "L/".
            const std::string folder = logFile.substr(0, logFile.rfind('/') + 1);
            KestroUtils::RenameFile(logFile, folder + "kestrousb-" + lastRunDate + ".log");
        } else {
            std::filesystem::remove(logFile, error);
        }
    }

    std::vector<std::string> dated = KestroUtils::ListFiles(logLocation, kDatedLogPattern);
    // Descending name order lists the newest dates first, so popping from the back removes the
    // oldest until kKeptDatedLogs remain; with 12 files the 2 oldest are removed.
    std::sort(dated.begin(), dated.end(), std::greater<>());
    while (dated.size() > kKeptDatedLogs) {
        std::filesystem::remove(logLocation + "/" + dated.back(), error);
        dated.pop_back();
    }

    // Saved before the logger starts. The time is written with dashes, so the later archive name
    // contains no colons.
    Settings().saveRunStartDate(KestroUtils::GetFormattedCurrentLocalDateTime("%FT%H-%M-%S%z"));

    Kestro::LogResourceInfo resource;
    resource.serviceName = "KestroUSB";
    resource.serviceVersion = kVersion;
    // On failure Init returns -1 after one line on standard error.
    if (!Kestro::SpdlogLogger::Instance().Init(logFile, true, LevelOfVerbosity(verbosity), {}, resource)) {
        std::cerr << "oups, could not init logger..." << std::endl;
        return -1;
    }
    KLOG_INFO("Writting logs at: {}", logFile);
    KLOG_INFO("Default settings file path: {}", settingsFile);
    return 0;
}

void Shutdown() {
    Kestro::SpdlogLogger::Instance().Shutdown();
}

}  // namespace KestroUSB::Logger
