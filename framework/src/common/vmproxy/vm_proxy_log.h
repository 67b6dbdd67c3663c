// How texts from and to the VM proxy may appear in log lines: bodies carry
// streaming tokens, TLS keys, SPICE secrets and drive passwords. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Kestro {

// Longest part of a body that a log line shows.
inline constexpr std::size_t kMaxLoggedBodyBytes = 512;

// The text with the string value of every secret-carrying member
// ("streamingtoken", "tlskey", "spice_secret", "spice_url", "token",
// "appPassword", "password") redacted, also in cut or malformed JSON, then
// bearer credentials and JWT-shaped tokens redacted, then cut to
// kMaxLoggedBodyBytes with a note of the full length.
std::string VmProxyTextForLog(std::string_view text);

}  // namespace Kestro
