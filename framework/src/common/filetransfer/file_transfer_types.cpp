/*
 * Turns the transfer enums into log names, maps libssh SFTP status codes onto SftpError and
 * FileTransferStatus, and gives FileTransferTransaction its equality, text form and hash. Name
 * lookups index a table kept in enum order and print out-of-range values as decimal numbers.
 * Equality and hashing both rest on element-wise path handling, so transactions that compare equal
 * hash alike.
 */
#include "filetransfer/file_transfer_types.h"

#include <array>

#include <fmt/format.h>

std::string_view FileTransferDirectionName(FileTransferDirection direction) {
    switch (direction) {
        case FileTransferDirection::RemoteToLocal:
            return "RemoteToLocal";
        case FileTransferDirection::LocalToRemote:
            return "LocalToRemote";
        case FileTransferDirection::Undefined:
            return "Undefined";
    }
    // Reached only for a value outside the three enumerators, such as a cast from 7.
    return "Undefined";
}

std::string FileTransferStatusLogName(FileTransferStatus status) {
    static constexpr std::array<std::string_view, 11> kNames = {
        "Succeed",
        "InProgress",
        "Cancelled",
        "NotEnoughSpace",
        "InvalidPath",
        "DestinationPathConflict",
        "PermissionDenied",
        "LocalReadingError",
        "RemoteReadingError",
        "FailedToPrepareTransfer",
        "UnknownError",
    };
    // kNames is in enum order, so the value indexes it directly: PermissionDenied (6) gives
    // "PermissionDenied", while 42 or -1 falls outside the table and comes back as "42" or "-1".
    const auto value = static_cast<int32_t>(status);
    if (value < 0 || value >= static_cast<int32_t>(kNames.size())) {
        return std::to_string(value);
    }
    return std::string(kNames[static_cast<std::size_t>(value)]);
}

std::string SftpErrorName(SftpError error) {
    static constexpr std::array<std::string_view, 17> kNames = {
        "Successful",        "EndOfFile",      "NoSuchFile",
        "PermissionDenied",  "Failure",        "BadMessage",
        "NoConnection",      "ConnectionLost", "OperationUnsupported",
        "InvalidHandle",     "NoSuchPath",     "FileAlreadyExists",
        "WriteProtect",      "NoMedia",        "ConflictWithTransferInProgress",
        "NoSuchTransaction", "UnknownError",
    };
    const auto value = static_cast<int32_t>(error);
    if (value < 0 || value >= static_cast<int32_t>(kNames.size())) {
        return std::to_string(value);
    }
    return std::string(kNames[static_cast<std::size_t>(value)]);
}

SftpError toSftpError(int sftpCode) {
    // Codes 0 to 13 line up one to one with SftpError; 14 and above, and negative codes, become
    // UnknownError, so a code from libssh can never pose as a channel-only error such as
    // ConflictWithTransferInProgress.
    if (sftpCode >= 0 && sftpCode < 14) {
        return static_cast<SftpError>(sftpCode);
    }
    return SftpError::UnknownError;
}

FileTransferStatus toFileTransferStatus(int sftpCode) {
    switch (sftpCode) {
        case 0:
            return FileTransferStatus::Succeed;
        case 3:
            return FileTransferStatus::PermissionDenied;
        // No such file (2), no such path (10) and file already exists (11) all count as a bad
        // path; every other code, EndOfFile (1) included, is UnknownError.
        case 2:
        case 10:
        case 11:
            return FileTransferStatus::InvalidPath;
        default:
            return FileTransferStatus::UnknownError;
    }
}

std::string NormalisedPathText(const std::filesystem::path& path) {
    // Rebuilding from the elements drops doubled separators; a trailing
    // separator shows up as an empty last element and is kept as one '/'.
    std::filesystem::path rebuilt;
    for (const auto& element : path) {
        rebuilt /= element;
    }
    // Example: "a//b/" yields the elements "a", "b" and "", giving "a/b/"; "/x" keeps its root and
    // stays "/x".
    return rebuilt.generic_string();
}

bool FileTransferTransaction::operator==(const FileTransferTransaction& other) const {
    return direction == other.direction && localPath == other.localPath && remotePath == other.remotePath;
}

std::string FileTransferTransaction::toString() const {
    if (direction == FileTransferDirection::LocalToRemote) {
        return fmt::format("[local]|{} => [remote]|{}", localPath.string(), remotePath.string());
    }
    // An Undefined direction also takes this remote-first form.
    return fmt::format("[remote]|{} => [local]|{}", remotePath.string(), localPath.string());
}

std::size_t FileTransferTransactionHash::operator()(const FileTransferTransaction& transaction) const {
    // Direction stays out of the hash (equal paths in both directions land
    // in one bucket); equality still tells them apart.
    std::string key = NormalisedPathText(transaction.localPath);
    key.push_back('\0');
    key += NormalisedPathText(transaction.remotePath);
    return std::hash<std::string>{}(key);
}
