// Stateless helpers of the engine. Every function may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Two upper-case hexadecimal digits per byte, no separator ({0x0A, 0xFF} gives
// "0AFF"). Empty for a count of 0 or a null pointer.
std::string ToHexString(const std::uint8_t* bytes, std::size_t count);

// A development session identifier: "dev-" and 16 bytes from the system's
// random generator as lower-case hexadecimal in the 8-4-4-4-12 layout of a
// UUID (no version or variant bits). The identifier is sent when the client
// authenticates, so it must not be guessable. Empty, after an error line, in
// the unlikely case that the system has no random bytes to give.
std::string GenerateDevId();

// The value of option `name` in an argument vector: the first argument that is
// exactly "--name" gives the next argument (empty when it is the last), the
// first that begins with "--name=" gives the rest of itself. "--hostname" is
// not "--host". Empty when the option is absent.
std::string GetCommandLineValue(int argc, const char* const* argv, const std::string& name);

// The provider's compute hosts are named <host>.<region>.<domain>.<suffix>,
// where <domain> is two labels set per deployment.
inline constexpr const char* kDefaultComputeHostDomain = "compute.kestro";

// Start-up thread, before other threads parse host names. `domain` is two
// labels of lower-case letters, digits and hyphens joined by a dot; anything
// else is refused (false, the domain in force stays).
bool SetComputeHostDomain(const std::string& domain);

// The region label and the suffix of a compute host name; two empty strings
// when the whole name does not have that form (only letters, digits, hyphens
// and dots are accepted).
std::pair<std::string, std::string> ParseComputeHostName(const std::string& host);

// Each compute site has its speed-test host, named
// <label>.<region>.<domain>.<suffix> with this label and the domain in force.
inline constexpr const char* kSpeedTestHostLabel = "speedtest";

// Any thread. The speed-test host of the site a compute host name belongs
// to; empty when the name is not a compute host name.
std::string SpeedTestHostName(const std::string& computeHost);

// Scales (x, y) to length 1 and returns the former length; (0, 0) returns 0
// and stays as it is.
float NormalizeVector(float& x, float& y);

// Reads a date (callers use the format "%FT%T") as UTC, in whole seconds.
// Empty for a missing field or an impossible date or time.
std::optional<std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>> ParseSessionDate(
    std::string_view text, std::string_view format);
