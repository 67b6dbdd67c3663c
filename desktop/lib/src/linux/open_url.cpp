#include "linux/open_url.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace QOZ {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) {
            return false;
        }
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsOpenableUrl(const std::string& url) {
    if (url.size() > kMaxUrlLength) {
        return false;
    }
    const bool https = StartsWithNoCase(url, "https://");
    const bool http = StartsWithNoCase(url, "http://");
    if (!https && !http) {
        return false;
    }
    if (url.size() == (https ? 8u : 7u)) {
        return false;  // no host
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

bool OpenUrl(const std::string& url, const std::string& opener) {
    if (!IsOpenableUrl(url)) {
        return false;
    }
    std::string program = opener;
    std::string argument = url;
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    // The viewer blocks the quit signals in all its threads and ignores
    // SIGPIPE; a browser started from here must not inherit either, or it
    // would not end on the desktop's own SIGTERM or Ctrl-C.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return false;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return false;
    }
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The child is then reaped by nobody until exit: a zombie, not a leak
        // of anything the program uses.
    }
    return true;
}

}  // namespace QOZ
