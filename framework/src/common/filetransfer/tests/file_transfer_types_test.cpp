/*
 * Checks the plain value types of file transfer. It covers how a numeric SFTP code maps to an
 * SftpError and to a coarser FileTransferStatus, and how enum values get log names, falling back
 * to the number when a value has no name. It also checks the text form of a transaction, and that
 * equality and hashing treat paths that differ only in repeated slashes as the same. Each test is
 * a table or a short list of expectations, and the tests share no state.
 */
#include "filetransfer/file_transfer_types.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using Direction = FileTransferDirection;

TEST(FileTransferTypes, SftpCodeConversions) {
    struct Case {
        int code;
        SftpError error;
        FileTransferStatus status;
    };
    // Several codes fold into one status. EndOfFile, Failure, InvalidHandle and NoMedia all become
    // UnknownError, while NoSuchFile, NoSuchPath and FileAlreadyExists all become InvalidPath.
    const Case cases[] = {
        {0, SftpError::Successful, FileTransferStatus::Succeed},
        {1, SftpError::EndOfFile, FileTransferStatus::UnknownError},
        {2, SftpError::NoSuchFile, FileTransferStatus::InvalidPath},
        {3, SftpError::PermissionDenied, FileTransferStatus::PermissionDenied},
        {4, SftpError::Failure, FileTransferStatus::UnknownError},
        {9, SftpError::InvalidHandle, FileTransferStatus::UnknownError},
        {10, SftpError::NoSuchPath, FileTransferStatus::InvalidPath},
        {11, SftpError::FileAlreadyExists, FileTransferStatus::InvalidPath},
        {13, SftpError::NoMedia, FileTransferStatus::UnknownError},
        // Only the channel itself produces 14 and 15.
        {14, SftpError::UnknownError, FileTransferStatus::UnknownError},
        {15, SftpError::UnknownError, FileTransferStatus::UnknownError},
        {-1, SftpError::UnknownError, FileTransferStatus::UnknownError},
    };
    for (const auto& c : cases) {
        // The streamed code names the failing row in the test output.
        EXPECT_EQ(toSftpError(c.code), c.error) << c.code;
        EXPECT_EQ(toFileTransferStatus(c.code), c.status) << c.code;
    }
}

TEST(FileTransferTypes, NamesAndNumbers) {
    EXPECT_EQ(FileTransferStatusLogName(FileTransferStatus::NotEnoughSpace), "NotEnoughSpace");
    EXPECT_EQ(FileTransferStatusLogName(FileTransferStatus::UnknownError), "UnknownError");
    // A value with no name is logged as its number, so 11 comes out as the text "11".
    EXPECT_EQ(FileTransferStatusLogName(static_cast<FileTransferStatus>(11)), "11");
    EXPECT_EQ(SftpErrorName(SftpError::ConflictWithTransferInProgress), "ConflictWithTransferInProgress");
    EXPECT_EQ(SftpErrorName(static_cast<SftpError>(17)), "17");
    EXPECT_EQ(FileTransferDirectionName(Direction::LocalToRemote), "LocalToRemote");
}

TEST(FileTransferTypes, TextForms) {
    // The source always comes first: the local path for LocalToRemote, the remote path for
    // RemoteToLocal.
    EXPECT_EQ((FileTransferTransaction{"/home/a/x.txt", "x.txt", Direction::LocalToRemote}).toString(),
              "[local]|/home/a/x.txt => [remote]|x.txt");
    EXPECT_EQ((FileTransferTransaction{"/dl/y", "/r/y", Direction::RemoteToLocal}).toString(),
              "[remote]|/r/y => [local]|/dl/y");
    // Undefined is written the same way as RemoteToLocal.
    EXPECT_EQ((FileTransferTransaction{"/dl/y", "/r/y", Direction::Undefined}).toString(),
              "[remote]|/r/y => [local]|/dl/y");
}

TEST(FileTransferTypes, EqualityAndHash) {
    const FileTransferTransactionHash hash;
    // a and b differ only in a doubled slash, each on a different side, so both paths must be
    // normalised before comparing and hashing.
    const FileTransferTransaction a{"/tmp//a/b", "/r/c", Direction::RemoteToLocal};
    const FileTransferTransaction b{"/tmp/a/b", "/r//c", Direction::RemoteToLocal};
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b));

    const FileTransferTransaction up{"/tmp/a/b", "/r/c", Direction::LocalToRemote};
    // The same paths with another direction make another transaction. The set keeps both, and b
    // finds a's entry.
    EXPECT_NE(a, up);
    std::unordered_set<FileTransferTransaction> set{a, up};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(b), 1u);

    // Without a separator between the paths "ab"+"c" and "a"+"bc" collide.
    const FileTransferTransaction left{"ab", "c", Direction::RemoteToLocal};
    const FileTransferTransaction right{"a", "bc", Direction::RemoteToLocal};
    EXPECT_NE(left, right);
    EXPECT_NE(hash(left), hash(right));
}

TEST(FileTransferTypes, NormalisedPathText) {
    // Only runs of slashes collapse. A trailing slash stays, and an empty path stays empty.
    EXPECT_EQ(NormalisedPathText("/a//b///c"), "/a/b/c");
    EXPECT_EQ(NormalisedPathText("a/b/"), "a/b/");
    EXPECT_EQ(NormalisedPathText(""), "");
}

}  // namespace
