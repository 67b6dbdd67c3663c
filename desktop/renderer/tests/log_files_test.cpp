/*
 * Exercises the log rotation helpers on real files in a temporary directory. IsStartDate validates
 * the stamp that names an archive, ArchivePreviousLog moves the current log to prefix-stamp.log
 * beside it, and PruneArchivedLogs trims old archives. The archive test runs three start-ups
 * against one log path to show how a repeated stamp and an unusable stamp are handled.
 */
#include "renderer/log_files.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace KestroRenderer {
namespace {

// Returns the whole file as a string; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stamp must match the full date, time and offset form. Text after a valid stamp, as in the
// last case, makes it fail, which keeps path pieces out of archive names.
TEST(LogFiles, StartDateFormIsTheOnlyAcceptedArchiveStamp) {
    EXPECT_TRUE(IsStartDate("2024-03-05T14-22-31+0100"));
    EXPECT_TRUE(IsStartDate("2024-03-05T14-22-31-0500"));
    EXPECT_FALSE(IsStartDate(""));
    EXPECT_FALSE(IsStartDate("../../x"));
    EXPECT_FALSE(IsStartDate("2024-03-05T14-22-31+0100/../../x"));
}

TEST(LogFiles, ArchiveNeverOverwritesAndHostileDatesUseTheModificationTime) {
    KestroTest::TempDir dir("kestro-logs");
    const std::string log = dir.File("kestro.log");
    std::ofstream(log) << "run one";
    EXPECT_EQ(ArchivePreviousLog(log, "kestro", "2024-03-05T14-22-31+0100"),
              dir.File("kestro-2024-03-05T14-22-31+0100.log"));
    EXPECT_FALSE(std::filesystem::exists(log));
    std::ofstream(log) << "run two";
    // Same stored date twice: the first archive survives.
    EXPECT_EQ(ArchivePreviousLog(log, "kestro", "2024-03-05T14-22-31+0100"),
              dir.File("kestro-2024-03-05T14-22-31+0100-1.log"));
    EXPECT_EQ(Slurp(dir.File("kestro-2024-03-05T14-22-31+0100.log")), "run one");
    EXPECT_EQ(Slurp(dir.File("kestro-2024-03-05T14-22-31+0100-1.log")), "run two");

    std::ofstream(log) << "run three";
    // Fixes the log's access and modification times to a known value before the archive call
    // below.
    utimbuf times{1700000000, 1700000000};
    ASSERT_EQ(::utime(log.c_str(), &times), 0);
    // A stamp that fails IsStartDate is replaced by one built from the file's modification time,
    // so the archive still lands in the log's own directory.
    const std::string archive = ArchivePreviousLog(log, "kestro", "../../evil");
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(std::filesystem::path(archive).parent_path(), dir.path());
    // The 24 characters after the kestro- prefix must themselves form a valid stamp, the same
    // length as 2024-03-05T14-22-31+0100.
    EXPECT_TRUE(IsStartDate(archive.substr(dir.File("kestro-").size(), 24))) << archive;
    EXPECT_EQ(Slurp(archive), "run three");
}

TEST(LogFiles, FailedArchiveKeepsTheLog) {
    KestroTest::TempDir dir("kestro-logs");
    const std::string log = dir.File("kestro.log");
    std::ofstream(log) << "keep me";
    // Mode 0500 removes write permission on the directory, so the log cannot be moved to a new
    // name there.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    const bool root = ::geteuid() == 0;
    const std::string archive = ArchivePreviousLog(log, "kestro", "2024-03-05T14-22-31+0100");
    ::chmod(dir.path().c_str(), 0700);
    // Root ignores directory permissions, so the move may succeed. Only non-root runs require the
    // empty-string failure result, and in both cases the text must survive in whichever file now
    // holds it.
    if (!root) {
        EXPECT_EQ(archive, "");
    }
    EXPECT_EQ(Slurp(root && !archive.empty() ? archive : log), "keep me");
}

TEST(LogFiles, PruneKeepsTheTenGreatestMatchingNames) {
    KestroTest::TempDir dir("kestro-logs");
    // Creates twelve archives for days 01 to 12; the zero-padded days make name order match date
    // order.
    for (int day = 1; day <= 12; ++day) {
        char name[64];
        std::snprintf(name, sizeof(name), "kestro-2024-03-%02dT10-00-00+0100.log", day);
        std::ofstream(dir.File(name)) << day;
    }
    // These are decoys: a wrong suffix, an empty stamp, and a directory whose name looks like the
    // oldest archive. None may be deleted or counted.
    std::ofstream(dir.File("kestro-2024-03-01.log.old")) << "x";
    std::ofstream(dir.File("kestro-.log")) << "x";
    std::filesystem::create_directory(dir.File("kestro-2000-01-01T00-00-00+0000.log"));
    PruneArchivedLogs(dir.path().string(), "kestro");
    // With twelve matching files and a limit of ten, the two smallest names, days 01 and 02, are
    // removed.
    EXPECT_FALSE(std::filesystem::exists(dir.File("kestro-2024-03-01T10-00-00+0100.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("kestro-2024-03-02T10-00-00+0100.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("kestro-2024-03-03T10-00-00+0100.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("kestro-2024-03-12T10-00-00+0100.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("kestro-2024-03-01.log.old")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("kestro-.log")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("kestro-2000-01-01T00-00-00+0000.log")));
}

}  // namespace
}  // namespace KestroRenderer
