// The vocabulary shared by every part of file transfer: one file copy (a
// transaction), its direction and end status, the result codes of SFTP
// operations, the result of a finished copy and one listed remote folder.
// Plain values: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class FileTransferDirection : int32_t {
    RemoteToLocal = 0,  // download: the remote file is read, the local one written
    LocalToRemote = 1,  // upload
    Undefined = 2,
};

// "RemoteToLocal", "LocalToRemote" or "Undefined".
std::string_view FileTransferDirectionName(FileTransferDirection direction);

enum class FileTransferStatus : int32_t {
    Succeed = 0,
    InProgress = 1,  // a running copy
    Cancelled = 2,   // cancelled, or the channel stopped
    NotEnoughSpace = 3,
    InvalidPath = 4,
    DestinationPathConflict = 5,
    PermissionDenied = 6,
    LocalReadingError = 7,
    RemoteReadingError = 8,
    FailedToPrepareTransfer = 9,
    UnknownError = 10,
};

// The name for log lines; other values in decimal.
std::string FileTransferStatusLogName(FileTransferStatus status);

// Result of every SFTP operation: 0 to 13 are the SFTP protocol's status codes
// as libssh reports them, 14 to 16 belong to the channel.
enum class SftpError : int32_t {
    Successful = 0,
    EndOfFile = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OperationUnsupported = 8,
    InvalidHandle = 9,
    NoSuchPath = 10,
    FileAlreadyExists = 11,
    WriteProtect = 12,
    NoMedia = 13,
    ConflictWithTransferInProgress = 14,
    NoSuchTransaction = 15,
    UnknownError = 16,
};

// The name for log lines; other values in decimal.
std::string SftpErrorName(SftpError error);

// libssh's SFTP error code as an SftpError: 14 and above (which only the
// channel itself produces) become UnknownError.
SftpError toSftpError(int sftpCode);
// libssh's SFTP error code as the end status of a copy.
FileTransferStatus toFileTransferStatus(int sftpCode);

enum class FileTransferChannelNotification : int32_t {
    ChannelStarted = 0,
    ChannelStopped = 1,
};

// One file copy.
struct FileTransferTransaction {
    std::filesystem::path localPath;
    std::filesystem::path remotePath;  // in the SFTP server's syntax
    FileTransferDirection direction = FileTransferDirection::Undefined;

    // Paths compare element by element: a doubled separator makes no difference.
    bool operator==(const FileTransferTransaction& other) const;

    // "[local]|{} => [remote]|{}" for uploads, "[remote]|{} => [local]|{}" otherwise.
    std::string toString() const;
};

// Same hash for equal transactions: the normalised paths are hashed with a
// separator between them, so "ab"+"c" and "a"+"bc" differ.
struct FileTransferTransactionHash {
    std::size_t operator()(const FileTransferTransaction& transaction) const;
};

// The path text with redundant separators removed ("a//b/" -> "a/b/").
std::string NormalisedPathText(const std::filesystem::path& path);

// One listed remote folder: its own name, its subfolders and its file names.
struct Directory {
    std::string name;
    std::vector<Directory> subdirectories;
    std::vector<std::string> files;
};

template <>
struct std::hash<FileTransferTransaction> : FileTransferTransactionHash {};
