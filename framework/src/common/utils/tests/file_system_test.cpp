/*
 * Exercises the file-system helpers inside a private temporary folder, which SetUp makes and
 * TearDown deletes for each test. A test builds files, symlinks, FIFOs and folders under root,
 * calls a helper, and checks both its result and the lines it prints to stdout, which Captured
 * collects. The tree tests drive KestroGetFilesTree through WalkTree. WalkTree runs a fresh libuv
 * loop until the loop has no more work, so by the time it returns the callback has either run or
 * was never queued.
 */
#include "utils/src/filesystem/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace KestroUtils {
namespace {

class FileSystemTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the six trailing X characters in place, so it needs a writable buffer;
        // pattern.data() gives one, and root then holds the name of the folder that was actually
        // created.
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner permissions are added to every entry first, so that remove_all can enter any
        // folder whose mode was narrowed. The error_code overloads keep cleanup from throwing.
        for (auto& p : std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec)) {
            std::filesystem::permissions(p.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(root, ec);
    }
    // Writes one byte so the file exists and is not empty. The stream is a temporary, so it is
    // flushed and closed by the end of the statement.
    void Touch(const std::string& relative) { std::ofstream(root + "/" + relative) << "x"; }
    std::string Captured(std::function<void()> body) {
        testing::internal::CaptureStdout();
        body();
        // The flush pushes any C stdio output still held in the buffer into the capture before it
        // is read.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    std::string root;
};

// Nested folders come from a single call, and the middle levels get mode 0700. Repeating a call,
// adding a trailing slash, or passing an empty path all count as success.
TEST_F(FileSystemTest, CreateDirectoriesMakesPrivateFolders) {
    ASSERT_TRUE(CreateDirectories(root + "/a"));
    ASSERT_TRUE(CreateDirectories(root + "/a/b/c"));
    EXPECT_TRUE(IsDirectory(root + "/a/b/c"));
    struct stat info {};
    ASSERT_EQ(::stat((root + "/a/b").c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits of st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(CreateDirectories(root + "/a/b/c"));
    EXPECT_TRUE(CreateDirectories(root + "/a/b/c/"));
    EXPECT_TRUE(CreateDirectories(""));
}

// A regular file at a/b blocks both creating that same path and creating a folder beneath it. Each
// failure prints one error line that begins with the requested path followed by an opening
// parenthesis.
TEST_F(FileSystemTest, CreateDirectoriesRefusesFilesInTheWay) {
    ASSERT_TRUE(CreateDirectories(root + "/a"));
    Touch("a/b");
    for (const std::string& path : {root + "/a/b/c", root + "/a/b"}) {
        std::string out = Captured([&] { EXPECT_FALSE(CreateDirectories(path)) << path; });
        // rfind at position 0 returns 0 only when the text starts with the prefix, so this is a
        // starts-with check.
        EXPECT_EQ(out.rfind("[KESTRO_FILE_SYSTEM] logger: error mkdir: " + path + " (", 0), 0u) << out;
    }
}

TEST_F(FileSystemTest, StatHelpers) {
    Touch("file.txt");
    ASSERT_EQ(::symlink((root + "/file.txt").c_str(), (root + "/link").c_str()), 0);
    // IsRegularFile follows symlinks, so the link to file.txt counts as a regular file too.
    EXPECT_TRUE(IsRegularFile(root + "/file.txt"));
    EXPECT_TRUE(IsRegularFile(root + "/link"));
    EXPECT_FALSE(IsRegularFile(root));
    EXPECT_TRUE(IsDirectory(root));
    EXPECT_FALSE(IsDirectory(root + "/file.txt"));
    EXPECT_TRUE(IsFileOfType(root + "/file.txt", 0x8000));
    EXPECT_GT(GetFileModificationTime(root + "/file.txt"), 0);

    uv_stat_t info{};
    // The size is preset so the test can show that a failed StatPath leaves the caller's struct
    // untouched.
    info.st_size = 4242;
    std::string out = Captured([&] {
        EXPECT_FALSE(IsRegularFile(root + "/missing"));
        EXPECT_FALSE(StatPath(root + "/missing", info));
        EXPECT_EQ(GetFileModificationTime(root + "/missing"), -1);
    });
    EXPECT_EQ(info.st_size, 4242u);
    // A missing path produces two different messages, one from StatPath and one from the
    // modification-time lookup.
    EXPECT_NE(
        out.find("[KESTRO_FILE_SYSTEM] Failed to stat '" + root + "/missing': No such file or directory\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("[KESTRO_FILE_SYSTEM] Can't stat file '" + root + "/missing': "), std::string::npos);

    EXPECT_TRUE(RenameFile(root + "/file.txt", root + "/renamed.txt"));
    // Fails because the first rename has already moved file.txt away.
    EXPECT_FALSE(RenameFile(root + "/file.txt", root + "/again.txt"));
}

TEST_F(FileSystemTest, NamesAndFolders) {
    struct Case {
        const char* path;
        const char* name;
    };
    // GetFileName returns what follows the last slash. A bare name comes back whole, while a
    // trailing slash or an empty path gives an empty name.
    const Case cases[] = {{"/x/y.txt", "y.txt"}, {"y.txt", "y.txt"}, {"/x/", ""}, {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetFileName(c.path), c.name) << c.path;
    }

    // GetDownloadDirectory is built from HOME, so HOME is pinned to a known value. The old value
    // is copied first, because setenv may invalidate the pointer that getenv returned.
    const char* savedHome = std::getenv("HOME");
    std::string previous = savedHome ? savedHome : "";
    ::setenv("HOME", "/Users/u", 1);
    std::string download = "unchanged";
    EXPECT_TRUE(GetDownloadDirectory(download));
    EXPECT_EQ(download, "/Users/u/Downloads");
    ::setenv("HOME", previous.c_str(), 1);

    std::string executable;
    ASSERT_TRUE(GetExecutableDirectory(executable));
    EXPECT_TRUE(IsDirectory(executable));
    std::string cwd;
    ASSERT_TRUE(GetCurrentDirectory(cwd));
    // The helper must agree with the standard library on the working directory.
    EXPECT_EQ(cwd, std::filesystem::current_path().string());
}

TEST_F(FileSystemTest, ReadWholeFile) {
    EXPECT_EQ(ReadWholeFile(nullptr), "");
    std::ofstream(root + "/content") << "hello\nworld";
    FILE* file = std::fopen((root + "/content").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fgetc(file);  // the position does not matter
    // ReadWholeFile returns the full contents even after one byte was consumed, so it reads from
    // the start rather than from the current position.
    EXPECT_EQ(ReadWholeFile(file), "hello\nworld");
    std::fclose(file);
}

// Patterns must match the whole entry name, so "a.c" matches abc but not abcd, and an empty
// pattern matches every name. ListFiles keeps only regular files. ListDirectory also reports
// folders and symlinks, each with its type.
TEST_F(FileSystemTest, ListingMatchesWholeNamesAndSkipsOtherTypes) {
    Touch("abc");
    Touch("abcd");
    Touch("log-2024-05-17.txt");
    ASSERT_TRUE(CreateDirectories(root + "/abx"));
    // The link target is relative, so abz points at abc. ListFiles still leaves it out, and
    // ListDirectory reports it as a Link rather than following it.
    ASSERT_EQ(::symlink("abc", (root + "/abz").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);

    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(ListFiles(root, "a.c")), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(sorted(ListFiles(root, "")), (std::vector<std::string>{"abc", "abcd", "log-2024-05-17.txt"}));
    EXPECT_EQ(ListFiles(root, R"(log-\d{4}-\d{2}-\d{2}\.txt)"),
              (std::vector<std::string>{"log-2024-05-17.txt"}));

    auto entries = ListDirectory(root, "ab.");
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.path, root + "/" + entry.name);
        DirectoryEntryType expected = entry.name == "abx"   ? DirectoryEntryType::Directory
                                      : entry.name == "abz" ? DirectoryEntryType::Link
                                                            : DirectoryEntryType::File;
        EXPECT_EQ(entry.type, expected) << entry.name;
    }
    // A malformed pattern is not caught: the std::regex_error from compiling it reaches the
    // caller.
    EXPECT_THROW(ListDirectory(root, "("), std::regex_error);

    // complete starts true so the test can see ListDirectory clear it when the folder cannot be
    // opened.
    bool complete = true;
    std::string out = Captured([&] { EXPECT_TRUE(ListDirectory(root + "/missing", "", &complete).empty()); });
    EXPECT_FALSE(complete);
    EXPECT_EQ(out.rfind("[KESTRO_FILE_SYSTEM] Can't open directory '" + root + "/missing': ", 0), 0u) << out;
}

// Runs a files-tree walk to its callback on a loop of its own.
struct TreeResult {
    // called separates a callback that never ran from one that ran and reported failure.
    bool called = false;
    bool success = false;
    RootDirectory root;
};

// KestroGetFilesTree reports through *queued whether it scheduled anything. uv_run returns once
// the loop has no active work, and the loop, which lives on this frame, is closed before the
// result is returned.
TreeResult WalkTree(const std::string& path, bool* queued) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    TreeResult result;
    *queued = KestroGetFilesTree(&loop, path, [&](bool success, RootDirectory tree) {
        result.called = true;
        result.success = success;
        result.root = std::move(tree);
    });
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return result;
}

// Symlinks are listed as files and are not followed, so up, which points at the parent, adds no
// cycle. A folder with no entries still reports success, with empty lists.
TEST_F(FileSystemTest, FilesTreeWalksFoldersAndListsLinksAsFiles) {
    ASSERT_TRUE(CreateDirectories(root + "/top/sub/deeper"));
    Touch("top/one");
    Touch("top/sub/two");
    ASSERT_EQ(::symlink("..", (root + "/top/sub/up").c_str()), 0);

    bool queued = false;
    auto result = WalkTree(root + "/top", &queued);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(result.called);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.root.path, root + "/top");
    EXPECT_EQ(result.root.tree.name, "top");
    EXPECT_EQ(result.root.tree.files, (std::vector<std::string>{"one"}));
    ASSERT_EQ(result.root.tree.directories.size(), 1u);
    const Directory& sub = result.root.tree.directories[0];
    EXPECT_EQ(sub.name, "sub");
    auto files = sub.files;
    // Entry order from the walk is not fixed, so the names are sorted before being compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"two", "up"}));
    ASSERT_EQ(sub.directories.size(), 1u);
    EXPECT_EQ(sub.directories[0].name, "deeper");

    // An empty folder.
    result = WalkTree(root + "/top/sub/deeper", &queued);
    EXPECT_TRUE(result.called && result.success);
    EXPECT_TRUE(result.root.tree.files.empty() && result.root.tree.directories.empty());
}

TEST_F(FileSystemTest, FilesTreeReportsUnreadableFolders) {
    // A tree deeper than a path can name: its bottom cannot be opened, even
    // by root.
    ASSERT_TRUE(CreateDirectories(root + "/top"));
    // Each level is created and opened relative to its parent's descriptor, so no call needs the
    // full path, which would be 25 × 201 = 5025 characters long.
    int fd = ::open((root + "/top").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'd');
    for (int depth = 0; depth < 25; ++depth) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
    bool queued = false;
    TreeResult result;
    Captured([&] { result = WalkTree(root + "/top", &queued); });
    ASSERT_TRUE(result.called);
    // The walk still calls back, with success false, and keeps the levels it could read: top's
    // single child appears even though the bottom level fails.
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.root.tree.directories.size(), 1u);
    EXPECT_EQ(result.root.tree.directories[0].name, name);
    // Removal of the deep tree is checked here, because TearDown's error_code cleanup would not
    // report a failure.
    EXPECT_EQ(std::system(("rm -rf '" + root + "/top'").c_str()), 0);
}

// Walking a regular file queues nothing and never calls back. queued starts as true so the test
// can see it cleared.
TEST_F(FileSystemTest, FilesTreeOfAFileCallsNothing) {
    Touch("plain");
    bool queued = true;
    auto result = WalkTree(root + "/plain", &queued);
    EXPECT_FALSE(queued);
    EXPECT_FALSE(result.called);
}

}  // namespace
}  // namespace KestroUtils
