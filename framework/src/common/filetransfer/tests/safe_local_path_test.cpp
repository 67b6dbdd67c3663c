/*
 * Checks the local-path guards used when writing received files. It covers which single entry
 * names are accepted, and how requested modes are cut down to permission bits under the process
 * umask. It also checks how folders and files are opened or created one entry beneath an already
 * open folder descriptor, without following symbolic links or leaving that folder. The folder test
 * passes descriptors from call to call, so the root must be opened first and every descriptor
 * closed at the end.
 */
#include "filetransfer/safe_local_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace {

TEST(SafeLocalPath, EntryNames) {
    struct Case {
        std::string name;
        bool safe;
    };
    // An accepted name comes back unchanged. Refused are empty, ".", "..", any slash or backslash,
    // control characters including NUL, tab and DEL, and names over 255 bytes: 255 is accepted,
    // 256 refused. Colons, question marks and non-ASCII text pass.
    const Case cases[] = {
        {"report.pdf", true},
        {"Résumé ünïcode 日本.txt", true},
        {"a:b?c", true},
        {".hidden", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../../evil", false},
        {"a/b", false},
        {"/etc/x", false},
        {"a\\b", false},
        {"x\n", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"del\x7f", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        const auto result = SafeEntryName(c.name);
        EXPECT_EQ(result.has_value(), c.safe) << c.name;
        if (result) {
            EXPECT_EQ(*result, c.name);
        }
    }
}

TEST(SafeLocalPath, ModesKeepOnlyPermissionBits) {
    // A known umask of 022 makes the results predictable, and the previous mask is restored
    // afterwards.
    const mode_t mask = ::umask(022);
    // 04777 loses the set-id bit and then the umask: 0777 & ~022 = 0755. For 0100644 the file-type
    // bits are dropped, leaving 0644.
    EXPECT_EQ(SafeFileMode(04777), 0755u);
    EXPECT_EQ(SafeFileMode(0100644), 0644u);
    // The sticky bit is dropped, and with no permission bits asked for the folder still gets 0700.
    // 02755 loses only its set-id bit.
    EXPECT_EQ(SafeFolderMode(01000), 0700u);
    EXPECT_EQ(SafeFolderMode(02755), 0755u);
    ::umask(mask);
}

TEST(SafeLocalPath, FoldersAndFilesBeneathAFolder) {
    KestroTest::TempDir dir("kestro-safe-path");
    const int root = OpenFolder(dir.path().string());
    ASSERT_GE(root, 0);

    bool created = false;
    // `created` reports whether this call made the folder, so it is false when an existing real
    // folder is reused.
    int sub = OpenOrCreateFolderBeneath(root, "sub", 0700, created);
    ASSERT_GE(sub, 0);
    EXPECT_TRUE(created);
    ::close(sub);
    // A real folder already there is reused.
    sub = OpenOrCreateFolderBeneath(root, "sub", 0700, created);
    ASSERT_GE(sub, 0);
    EXPECT_FALSE(created);

    // A symbolic link to a folder elsewhere is never entered, nor a file reused.
    KestroTest::TempDir elsewhere("kestro-safe-elsewhere");
    ASSERT_EQ(::symlinkat(elsewhere.path().c_str(), root, "link"), 0);
    // A link to a folder and a regular file both fail with ENOTDIR, while ".." fails with EINVAL.
    EXPECT_LT(OpenOrCreateFolderBeneath(root, "link", 0700, created), 0);
    EXPECT_EQ(errno, ENOTDIR);
    std::ofstream(dir.File("file")) << "x";
    EXPECT_LT(OpenOrCreateFolderBeneath(root, "file", 0700, created), 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_LT(OpenOrCreateFolderBeneath(root, "..", 0700, created), 0);
    EXPECT_EQ(errno, EINVAL);

    const int file = CreateFileBeneath(sub, "new.txt", 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "sub" / "new.txt"));
    // Never replaces an existing file, never writes through a link.
    EXPECT_LT(CreateFileBeneath(sub, "new.txt", 0600), 0);
    // Creation is exclusive, so an existing name gives EEXIST.
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(::symlinkat((elsewhere.path() / "target").c_str(), root, "dangling"), 0);
    // The dangling link is not followed, so its target is never created. A name containing ".."
    // also fails, and the other folder stays empty.
    EXPECT_LT(CreateFileBeneath(root, "dangling", 0600), 0);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "target"));
    EXPECT_LT(CreateFileBeneath(root, "../escape", 0600), 0);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    ::close(sub);
    ::close(root);
}

}  // namespace
