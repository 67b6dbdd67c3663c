/*
 * Chooses this run's settings file. SetupSettingsPath checks the launcher environment with
 * IsSafeEnvironmentName before it becomes part of a path. When "config" is a regular file and
 * "config-<env>" is not, CopyNewFile seeds the environment file from it. A failed copy falls back
 * to the base path, and problems go to the given stream.
 */
#include "renderer/settings_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace KestroRenderer {

namespace {

constexpr std::size_t kMaxEnvironmentName = 64;

bool IsRegular(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Copies `from` into the new file `to` (0600, never replacing an existing
// one). False, with the name that could not be opened, on failure; a partly
// written copy is removed so that the next run seeds it again.
bool CopyNewFile(const std::string& from, const std::string& to, std::string& failedPath) {
    // O_EXCL makes the open fail, rather than overwrite, if the target appeared after the
    // IsRegular check.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        failedPath = to;
        return false;
    }
    // The input is opened second, so on failure the empty output just created is removed.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ::close(out);
        ::unlink(to.c_str());
        failedPath = from;
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        // A read of 0 is end of file, EINTR is retried, and any other error ends the copy as a
        // failure.
        const ssize_t got = ::read(in, buffer, sizeof(buffer));
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        ssize_t done = 0;
        // A write can take fewer bytes than asked. With got 65536 and a first write of 40000, the
        // next write starts at buffer+40000 with 25536 bytes. A write of 0 counts as failure so
        // the loop cannot spin.
        while (done < got) {
            const ssize_t wrote = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                ok = false;
                break;
            }
            done += wrote;
        }
        if (!ok) {
            break;
        }
    }
    ::close(in);
    // A failing close of the output also fails the copy, and the file is then removed.
    if (::close(out) != 0) {
        ok = false;
    }
    if (!ok) {
        ::unlink(to.c_str());
        failedPath = to;
    }
    return ok;
}

}  // namespace

bool IsSafeEnvironmentName(const std::string& name) {
    // "." and ".." consist of allowed characters, so they are rejected by name. For example,
    // "prod-eu" passes, "a/b" stops at '/', and a 65-character name fails on length.
    if (name.empty() || name.size() > kMaxEnvironmentName || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '.' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::string SetupSettingsPath(const std::string& writeLocation, const std::string& launcherEnv, std::ostream& err) {
    if (writeLocation.empty()) {
        err << "settings: can't get write location" << std::endl;
        return {};
    }
    const std::string base = writeLocation + "/config";
    // "unknown" gives the base path with no suffix and no message.
    if (launcherEnv == "unknown") {
        return base;
    }
    if (!IsSafeEnvironmentName(launcherEnv)) {
        err << "settings: launcher environment is not a usable file name, using config" << std::endl;
        return base;
    }
    const std::string envPath = base + "-" + launcherEnv;
    // When the base file is missing, the environment path is returned without a copy.
    if (IsRegular(base) && !IsRegular(envPath)) {
        std::string failed;
        if (!CopyNewFile(base, envPath, failed)) {
            err << "Failed to open " << failed << std::endl;
            // The base file stays usable even when the copy could not be made.
            return base;
        }
    }
    return envPath;
}

}  // namespace KestroRenderer
