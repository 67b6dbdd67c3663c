// How the session trusts the far side: read once, at start, from the
// environment the launcher gives the process. Verification is configured,
// never switched off: unset variables mean the system's trust store.
//
//   KESTRO_STREAMER_CA_FILE      PEM bundle trusted for the streamer
//   KESTRO_STREAMER_CERT_SHA256  the streamer's leaf certificate, SHA-256 of
//                                its DER form, 64 hex digits (colons allowed)
//   KESTRO_VMPROXY_CA_FILE       PEM bundle trusted for the VM proxy
//
// The one streamer setting serves the control channel, QUIC and the media
// TLS/DTLS channels. Any thread (pure function of what the reader returns).
#pragma once

#include <functional>
#include <string>

#include "network/ssl_context.h"

namespace QOZ {

inline constexpr const char* kStreamerCaFileVariable = "KESTRO_STREAMER_CA_FILE";
inline constexpr const char* kStreamerCertSha256Variable = "KESTRO_STREAMER_CERT_SHA256";
inline constexpr const char* kVmProxyCaFileVariable = "KESTRO_VMPROXY_CA_FILE";

struct SessionTrust {
    TlsPeerVerification streamer;
    std::string vmProxyCaFile;  // empty: the system store
};

// Returns null for an unset variable.
using EnvironmentReader = std::function<const char*(const char*)>;

// True and `trust` filled when every set variable is usable; false with a
// reason (no secret in it) otherwise. An empty value counts as unset. A CA
// file must be a readable regular file; a fingerprint must be 64 hex digits
// once colons are removed (stored in lower case without colons).
bool ReadSessionTrust(const EnvironmentReader& getenv, SessionTrust& trust, std::string& error);

// The process environment.
EnvironmentReader ProcessEnvironment();

}  // namespace QOZ
