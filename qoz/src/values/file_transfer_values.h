// Direction and end status of one file copy. Plain values: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum class FileTransferDirection : int32_t {
    RemoteToLocal = 0,  // from the VM to this computer
    LocalToRemote = 1,
    Undefined = 2,
};

inline std::string_view FileTransferDirectionName(FileTransferDirection direction) {
    switch (direction) {
        case FileTransferDirection::RemoteToLocal:
            return "RemoteToLocal";
        case FileTransferDirection::LocalToRemote:
            return "LocalToRemote";
        case FileTransferDirection::Undefined:
            return "Undefined";
    }
    return "Undefined";
}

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
inline std::string FileTransferStatusLogName(FileTransferStatus status) {
    static constexpr std::array<std::string_view, 11> kNames = {
        "Succeed",           "InProgress",         "Cancelled",
        "NotEnoughSpace",    "InvalidPath",        "DestinationPathConflict",
        "PermissionDenied",  "LocalReadingError",  "RemoteReadingError",
        "FailedToPrepareTransfer", "UnknownError",
    };
    const auto value = static_cast<int32_t>(status);
    if (value < 0 || value >= static_cast<int32_t>(kNames.size())) {
        return std::to_string(value);
    }
    return std::string(kNames[static_cast<std::size_t>(value)]);
}
