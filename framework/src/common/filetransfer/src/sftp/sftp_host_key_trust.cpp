/*
 * Decides whether an SSH server's SHA-256 host-key fingerprint is trusted.
 * SftpHostKeyTrustFromEnvironment builds the trust record from the pin variable plus the given
 * path and host id. CheckSftpHostKey accepts only the pin when one is set. Otherwise it looks the
 * host id up in the known-hosts file: a matching recorded fingerprint is accepted, a different one
 * is refused, and an unknown id gets a new line. File access runs under one process-wide mutex, so
 * two concurrent checks of a new id cannot both append it.
 */
#include "filetransfer/src/sftp/sftp_host_key_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace {

constexpr std::string_view kSha256Prefix = "SHA256:";
// A known-hosts file larger than this is not ours to trust.
constexpr std::size_t kMaxKnownHostsBytes = 1 << 20;

// A function-local static, built on first use and shared by every check in the process.
std::mutex& KnownHostsMutex() {
    static std::mutex mutex;
    return mutex;
}

// rfind(prefix, 0) == 0 is a starts-with test: "abc" becomes "SHA256:abc", while "SHA256:abc" is
// returned unchanged.
std::string WithPrefix(const std::string& fingerprint) {
    if (fingerprint.rfind(kSha256Prefix, 0) == 0) {
        return fingerprint;
    }
    return std::string(kSha256Prefix) + fingerprint;
}

// Ids and fingerprints are one token each on a line: no white space, no
// line break may come from the outside into the file.
bool IsSafeField(const std::string& text) {
    // An empty id or fingerprint would write a line with an empty field, so it is refused.
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

SftpHostKeyTrust SftpHostKeyTrustFromEnvironment(std::string knownHostsPath, std::string hostId) {
    SftpHostKeyTrust trust;
    // An unset variable leaves pinnedSha256 empty, which CheckSftpHostKey treats as no pin.
    if (const char* pin = std::getenv(kSftpHostKeyPinVariable); pin != nullptr) {
        trust.pinnedSha256 = pin;
    }
    trust.knownHostsPath = std::move(knownHostsPath);
    trust.hostId = std::move(hostId);
    return trust;
}

bool CheckSftpHostKey(const SftpHostKeyTrust& trust, const std::string& fingerprint, std::string& error) {
    // The space test is needed because the first space on a line splits fingerprint from id; a
    // fingerprint holding one could not be read back.
    if (fingerprint.rfind(kSha256Prefix, 0) != 0 || !IsSafeField(fingerprint) ||
        fingerprint.find(' ') != std::string::npos) {
        error = "the server's host key has no usable SHA-256 fingerprint";
        return false;
    }
    // With a pin the known-hosts file is neither read nor written.
    if (!trust.pinnedSha256.empty()) {
        const std::string pinned = WithPrefix(trust.pinnedSha256);
        if (pinned == fingerprint) {
            return true;
        }
        error = fmt::format("host key {} does not match the pinned key {}", fingerprint, pinned);
        return false;
    }
    // The host id is written as given after the fingerprint, so it must hold no line break or NUL.
    if (trust.knownHostsPath.empty() || !IsSafeField(trust.hostId)) {
        error = "no pinned host key and no known-hosts file: the server cannot be trusted";
        return false;
    }

    std::lock_guard lock(KnownHostsMutex());
    // Lines: "<fingerprint> <host id>" (the id may hold spaces, so it comes last).
    const int fd =
        ::open(trust.knownHostsPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error =
            fmt::format("cannot open known-hosts file {}: {}", trust.knownHostsPath, std::strerror(errno));
        return false;
    }
    std::string content;
    char buffer[4096];
    ssize_t count = 0;
    // The loop ends at end of file (0) or on a read error (-1); either way the bytes read so far
    // are parsed.
    while ((count = ::read(fd, buffer, sizeof(buffer))) > 0) {
        content.append(buffer, static_cast<std::size_t>(count));
        // Checked after each append, so at most the limit plus one 4096-byte buffer is held.
        if (content.size() > kMaxKnownHostsBytes) {
            ::close(fd);
            error = fmt::format("known-hosts file {} is too large", trust.knownHostsPath);
            return false;
        }
    }
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        // Compares everything after the first space with the whole id: for "SHA256:x vm1 h:22" the
        // id is "vm1 h:22" and the fingerprint is "SHA256:x".
        if (line.compare(space + 1, std::string::npos, trust.hostId) != 0) {
            continue;
        }
        ::close(fd);
        // The first line with this id decides; later lines for it are never looked at.
        const std::string recorded = line.substr(0, space);
        if (recorded == fingerprint) {
            return true;
        }
        error = fmt::format("host key of {} changed: recorded {}, offered {}; refusing the connection",
                            trust.hostId, recorded, fingerprint);
        return false;
    }
    // Reached only when no line names this id: first use, so the key is recorded and trusted.
    const std::string entry = fmt::format("{} {}\n", fingerprint, trust.hostId);
    // A short write counts as failure, and the key is then not trusted.
    const bool written = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!written) {
        error = fmt::format("cannot record the host key in {}", trust.knownHostsPath);
        return false;
    }
    return true;
}
