#pragma once

#include <string>
#include <string_view>

namespace Kestro {

// The only form in which a secret (token, key, password, bearer header) may
// reach a log line: at most its first four characters, an ellipsis and its
// length, e.g. "abcd…(64 bytes)". Secrets shorter than 16 bytes show no
// characters at all, so that no log line gives away a quarter or more of one.
// Any thread.
std::string Redact(std::string_view secret);

}  // namespace Kestro
