/*
 * Tests the verbosity table and Init's first start. KESTRO_LOG_PATH points Init at a fresh scratch
 * folder. Init must then create the log file, leave a run date in the settings, and make the
 * folder accessible only to its owner.
 */
#include "utils/daemon_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "logger/logger.h"
#include "network/tests/peer_process.h"
#include "settings/settings.h"

namespace {

TEST(DaemonLoggerTest, VerbosityTable) {
    using Kestro::LogLevel;
    // Indexed by verbosity; 3 and 4 both expect Warning, covering the default branch.
    const LogLevel expected[] = {LogLevel::Info, LogLevel::Debug, LogLevel::Verbose, LogLevel::Warning,
                                 LogLevel::Warning};
    for (int verbosity = 0; verbosity < 5; ++verbosity) {
        EXPECT_EQ(KestroUSB::Logger::LevelOfVerbosity(verbosity), expected[verbosity]) << verbosity;
    }
}

TEST(DaemonLoggerTest, FirstStartMakesAPrivateFolderAndStoresTheStartDate) {
    PeerTest::ScratchDir dir;
    const std::string logs = dir.File("logs");
    setenv("KESTRO_LOG_PATH", logs.c_str(), 1);
    ASSERT_EQ(KestroUSB::Logger::Init(0), 0);
    KLOG_INFO("first run");
    // The logger is shut down before the file checks, so its file is no longer in use when
    // inspected.
    KestroUSB::Logger::Shutdown();
    EXPECT_TRUE(std::filesystem::is_regular_file(logs + "/kestrousb.log"));
    EXPECT_FALSE(Settings().getLastRunDate("").empty());
    // Masks to the permission bits: the owner has read, write and execute, and group and others
    // have nothing.
    EXPECT_EQ(std::filesystem::status(logs).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    unsetenv("KESTRO_LOG_PATH");
}

}  // namespace
