/*
 * Reads the session's trust settings through an injected environment reader. Everything is
 * collected in a local SessionTrust, and the caller's `trust` is assigned only after every set
 * variable has passed its check, so a failure leaves it unchanged. CA variables are checked by
 * stat and an open attempt, and their path is stored. A fingerprint is normalised to colon-free
 * lower-case hex.
 */
#include "client/session_trust.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace QOZ {
namespace {

// An unset or empty value clears `out` and succeeds, which means the system store. Otherwise the
// path itself is stored, not the file's contents.
bool ReadCaFile(const char* variable, const char* value, std::string& out, std::string& error) {
    if (value == nullptr || *value == '\0') {
        out.clear();
        return true;
    }
    struct stat info {};
    // stat follows symlinks, so a link to a regular file is accepted.
    if (::stat(value, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = std::string(variable) + " does not name a regular file";
        return false;
    }
    // The file is opened only to prove it is readable. Its contents are not parsed here.
    std::ifstream file(value);
    if (!file.good()) {
        error = std::string(variable) + " names a file that cannot be read";
        return false;
    }
    out = value;
    return true;
}

}  // namespace

bool ReadSessionTrust(const EnvironmentReader& getenv, SessionTrust& trust, std::string& error) {
    SessionTrust read;
    // The checks short-circuit: when the streamer file fails, the VM proxy variable is not read,
    // and `error` names only the first failure.
    if (!ReadCaFile(kStreamerCaFileVariable, getenv(kStreamerCaFileVariable), read.streamer.caFile, error) ||
        !ReadCaFile(kVmProxyCaFileVariable, getenv(kVmProxyCaFileVariable), read.vmProxyCaFile, error)) {
        return false;
    }
    if (const char* pin = getenv(kStreamerCertSha256Variable); pin != nullptr && *pin != '\0') {
        std::string digits;
        // Colons are skipped wherever they stand, and the digits are lower-cased, so "AB:cd"
        // becomes "abcd".
        for (const char* c = pin; *c != '\0'; ++c) {
            if (*c == ':') {
                continue;
            }
            if (!std::isxdigit(static_cast<unsigned char>(*c))) {
                error = std::string(kStreamerCertSha256Variable) + " holds a character that is not a hex digit";
                return false;
            }
            digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
        }
        // The count is taken after the colons are removed, so 32 colon-separated pairs pass.
        if (digits.size() != 64) {
            error = std::string(kStreamerCertSha256Variable) + " must hold 64 hex digits";
            return false;
        }
        read.streamer.pinnedSha256 = digits;
    }
    trust = std::move(read);
    return true;
}

EnvironmentReader ProcessEnvironment() {
    // std::getenv is called on each lookup, so the value is read at the moment it is asked for.
    return [](const char* name) -> const char* { return std::getenv(name); };
}

}  // namespace QOZ
