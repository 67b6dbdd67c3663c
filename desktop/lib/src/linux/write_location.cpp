/*
 * Finds the home folder, first from an absolute HOME and then from the password entry. It makes
 * sure ".kestro" exists there as a directory before returning its path.
 */
#include "linux/write_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace QOZ {

namespace {

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    // With this fixed buffer, a larger password entry makes getpwuid_r fail, and the function
    // returns an empty path.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

bool GetWriteLocation(std::string& out) {
    const std::string home = HomeFolder();
    if (home.empty()) {
        return false;
    }
    std::string folder = home;
    if (folder.back() != '/') {
        folder += '/';
    }
    folder += ".kestro";
    // EEXIST is accepted, so an existing folder keeps its own mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    // stat confirms that the path is a directory, since EEXIST also covers a plain file with that
    // name.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    out = folder;
    return true;
}

}  // namespace QOZ
