/*
 * Builds local folders and files from peer-given names and modes. A name must pass SafeEntryName
 * before any system call. Folders are made or reused beneath an open folder descriptor and then
 * opened without following links, and files are created exclusively. Peer modes are cut to rwx
 * bits minus the umask.
 */
#include "filetransfer/safe_local_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

mode_t CurrentUmask() {
    // umask can only be read by setting it; do it once, under a lock, at the
    // first call.
    static const mode_t mask = [] {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        // Setting 022 returns the old mask, which the next line puts back.
        const mode_t value = ::umask(022);
        ::umask(value);
        return value;
    }();
    return mask;
}

}  // namespace

std::optional<std::string> SafeEntryName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxEntryNameBytes) {
        return std::nullopt;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 names are kept; "..." is accepted, "a/b" is not.
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) {
            return std::nullopt;
        }
    }
    return std::string(name);
}

mode_t SafeFileMode(uint32_t peerMode) {
    // Example: umask 027 and peer mode 04755 give 0755 & ~027 = 0750.
    return static_cast<mode_t>(peerMode & 0777) & ~CurrentUmask();
}

mode_t SafeFolderMode(uint32_t peerMode) {
    return SafeFileMode(peerMode) | S_IRWXU;
}

int OpenOrCreateFolderBeneath(int parentFd, std::string_view name, mode_t mode, bool& created) {
    created = false;
    const auto safe = SafeEntryName(name);
    if (!safe) {
        errno = EINVAL;
        return -1;
    }
    if (::mkdirat(parentFd, safe->c_str(), mode & 0777) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        return -1;
    }
    // O_NOFOLLOW with O_DIRECTORY: a link or a file in the name's place fails
    // here instead of being entered.
    const int fd = ::openat(parentFd, safe->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        errno = ENOTDIR;
    }
    return fd;
}

int OpenFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int CreateFileBeneath(int parentFd, std::string_view name, mode_t mode) {
    const auto safe = SafeEntryName(name);
    if (!safe) {
        errno = EINVAL;
        return -1;
    }
    // O_CREAT with O_EXCL fails with EEXIST on any existing entry, a dangling link included.
    return ::openat(parentFd, safe->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode & 0777);
}
