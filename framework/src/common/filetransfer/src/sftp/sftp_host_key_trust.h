// Trust in the VM's SSH host key, checked before any password is sent.
// Either a pinned SHA-256 fingerprint, or "accept new": a known-hosts file of
// our own records the key of each VM on first use and refuses any later
// change. Any thread; the known-hosts file is read and appended under a
// process-wide lock.
#pragma once

#include <string>

struct SftpHostKeyTrust {
    // "SHA256:<base64>" (the prefix may be left out); when set, only this key is accepted.
    std::string pinnedSha256;
    // Our own known-hosts file (created 0600); used when no pin is given.
    std::string knownHostsPath;
    // Which VM and server the key belongs to, e.g. "<vm uuid> <host>:<port>";
    // one line of the file per id.
    std::string hostId;
};

// Name of the setting that pins the VM's host key.
inline constexpr const char* kSftpHostKeyPinVariable = "KESTRO_SFTP_HOSTKEY_SHA256";

// The pin from KESTRO_SFTP_HOSTKEY_SHA256 (empty when unset), the rest as given.
SftpHostKeyTrust SftpHostKeyTrustFromEnvironment(std::string knownHostsPath, std::string hostId);

// Whether the server's key, given by its fingerprint "SHA256:<base64>", is
// trusted. On refusal `error` says why, naming both fingerprints when a
// recorded or pinned key differs. With neither a pin nor a known-hosts file
// nothing is trusted.
bool CheckSftpHostKey(const SftpHostKeyTrust& trust, const std::string& fingerprint, std::string& error);
