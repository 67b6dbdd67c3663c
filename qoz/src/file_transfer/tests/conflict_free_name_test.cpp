/*
 * Checks how numbered alternative names are formed and chosen. NumberedCandidate puts " (n)"
 * before the last extension of the final path component and leaves folder names alone. The local
 * search and move skip names already taken on disk, dangling links included, and never overwrite
 * them. The remote search and move work through a FileTransferChannel, here FakeRemoteDisk, whose
 * set of names is the entire remote disk. The remote cases also show that errors other than a
 * taken name stop the search instead of moving on to more numbers.
 */
#include "file_transfer/conflict_free_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "filetransfer/file_transfer_channel.h"
#include "testing/temp_dir.h"

namespace {

// Reads the whole file as text, which lets the test compare file contents as strings.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ConflictFreeName, NumberedCandidates) {
    struct Case {
        std::string path;
        uint16_t number;
        std::string expected;
    };
    // Only the last dot of the final component marks the extension. So "archive.tar.gz" with 1
    // becomes "archive.tar (1).gz". A leading dot (".profile") or a trailing dot ("notes.") gets
    // no insertion point, so the number goes at the end. The 65534 case shows a large uint16_t
    // printed in full.
    const Case cases[] = {
        {"report.pdf", 1, "report (1).pdf"},
        {"/d/report.pdf", 2, "/d/report (2).pdf"},
        {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {".profile", 1, ".profile (1)"},
        {"notes.", 1, "notes. (1)"},
        {"README", 3, "README (3)"},
        // The number goes into the file name, never into a folder name.
        {"/Users/a/My.Folder/README", 1, "/Users/a/My.Folder/README (1)"},
        {"My.Folder/a.b.c", 1, "My.Folder/a.b (1).c"},
        {"Photos", 65534, "Photos (65534)"},
    };
    for (const auto& c : cases) {
        // Streaming c.path after the check names the failing case in the test output.
        EXPECT_EQ(NumberedCandidate(c.path, c.number), c.expected) << c.path;
    }
}

TEST(ConflictFreeName, LocalSearchAndMove) {
    KestroTest::TempDir dir("kestro-conflict");
    const std::string wanted = dir.File("report.pdf");
    // A free wanted path comes back unchanged, with no number added.
    EXPECT_EQ(GetNonConflictingPathForLocalDisk(wanted), wanted);

    std::ofstream(wanted) << "user's own";
    std::ofstream(dir.File("report (1).pdf")) << "also the user's";
    // A dangling link holds its name too.
    ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dir.File("report (2).pdf").c_str()), 0);
    // "report.pdf" and "(1)" are regular files and "(2)" is a link with no target. The search must
    // count the link as taken, so it lands on "(3)".
    EXPECT_EQ(GetNonConflictingPathForLocalDisk(wanted), dir.File("report (3).pdf"));

    const std::string temporary = dir.File("report.pdf.kestronload");
    std::ofstream(temporary) << "downloaded";
    // The move puts the temporary file at the first free numbered name and returns that name. An
    // empty result means failure.
    const auto moved = MoveToFreeLocalName(temporary, wanted);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, dir.File("report (3).pdf"));
    EXPECT_EQ(ReadAll(*moved), "downloaded");
    // Neither of the user's files is overwritten by the move.
    EXPECT_EQ(ReadAll(wanted), "user's own");
    EXPECT_EQ(ReadAll(dir.File("report (1).pdf")), "also the user's");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    // Nothing was written through the dangling link at "report (2).pdf", so its target still does
    // not exist.
    EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));

    // A file inside a dotted folder keeps its folder.
    std::filesystem::create_directory(dir.path() / "My.Folder");
    std::ofstream(dir.File("My.Folder/README")) << "old";
    std::ofstream(dir.File("tmp")) << "new";
    // "My.Folder" has a dot, but the number goes on the file, giving "README (1)" and not "My
    // (1).Folder/README".
    const auto inFolder = MoveToFreeLocalName(dir.File("tmp"), dir.File("My.Folder/README"));
    ASSERT_TRUE(inFolder);
    EXPECT_EQ(*inFolder, dir.File("My.Folder/README (1)"));

    // A missing source fails without a number being taken.
    EXPECT_FALSE(MoveToFreeLocalName(dir.File("gone"), dir.File("x")));
    // After the failed move, errno reports the missing source.
    EXPECT_EQ(errno, ENOENT);
}

// A channel whose remote disk is a set of names; rename refuses a taken
// target as the plain SFTP rename does.
class FakeRemoteDisk : public FileTransferChannel {
  public:
    // Gives the base class a no-op notification callback and null start, progress and end
    // callbacks. None of them are needed for name searches.
    FakeRemoteDisk()
        : FileTransferChannel([](FileTransferChannelNotification) {}, nullptr, nullptr, nullptr) {}
    // Holds every path on the remote disk. exists and rename read and change only this set.
    std::set<std::string> names;
    // When this is not Successful, every exists call returns it and leaves found unchanged.
    SftpError failExists = SftpError::Successful;
    // Counts exists probes, so a test can check how far a search went before it stopped.
    int existsCalls = 0;

    bool start(uv_loop_s*) override { return true; }
    bool stop() override { return true; }
    bool isRunning() override { return true; }
    State getChannelState() override { return State::Running; }
    // A missing source is reported before the target is checked, so a move of a missing file never
    // looks like a taken name.
    SftpError rename(const std::string& from, const std::string& to) override {
        if (!names.count(from)) return SftpError::NoSuchFile;
        // Failure on a taken target is the signal the remote move uses to try the next number.
        if (names.count(to)) return SftpError::Failure;
        names.erase(from);
        names.insert(to);
        return SftpError::Successful;
    }
    SftpError removeFile(const std::string&) override { return SftpError::Successful; }
    SftpError stat(const std::string&, uv_stat_t&) override { return SftpError::Successful; }
    SftpError exists(const std::string& path, bool& found) override {
        ++existsCalls;
        if (failExists != SftpError::Successful) return failExists;
        found = names.count(path) > 0;
        return SftpError::Successful;
    }
    SftpError createDirectory(const std::string&, uint16_t) override { return SftpError::Successful; }
    SftpError removeDirectory(const std::string&) override { return SftpError::Successful; }
    SftpError readDirectory(const std::string&, Directory&) override { return SftpError::Successful; }
    SftpError getTransferProgress(const FileTransferTransaction&, int32_t&) override {
        return SftpError::NoSuchTransaction;
    }
    bool hasOngoingTransfers() override { return false; }
    bool canQueue(const FileTransferTransaction&) override { return false; }
    void addToQueue(const std::vector<FileTransferTransaction>&) override {}
    bool canCancel(const FileTransferTransaction&) override { return false; }
    void addToCancel(const std::vector<FileTransferTransaction>&) override {}
};

TEST(ConflictFreeName, RemoteSearchAndMove) {
    FakeRemoteDisk disk;
    disk.names = {"report.pdf", "report (1).pdf", "report.pdf.kestronload"};
    // "report.pdf" and "report (1).pdf" are taken, so the first free candidate is "(2)". The
    // temporary file's name has no effect on the search.
    EXPECT_EQ(GetNonConflictingPathForRemoteDisk(disk, "report.pdf"), "report (2).pdf");
    EXPECT_EQ(GetNonConflictingPathForRemoteDisk(disk, "free.txt"), "free.txt");

    const auto moved = MoveToFreeRemoteName(disk, "report.pdf.kestronload", "report.pdf");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, "report (2).pdf");
    // The set shows the temporary name removed and "(2)" added, with the two existing names left
    // in place.
    EXPECT_EQ(disk.names, (std::set<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf"}));

    // A rename refused for another reason than a taken name is no reason to
    // try further numbers.
    EXPECT_FALSE(MoveToFreeRemoteName(disk, "missing", "x.txt"));

    disk.failExists = SftpError::ConnectionLost;
    disk.existsCalls = 0;
    // An exists error yields an empty path. One probe shows the search gave up at the first error
    // instead of trying "(1)", "(2)" and so on.
    EXPECT_EQ(GetNonConflictingPathForRemoteDisk(disk, "report.pdf"), "");
    EXPECT_EQ(disk.existsCalls, 1);
}

}  // namespace
