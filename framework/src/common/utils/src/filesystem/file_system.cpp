// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s
// <regex> automaton (GCC bug 105562) for every instantiation at -O1 and above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "utils/src/filesystem/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>

#include <fmt/core.h>

#include "logger/logger.h"

namespace KestroUtils {

namespace {

// Printed in brackets at the start of each diagnostic line.
constexpr const char* kTag = "KESTRO_FILE_SYSTEM";
// Capacity of the stack buffers given to uv_exepath, uv_os_homedir and uv_cwd; those calls fail
// when the path does not fit.
constexpr size_t kPathBufferSize = 2048;

// Synchronous file-system calls only need a loop to name; the default loop is
// created once so that threads do not race on its lazy creation.
uv_loop_t* SyncLoop() {
    static uv_loop_t* loop = uv_default_loop();
    return loop;
}

// One synchronous libuv request, cleaned up on scope exit.
struct SyncRequest {
    uv_fs_t req{};
    // Runs on every return path, including after an error result or an exception.
    ~SyncRequest() { uv_fs_req_cleanup(&req); }
};

std::string UvErrorText(int code) {
    char buffer[1024] = {};
    // Writes the message into the local buffer, cut to its size.
    uv_strerror_r(code, buffer, sizeof(buffer));
    return buffer;
}

// readdir may not know an entry's type (some file systems): ask lstat.
uv_dirent_type_t ResolveType(const uv_dirent_t& entry, const std::string& path) {
    if (entry.type != UV_DIRENT_UNKNOWN) {
        return entry.type;
    }
    SyncRequest stat;
    // lstat, not stat, so a link reports itself rather than its target; a failure yields
    // UV_DIRENT_UNKNOWN, which ListDirectory skips.
    if (uv_fs_lstat(SyncLoop(), &stat.req, path.c_str(), nullptr) != 0) {
        return UV_DIRENT_UNKNOWN;
    }
    switch (stat.req.statbuf.st_mode & S_IFMT) {
        case S_IFREG:
            return UV_DIRENT_FILE;
        case S_IFDIR:
            return UV_DIRENT_DIR;
        case S_IFLNK:
            return UV_DIRENT_LINK;
        default:
            return UV_DIRENT_UNKNOWN;
    }
}

}  // namespace

bool CreateDirectories(const std::string& path) {
    // Creates each "/"-ended prefix in turn: for "/a/b" it makes "/a" then "/a/b", for "a/" it
    // makes "a" then "a/" (already there). Searching from position + 1 skips a leading "/", so the
    // root itself is never made.
    size_t position = 0;
    while (true) {
        std::string prefix;
        size_t slash = path.find('/', position + 1);
        if (slash != std::string::npos) {
            prefix = path.substr(0, slash);
        } else if (position < path.size()) {
            prefix = path;
        } else {
            break;
        }
        SyncRequest mkdir;
        int result = uv_fs_mkdir(SyncLoop(), &mkdir.req, prefix.c_str(), 0700, nullptr);
        // UV_EEXIST is accepted at every level, since parents normally exist already.
        if (result < 0 && result != UV_EEXIST) {
            fmt::print("[{}] logger: error mkdir: {} ({})\n", kTag, path, result);
            return false;
        }
        // The next search starts after the slash that ended this prefix.
        position = prefix.size();
    }
    // An empty path made no mkdir call at all.
    if (path.empty()) {
        return true;
    }
    // "Already exists" may have been a file: the caller wants a folder.
    struct stat info {};
    // ::stat follows links, so a link to a folder passes.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fmt::print("[{}] logger: error mkdir: {} ({})\n", kTag, path, UV_ENOTDIR);
        return false;
    }
    return true;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        fmt::print("[{}] Failed to stat '{}': {}\n", kTag, path, std::strerror(errno));
        return false;
    }
    // Masks the type bits of st_mode and compares them with one type value.
    return (info.st_mode & 0xF000) == 0x8000;
}

bool RenameFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool StatPath(const std::string& path, uv_stat_t& out) {
    SyncRequest stat;
    // Follows links, unlike the lstat in ResolveType.
    int result = uv_fs_stat(SyncLoop(), &stat.req, path.c_str(), nullptr);
    if (result != 0) {
        fmt::print("[{}] Can't stat file '{}': {}\n", kTag, path, UvErrorText(result));
        return false;
    }
    out = stat.req.statbuf;
    return true;
}

bool IsDirectory(const std::string& path) {
    // The same mask-and-compare as IsRegularFile, but through StatPath, which prints on failure.
    return IsFileOfType(path, 0x4000);
}

bool IsFileOfType(const std::string& path, uint64_t typeBits) {
    uv_stat_t info{};
    return StatPath(path, info) && (info.st_mode & 0xF000) == typeBits;
}

int64_t GetFileModificationTime(const std::string& path) {
    uv_stat_t info{};
    if (!StatPath(path, info)) {
        return -1;
    }
    // Whole seconds only; the nanosecond part is dropped.
    return info.st_mtim.tv_sec;
}

bool GetExecutableDirectory(std::string& out) {
    static std::mutex mutex;
    static std::string cache;
    std::lock_guard<std::mutex> lock(mutex);
    // The first successful call fills the cache under the mutex; a failure leaves it empty, so the
    // next call tries again.
    if (cache.empty()) {
        char buffer[kPathBufferSize] = {};
        size_t size = sizeof(buffer);
        // size goes in as the buffer's capacity and comes back as the path's length.
        if (uv_exepath(buffer, &size) != 0) {
            return false;
        }
        // parent_path drops the executable's own name.
        cache = std::filesystem::path(std::string(buffer, size)).parent_path().string();
    }
    out = cache;
    return true;
}

bool GetHomeDirectory(std::string& out) {
    char buffer[kPathBufferSize] = {};
    size_t size = sizeof(buffer);
    if (uv_os_homedir(buffer, &size) != 0) {
        return false;
    }
    // Uses the returned length rather than searching for a terminator.
    out.assign(buffer, size);
    return true;
}

bool GetDownloadDirectory(std::string& out) {
    std::string home;
    if (!GetHomeDirectory(home)) {
        return false;
    }
    // Built from the home folder; whether it exists is not checked.
    out = home + "/Downloads";
    return true;
}

bool GetCurrentDirectory(std::string& out) {
    char buffer[kPathBufferSize] = {};
    size_t size = sizeof(buffer);
    if (uv_cwd(buffer, &size) != 0) {
        return false;
    }
    out.assign(buffer, size);
    return true;
}

std::string GetFileName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // With no "/" the whole text is the name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadWholeFile(FILE* file) {
    // Seeks to the end to learn the size, then rewinds, so the read always starts at byte 0
    // whatever the stream's position was.
    if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) {
        return {};
    }
    long size = std::ftell(file);
    std::rewind(file);
    // ftell gives -1 on error; both that and an empty file give an empty string.
    if (size <= 0) {
        return {};
    }
    std::string content(static_cast<size_t>(size), '\0');
    // A short read shrinks the string to the bytes actually read.
    content.resize(std::fread(content.data(), 1, content.size(), file));
    return content;
}

std::vector<DirectoryEntry> ListDirectory(const std::string& path, const std::string& pattern,
                                          bool* complete) {
    std::vector<DirectoryEntry> entries;
    if (complete != nullptr) {
        *complete = false;
    }
    SyncRequest open;
    // With a null callback the call runs synchronously; the result is the return value and the
    // directory handle is left in req.ptr.
    int result = uv_fs_opendir(SyncLoop(), &open.req, path.c_str(), nullptr);
    if (result != 0) {
        fmt::print("[{}] Can't open directory '{}': {}\n", kTag, path, UvErrorText(result));
        return entries;
    }
    uv_dir_t* dir = static_cast<uv_dir_t*>(open.req.ptr);
    // Compiled after the open so that a bad pattern still closes the folder.
    std::unique_ptr<std::regex> expression;
    try {
        if (!pattern.empty()) {
            expression = std::make_unique<std::regex>(pattern, std::regex::ECMAScript);
        }
    } catch (...) {
        SyncRequest close;
        uv_fs_closedir(SyncLoop(), &close.req, dir, nullptr);
        throw;
    }

    uv_dirent_t entry{};
    // One dirent slot, so each readdir returns at most one entry.
    dir->dirents = &entry;
    dir->nentries = 1;
    bool readToEnd = false;
    while (true) {
        SyncRequest read;
        // count is the number of entries read: 1, then 0 at the end, negative on error.
        int count = uv_fs_readdir(SyncLoop(), &read.req, dir, nullptr);
        if (count < 0) {
            break;  // read error: keep what was read
        }
        if (count == 0) {
            readToEnd = true;
            break;
        }
        // Name and path are copied into strings within this iteration, before `read` is cleaned up
        // at its end.
        std::string name = entry.name;
        std::string entryPath = path + "/" + name;
        DirectoryEntryType type;
        switch (ResolveType(entry, entryPath)) {
            case UV_DIRENT_FILE:
                type = DirectoryEntryType::File;
                break;
            case UV_DIRENT_LINK:
                type = DirectoryEntryType::Link;
                break;
            case UV_DIRENT_DIR:
                type = DirectoryEntryType::Directory;
                break;
            default:
                // continue here advances the while loop, not the switch.
                continue;  // FIFOs, sockets, devices
        }
        // regex_match needs the whole name to match: pattern "log" keeps "log" but not "log.txt".
        if (expression && !std::regex_match(name, *expression)) {
            continue;
        }
        entries.push_back(DirectoryEntry{std::move(name), std::move(entryPath), type});
    }
    SyncRequest close;
    // Reached on every path after a successful open except a bad pattern, which closes above; a
    // close error is only printed.
    result = uv_fs_closedir(SyncLoop(), &close.req, dir, nullptr);
    if (result != 0) {
        fmt::print("[{}] Can't close directory '{}': {}\n", kTag, path, UvErrorText(result));
    }
    if (complete != nullptr) {
        *complete = readToEnd;
    }
    return entries;
}

std::vector<std::string> ListFiles(const std::string& path, const std::string& pattern) {
    std::vector<std::string> names;
    // Links and folders are dropped here.
    for (auto& entry : ListDirectory(path, pattern)) {
        if (entry.type == DirectoryEntryType::File) {
            names.push_back(std::move(entry.name));
        }
    }
    return names;
}

namespace {

struct FilesTreeJob {
    uv_work_t work{};
    RootDirectory root;
    FilesTreeCallback callback;
    bool complete = true;  // every folder was read to its end
};

// Depth-first: each subfolder is appended to `node` and then walked in place, and links and files
// both go into `files`. node.directories.back() stays valid during the recursive call because only
// the child's own vectors grow there.
void Walk(const std::string& path, Directory& node, bool& complete) {
    bool listed = false;
    for (auto& entry : ListDirectory(path, "", &listed)) {
        if (entry.type == DirectoryEntryType::Directory) {
            node.directories.push_back(Directory{entry.name, {}, {}});
            Walk(entry.path, node.directories.back(), complete);
        } else {
            node.files.push_back(std::move(entry.name));
        }
    }
    // One unreadable folder anywhere marks the whole walk incomplete, while the rest of the tree
    // is still listed.
    if (!listed) {
        complete = false;
    }
}

}  // namespace

bool KestroGetFilesTree(uv_loop_t* loop, const std::string& rootPath, FilesTreeCallback callback) {
    // Checked synchronously on the caller's thread, so a bad root never reaches the callback.
    if (!IsDirectory(rootPath)) {
        KLOG_ERROR("The root path provided is not a directory: {}", rootPath);
        return false;
    }
    auto job = std::make_unique<FilesTreeJob>();
    job->root.path = rootPath;
    job->root.tree.name = GetFileName(rootPath);
    job->callback = std::move(callback);
    // The job carries its own uv_work_t, so the pointer libuv passes back leads to the job.
    job->work.data = job.get();
    int result = uv_queue_work(
        loop != nullptr ? loop : uv_default_loop(), &job->work,
        [](uv_work_t* work) {
            auto* job = static_cast<FilesTreeJob*>(work->data);
            // Runs on a pool thread and touches only this job's data.
            Walk(job->root.path, job->root.tree, job->complete);
        },
        [](uv_work_t* work, int status) {
            // Runs on the loop thread and takes back ownership, freeing the job when the callback
            // returns.
            std::unique_ptr<FilesTreeJob> job(static_cast<FilesTreeJob*>(work->data));
            if (status != 0) {
                KLOG_ERROR("An error (UV code: {}) occurred while retrieving the files tree from: {}", status,
                           job->root.path);
            } else if (!job->complete) {
                KLOG_ERROR("Some folders could not be read while retrieving the files tree from: {}",
                           job->root.path);
            }
            // The tree is moved into the callback; success needs both a zero status and a walk
            // that read every folder.
            job->callback(status == 0 && job->complete, std::move(job->root));
        });
    // Queueing failed: `job` still owns the memory and frees it on return.
    if (result != 0) {
        return false;
    }
    job.release();  // owned by the after-work function from now on
    return true;
}

}  // namespace KestroUtils
