/*
 * Turns the paths named in a file request into copy jobs for the file-transfer manager.
 * SafeFileName keeps only the last path component and rejects names that cannot stand as one file.
 * DownloadDirectory resolves the Downloads folder under a home path. ToTransfers combines the two.
 * An upload keeps its source path and gets the bare name as its destination. A download gets a
 * name inside downloadDir that neither exists on disk (asked through `exists`) nor was already
 * picked earlier in the same call.
 */
#include "client/file_requests.h"

#include <climits>
#include <cstdlib>
#include <set>

#include "logger/logger.h"

namespace QOZ {

std::optional<std::string> SafeFileName(std::string_view path) {
    // Either separator counts, so "a/b\\c.txt" gives "c.txt". A path that ends in a separator
    // leaves an empty name, which is rejected below.
    const auto cut = path.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    // Bytes are read as unsigned, so bytes from 0x80 up (for example UTF-8 sequences) pass. Only
    // C0 control bytes and DEL reject the name.
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            return std::nullopt;
        }
    }
    return std::string(name);
}

std::optional<std::string> DownloadDirectory(const char* home) {
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    const std::string folder = std::string(home) + "/Downloads";
    char resolved[PATH_MAX];
    // realpath resolves symlinks and ".." and fails when the folder does not exist, so a missing
    // Downloads folder yields no directory.
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

namespace {

// Inserts " (n)" before the last dot: ("report.tar.gz", 2) gives "report.tar (2).gz", and
// ("notes", 1) gives "notes (1)".
std::string WithSuffix(const std::string& name, int n) {
    const auto dot = name.find_last_of('.');
    // A leading dot (".bashrc") is part of the name, not an extension.
    if (dot == std::string::npos || dot == 0) {
        return name + " (" + std::to_string(n) + ")";
    }
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

}  // namespace

std::vector<FileCopy> ToTransfers(const std::vector<std::string>& paths, TransferDirection direction,
                                  const std::string& downloadDir,
                                  const std::function<bool(const std::string&)>& exists) {
    std::vector<FileCopy> copies;
    // Only downloads need a directory. Without one, the whole request yields an empty list, not a
    // partial one.
    if (direction == TransferDirection::Download && downloadDir.empty()) {
        KLOG_ERROR("Failed to get download directory");
        return copies;
    }
    if (paths.size() > kMaxRequestedFiles) {
        KLOG_WARN("{} files requested, only the first {} are taken", paths.size(), kMaxRequestedFiles);
    }
    std::set<std::string> taken;
    // Entries past kMaxRequestedFiles are never looked at, not even to be rejected.
    for (std::size_t i = 0; i < paths.size() && i < kMaxRequestedFiles; ++i) {
        const auto name = SafeFileName(paths[i]);
        if (!name) {
            KLOG_WARN("File request {} names no usable file, skipped", i);
            continue;
        }
        if (direction == TransferDirection::Upload) {
            copies.push_back({paths[i], *name, direction});
            continue;
        }
        std::string candidate = *name;
        int n = 0;
        // Suffixes are always built from the original name, so they never stack. With "a.txt" on
        // disk and "a (1).txt" taken earlier in this call, the loop stops at "a (2).txt".
        while ((taken.contains(candidate) || exists(downloadDir + "/" + candidate)) && n < kMaxNameSuffix) {
            candidate = WithSuffix(*name, ++n);
        }
        // The loop ends either on a free name or at suffix 999, so the last candidate is checked
        // again to tell the two apart.
        if (taken.contains(candidate) || exists(downloadDir + "/" + candidate)) {
            KLOG_WARN("File request {}: no free name left, skipped", i);
            continue;
        }
        // Recording the name makes two requests for "x.txt" in one call get "x.txt" and "x
        // (1).txt", even though neither file exists yet.
        taken.insert(candidate);
        copies.push_back({paths[i], downloadDir + "/" + candidate, direction});
    }
    return copies;
}

}  // namespace QOZ
