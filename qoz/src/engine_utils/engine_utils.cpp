/*
 * Engine helpers: hex text for bytes, random development ids from the kernel's generator,
 * command-line option lookup, compute host name parsing and speed-test host naming, 2-D vector
 * normalisation and date parsing. The compute host domain is the only shared state.
 * SetComputeHostDomain validates a new domain with IsTwoLabelDomain before storing it under the
 * mutex. ParseComputeHostName and SpeedTestHostName each copy the domain under that lock, then
 * work on the copy without holding it.
 */
#include "engine_utils/engine_utils.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include <date/date.h>

#include "logger/logger.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Fills `bytes` from the kernel's generator (the one behind /dev/urandom).
bool SystemRandomBytes(unsigned char* bytes, std::size_t count) {
    std::size_t filled = 0;
    // getrandom can return fewer bytes than requested, so the loop asks again for the remainder.
    // An interrupted call (EINTR) is retried; any other error is logged and gives false.
    while (filled < count) {
        const ssize_t got = getrandom(bytes + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            KLOG_ERROR("No random bytes from the system: {}", std::strerror(errno));
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

bool IsLowerLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsHostNameChar(char c) {
    return IsLowerLabelChar(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// Two labels of lower-case letters, digits and hyphens joined by one dot.
bool IsTwoLabelDomain(std::string_view domain) {
    const std::size_t dot = domain.find('.');
    // A dot at the start, no dot at all or a dot at the end would leave a label empty. A second
    // dot fails in the loop below because '.' is not a label character, so "a.b.c" is refused.
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == domain.size()) {
        return false;
    }
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (i != dot && !IsLowerLabelChar(domain[i]) && domain[i] != '-') {
            return false;
        }
    }
    return true;
}

std::mutex computeDomainMutex;
std::string computeDomain = kDefaultComputeHostDomain;  // guarded by computeDomainMutex

}  // namespace

std::string ToHexString(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    if (bytes == nullptr) {
        return text;
    }
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kUpperHex[bytes[i] >> 4]);
        text.push_back(kUpperHex[bytes[i] & 0x0F]);
    }
    return text;
}

std::string GenerateDevId() {
    std::array<unsigned char, 16> bytes{};
    if (!SystemRandomBytes(bytes.data(), bytes.size())) {
        return {};
    }
    std::string id = "dev-";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 splits the digits 8-4-4-4-12, so the id is 40
        // characters long with hyphens at offsets 12, 17, 22 and 27.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id.push_back('-');
        }
        id.push_back(kLowerHex[bytes[i] >> 4]);
        id.push_back(kLowerHex[bytes[i] & 0x0F]);
    }
    return id;
}

std::string GetCommandLineValue(int argc, const char* const* argv, const std::string& name) {
    if (argv == nullptr) {
        return {};
    }
    const std::string key = "--" + name;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        const std::string_view argument(argv[i]);
        if (argument == key) {
            return i + 1 < argc && argv[i + 1] != nullptr ? std::string(argv[i + 1]) : std::string();
        }
        // The size check makes argument[key.size()] valid. For "--host=a=b" the key is 6 long,
        // argument[6] is '=' and the value is "a=b"; "--hostname=z" fails because argument[6] is
        // 'n'.
        if (argument.size() > key.size() && argument.substr(0, key.size()) == key &&
            argument[key.size()] == '=') {
            return std::string(argument.substr(key.size() + 1));
        }
    }
    return {};
}

bool SetComputeHostDomain(const std::string& domain) {
    if (!IsTwoLabelDomain(domain)) {
        KLOG_ERROR(
            "Invalid compute host domain '{}': two labels of lower-case letters, digits and hyphens expected",
            domain);
        return false;
    }
    std::lock_guard<std::mutex> lock(computeDomainMutex);
    computeDomain = domain;
    return true;
}

std::pair<std::string, std::string> ParseComputeHostName(const std::string& host) {
    std::string domain;
    {
        std::lock_guard<std::mutex> lock(computeDomainMutex);
        domain = computeDomain;
    }
    // The name as a whole has the form <any>.<region>.<domain>.<suffix>: a
    // compute host name hidden inside a longer text (after a newline, before a
    // path) is not one. Like a greedy pattern, the last place where the
    // domain fits wins.
    for (char c : host) {
        if (!IsHostNameChar(c)) {
            return {};
        }
    }
    const std::string marker = "." + domain + ".";
    // rfind from the end, then from at - 1, tries later places first. The at > 0 bound stops at -
    // 1 from wrapping and skips a marker at offset 0, which has no region in front of it.
    for (std::size_t at = host.rfind(marker); at != std::string::npos && at > 0;
         at = host.rfind(marker, at - 1)) {
        std::size_t regionStart = at;
        while (regionStart > 0 && IsLowerLabelChar(host[regionStart - 1])) {
            --regionStart;
        }
        // The region is the lower-case run just before the marker; it must be non-empty and follow
        // a dot that is not the first character. For "vm-12.eu1.compute.kestro.net" the marker is
        // at 9 and the run starts at 6, giving "eu1" and, after the 16-character marker, "net".
        // For "eu1.compute.kestro.net" the run reaches offset 0, so it is skipped.
        if (regionStart == at || regionStart == 0 || host[regionStart - 1] != '.') {
            continue;
        }
        return {host.substr(regionStart, at - regionStart), host.substr(at + marker.size())};
    }
    return {};
}

std::string SpeedTestHostName(const std::string& computeHost) {
    const auto [region, suffix] = ParseComputeHostName(computeHost);
    // A successful parse always has a non-empty region, so an empty one means the name did not
    // match.
    if (region.empty()) {
        return {};
    }
    std::string domain;
    {
        std::lock_guard<std::mutex> lock(computeDomainMutex);
        domain = computeDomain;
    }
    return std::string(kSpeedTestHostLabel) + "." + region + "." + domain + "." + suffix;
}

float NormalizeVector(float& x, float& y) {
    // hypot does not square x and y directly, so inputs near 1e30 give a finite length instead of
    // overflowing.
    const float length = std::hypot(x, y);
    if (length == 0.0f) {
        return 0.0f;
    }
    x /= length;
    y /= length;
    return length;
}

std::optional<std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>> ParseSessionDate(
    std::string_view text, std::string_view format) {
    std::istringstream in{std::string(text)};
    date::sys_seconds instant{};
    in >> date::parse(std::string(format), instant);
    // date::parse sets failbit when the text does not fit the format or names an impossible date
    // or time, such as February 30 or hour 24.
    if (in.fail() || in.bad()) {
        return std::nullopt;
    }
    return instant;
}
