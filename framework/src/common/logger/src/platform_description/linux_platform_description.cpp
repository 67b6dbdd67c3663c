// The description of this Linux machine.
#include <sys/utsname.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "logger/src/platform_description/platform_description.h"

namespace Kestro {

std::map<std::string, std::string> ParseOsRelease(std::string_view content) {
    std::map<std::string, std::string> values;
    std::istringstream lines{std::string(content)};
    std::string line;
    while (std::getline(lines, line)) {
        // Leading spaces and tabs are ignored; blank lines and lines starting with # are skipped.
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        auto eq = line.find('=', start);
        // A line with no '=', or with '=' as its first character (an empty key), is skipped.
        if (eq == std::string::npos || eq == start) {
            continue;
        }
        std::string key = line.substr(start, eq - start);
        std::string raw = line.substr(eq + 1);
        // Trailing spaces, tabs and CR are removed, so files with CRLF line endings parse.
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
            raw.pop_back();
        }
        std::string value;
        // The quotes are removed only when the value starts and ends with the same quote; e.g.
        // "abc' keeps both quote characters.
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
            const char quote = raw.front();
            for (size_t i = 1; i + 1 < raw.size(); ++i) {
                // Inside double quotes a backslash is dropped and the character after it kept,
                // e.g. "a\"b" gives a"b; a backslash right before the closing quote is kept.
                if (quote == '"' && raw[i] == '\\' && i + 2 < raw.size()) {
                    ++i;
                }
                value.push_back(raw[i]);
            }
        } else {
            value = raw;
        }
        // A later line with the same key overwrites the earlier one.
        values[key] = value;
    }
    return values;
}

PlatformDescription PlatformDescription::FromCurrentMachine(const std::string& deviceId) {
    std::string osName = "Linux";
    std::string osVersion;
    std::ifstream file("/etc/os-release");
    if (!file.is_open()) {
        file.open("/usr/lib/os-release");
    }
    if (file.is_open()) {
        std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        auto values = ParseOsRelease(content);
        // operator[] inserts an empty entry for a missing key; this only affects the local map.
        if (!values["PRETTY_NAME"].empty()) {
            osName = values["PRETTY_NAME"];
        }
        // VERSION is preferred; VERSION_ID is used when VERSION is missing or empty.
        osVersion = !values["VERSION"].empty() ? values["VERSION"] : values["VERSION_ID"];
    }
    struct utsname names {};
    std::string arch;
    if (::uname(&names) == 0) {
        arch = names.machine;
        // Falls back to the kernel release when os-release gave no version.
        if (osVersion.empty()) {
            osVersion = names.release;
        }
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string timestamp = fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
    return PlatformDescription("linux", osName, osVersion, arch, "desktop", timestamp, deviceId);
}

}  // namespace Kestro
