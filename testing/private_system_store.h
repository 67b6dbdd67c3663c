#pragma once

// Runs test code against a system CA store the test controls: a forked child
// in a private mount namespace sees a given folder as /etc/ssl/certs, where
// libcurl and OpenSSL look by default. Header-only, for tests of any module.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace KestroTest {

// Result of RunWithSystemCaFolder when this process may not make a namespace.
inline constexpr int kNoPrivateStore = 77;

// Hashes the certificates of `folder` (`openssl rehash`), then runs `body` in a
// forked child whose /etc/ssl/certs is `folder`; returns body's result (0 to
// 255), kNoPrivateStore, or -1 when the child could not run.
inline int RunWithSystemCaFolder(const std::filesystem::path& folder, const std::function<int()>& body) {
    const pid_t hasher = fork();
    if (hasher < 0) return -1;
    if (hasher == 0) {
        execl("/usr/bin/openssl", "openssl", "rehash", folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(hasher, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;

    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(kNoPrivateStore);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoPrivateStore);
        if (mount(folder.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) _exit(kNoPrivateStore);
        _exit(body());
    }
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace KestroTest
