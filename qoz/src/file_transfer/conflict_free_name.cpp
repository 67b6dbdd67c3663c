/*
 * Finds and claims free names for finished copies. NumberedCandidate builds "stem (n).ext" from a
 * path, and the four search functions try the path itself, then numbers from 1 upward, until a
 * name is free or kMaxConflictFreeTries is reached. The Get functions only look a name up, with
 * lstat locally and an SFTP existence query remotely. The MoveTo functions let the rename itself
 * refuse a taken target and go on to the next number only after that refusal. Running out of
 * numbers is logged and gives an empty result.
 */
#include "file_transfer/conflict_free_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "filetransfer/file_transfer_channel.h"
#include "logger/logger.h"

namespace {

// Splits a file name into the shortest non-empty stem and its last
// extension: a dot followed by one or more characters that are not dots, up
// to the end ("^(.+?)(\.[^\.]+)?$"). Without such an extension the whole
// name is the stem.
void SplitExtension(const std::string& name, std::string& stem, std::string& extension) {
    const auto dot = name.rfind('.');
    // dot > 0 keeps a leading-dot name whole, and dot + 1 < size keeps a trailing dot in the stem;
    // "a.b.c" splits at its last dot into "a.b" and ".c".
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    } else {
        stem = name;
        extension.clear();
    }
}

bool LocalPathTaken(const std::string& path) {
    struct stat info {};
    // A failure other than ENOENT, for example EACCES, also counts as taken, so a name that cannot
    // be checked is never handed out.
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

std::string NumberedCandidate(const std::string& path, uint16_t number) {
    const auto slash = path.rfind('/');
    // The folder part keeps its trailing slash and is copied unchanged, so dots in folder names
    // never affect the split.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string stem;
    std::string extension;
    SplitExtension(name, stem, extension);
    return folder + stem + " (" + std::to_string(number) + ")" + extension;
}

std::string GetNonConflictingPathForLocalDisk(const std::string& path) {
    std::string candidate = path;
    uint16_t counter = 1;
    // counter is checked after each lookup; once it reaches kMaxConflictFreeTries the loop ends
    // whatever the last lookup said, and the check below reports failure.
    while (LocalPathTaken(candidate) && counter != kMaxConflictFreeTries) {
        candidate = NumberedCandidate(path, counter);
        ++counter;
    }
    if (counter == kMaxConflictFreeTries) {
        KLOG_ERROR("Failed to find a non conflicting path for {} after {} tries.", path,
                   kMaxConflictFreeTries);
        return {};
    }
    return candidate;
}

std::optional<std::string> MoveToFreeLocalName(const std::string& from, const std::string& to) {
    std::string candidate = to;
    for (uint16_t counter = 1; counter != kMaxConflictFreeTries; ++counter) {
        // With RENAME_NOREPLACE the check and the rename happen in one step, and the call fails
        // with EEXIST when the target exists.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        // Any other error, such as a missing source, ends the search and leaves renameat2's errno
        // for the caller.
        if (errno != EEXIST) {
            return std::nullopt;
        }
        candidate = NumberedCandidate(to, counter);
    }
    KLOG_ERROR("Failed to find a non conflicting path for {} after {} tries.", to, kMaxConflictFreeTries);
    // Set after logging, so the caller sees EEXIST whenever every number was taken.
    errno = EEXIST;
    return std::nullopt;
}

std::string GetNonConflictingPathForRemoteDisk(FileTransferChannel& channel, const std::string& path) {
    std::string candidate = path;
    uint16_t counter = 1;
    bool taken = false;
    SftpError result = channel.exists(candidate, taken);
    // The loop stops on a failed existence query as well as on a free name; the two checks below
    // tell these cases apart.
    while (counter != kMaxConflictFreeTries && result == SftpError::Successful && taken) {
        candidate = NumberedCandidate(path, counter);
        ++counter;
        taken = false;
        result = channel.exists(candidate, taken);
    }
    if (counter == kMaxConflictFreeTries) {
        KLOG_ERROR("Failed to find a non conflicting path for {} after {} tries.", path,
                   kMaxConflictFreeTries);
        return {};
    }
    if (result != SftpError::Successful) {
        KLOG_ERROR("Existence check failed for path {}. Error: {}.", candidate, SftpErrorName(result));
        KLOG_ERROR("Failed to find a non conflicting path for {}.", path);
        return {};
    }
    return candidate;
}

std::optional<std::string> MoveToFreeRemoteName(FileTransferChannel& channel, const std::string& from,
                                                const std::string& to) {
    std::string candidate = to;
    for (uint16_t counter = 1; counter != kMaxConflictFreeTries; ++counter) {
        const SftpError renamed = channel.rename(from, candidate);
        if (renamed == SftpError::Successful) {
            return candidate;
        }
        bool taken = false;
        // A refused rename is retried under the next number only when the target is confirmed to
        // exist; otherwise the rename's own error code is logged.
        if (channel.exists(candidate, taken) != SftpError::Successful || !taken) {
            KLOG_ERROR("Failed to rename file {} to {}. Error code: {}", from, candidate,
                       static_cast<int32_t>(renamed));
            return std::nullopt;
        }
        candidate = NumberedCandidate(to, counter);
    }
    KLOG_ERROR("Failed to find a non conflicting path for {} after {} tries.", to, kMaxConflictFreeTries);
    return std::nullopt;
}
