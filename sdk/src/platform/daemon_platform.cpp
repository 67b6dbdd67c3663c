/*
 * Resolves the daemon's folders under the user's home, the environment and the executable's
 * location, creating them when needed. It also answers a few process facts. The log, config and
 * write locations share HomeFolder. The temp folder has its own fallbacks, down to the system temp
 * folder.
 */
#include "platform/daemon_platform.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "logger/logger.h"
#include "utils/src/filesystem/file_system.h"

namespace KestroUSB::Platform {

namespace {

// The message is not a compile-time constant, so it goes through fmt::runtime.
bool HomeFolder(std::string& out, const char* failure) {
    std::string home;
    if (!KestroUtils::GetHomeDirectory(home) || home.empty()) {
        KLOG_ERROR(fmt::runtime(failure));
        return false;
    }
    out = home + "/.kestro";
    return true;
}

}  // namespace

bool GetLogLocation(std::string& out) {
    // KESTRO_LOG_PATH is used as given, relative or not.
    if (const char* path = std::getenv("KESTRO_LOG_PATH"); path != nullptr) {
        out = path;
    } else if (!HomeFolder(out, "Failed to get homedir")) {
        return false;
    }
    KestroUtils::CreateDirectories(out);
    return true;
}

bool GetConfigLocation(std::string& out) {
    return GetLogLocation(out);
}

bool GetWriteLocation(std::string& out) {
    if (!HomeFolder(out, "failed to get homedir")) {
        return false;
    }
    KestroUtils::CreateDirectories(out);
    return true;
}

bool GetResourcePath(std::string& out) {
    if (!KestroUtils::GetExecutableDirectory(out)) {
        KLOG_ERROR("Failed to get exe path");
        return false;
    }
    return true;
}

bool GetTempPath(std::string& out) {
    std::string home;
    // XDG_CACHE_HOME counts only when it is an absolute path.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        out = std::string(cache) + "/kestro";
    } else if (KestroUtils::GetHomeDirectory(home) && !home.empty()) {
        out = home + "/.cache/kestro";
    } else {
        // The error is ignored, so out may be empty. This branch returns before CreateDirectories.
        std::error_code error;
        out = std::filesystem::temp_directory_path(error).string();
        return true;
    }
    KestroUtils::CreateDirectories(out);
    return true;
}

int GetProcessId() {
    return static_cast<int>(getpid());
}

bool IsDatabaseDownloadAllowed() {
    return true;
}

}  // namespace KestroUSB::Platform
