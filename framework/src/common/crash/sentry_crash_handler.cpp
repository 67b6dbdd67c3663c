/*
 * Implements the Sentry-based crash reporter on top of the platform Kestro::Crash layer. Configure
 * stores the deployment settings. Init is called afterwards and builds the reporter options from
 * those settings and from the facts that describeOptions takes from the start-up options. It then
 * starts the layer and sets the user id, tags and contexts. Later calls add the streamer version,
 * events and accumulated GPU facts, and ToReporterObject flattens all JSON so that every leaf is a
 * compact string. OnReporterLog receives the library's log lines and keeps only warnings and worse
 * unless KESTRO_DBG_LIBSENTRY is set.
 */
#include "crash/sentry_crash_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/logger.h"
#include "platform/crash/crash_reporter.h"

namespace QOZ {

namespace {

// Read once, before the program's entry.
const bool g_DebugLibSentry = std::getenv("KESTRO_DBG_LIBSENTRY") != nullptr;

// One formatted library log line; vsnprintf cuts longer output to 1023 characters plus the
// terminator.
constexpr std::size_t kLogLineBytes = 1024;

using ReporterJson = nlohmann::ordered_json;

// A single-line dump that keeps non-ASCII unescaped and replaces invalid UTF-8, so outside data
// never makes the dump throw.
std::string Compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void OnReporterLog(Kestro::Crash::Level level, const char* format, va_list args, void*) {
    using Kestro::Crash::Level;
    // Warning, Error and Fatal are always logged at warn level; other levels are kept only in
    // debug mode, and of those only Info is written.
    const bool important = level == Level::Warning || level == Level::Error || level == Level::Fatal;
    if (!important && !g_DebugLibSentry) {
        return;
    }
    char buffer[kLogLineBytes];
    // A negative result means formatting failed, so the buffer is emptied and an empty line is
    // logged instead of unset bytes.
    if (std::vsnprintf(buffer, sizeof(buffer), format, args) < 0) {
        KLOG_ERROR("vsnprintf failure: format={}, error={}", format, std::strerror(errno));
        buffer[0] = '\0';
    }
    if (important) {
        KLOG_WARN("libsentry: {}", buffer);
    } else if (level == Level::Info) {
        KLOG_INFO("libsentry: {}", buffer);
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits, with the usual dashes or without; anything else is
// the nil UUID.
std::array<std::uint8_t, 16> ParseUuid(const std::string& text) {
    // Starts zeroed so the loop can OR each nibble into place, and so every early return below
    // gives the nil UUID.
    std::array<std::uint8_t, 16> bytes{};
    // Length 36 means dashes are required at positions 8, 13, 18 and 23; length 32 means no
    // dashes; any other length gives the nil UUID.
    const bool dashed = text.size() == 36;
    if (!dashed && text.size() != 32) return {};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return {};
            continue;
        }
        const int value = HexValue(text[i]);
        if (value < 0) return {};
        // Even digits fill the high nibble and odd digits the low one, so a text that starts "ab"
        // gives bytes[0] = 0xa0 and then 0xab.
        bytes[digit / 2] =
            static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
        ++digit;
    }
    return bytes;
}

bool IsNil(const std::array<std::uint8_t, 16>& uuid) {
    return std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b == 0; });
}

// Writes the 16 bytes as lowercase hex, with a dash before bytes 4, 6, 8 and 10, the 8-4-4-4-12
// layout that ParseUuid accepts.
std::string UuidText(const std::array<std::uint8_t, 16>& uuid) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[uuid[i] >> 4];
        text += kHex[uuid[i] & 0xf];
    }
    return text;
}

const char* VmProviderName(int provider) {
    switch (provider) {
        case 0:
            return "legacy";
        case 1:
            return "openstack";
        case 2:
            return "Unknown";
        default:
            return "???";
    }
}

// A file name from the options, kept inside the write location: a name that
// could reach another folder would let the command line pick any file of the
// user to send with a report.
bool IsPlainFileName(const std::string& name) {
    // Rejects empty names, "." and "..", and any name containing '/' or an embedded NUL.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// Builds an ordered object whose leaves are compact strings: nested objects recurse and arrays
// become lists of each element's dump. {"a":1,"b":[true],"c":"x"} becomes
// {"a":"1","b":["true"],"c":"\"x\""}, so string leaves keep their quotes. A value that is not an
// object gives an empty object.
ReporterJson ToReporterObject(const nlohmann::json& value) {
    ReporterJson out = ReporterJson::object();
    if (!value.is_object()) return out;
    for (const auto& [key, member] : value.items()) {
        if (member.is_object()) {
            out[key] = ToReporterObject(member);
        } else if (member.is_array()) {
            ReporterJson list = ReporterJson::array();
            for (const auto& element : member) list.push_back(Compact(element));
            out[key] = std::move(list);
        } else {
            out[key] = Compact(member);
        }
    }
    return out;
}

// Gives one readable line: A enabled and up to date, with B disabled and out of date, gives "A
// (enabled, up-to-date), B (disabled, out-of-date)".
std::string AntivirusSummary(const std::vector<AntivirusInfo>& antivirus) {
    std::string summary;
    for (const auto& product : antivirus) {
        if (!summary.empty()) summary += ", ";
        summary += product.name;
        summary += product.enabled ? " (enabled, " : " (disabled, ";
        summary += product.upToDate ? "up-to-date)" : "out-of-date)";
    }
    return summary;
}

// Takes the enabled products' names, or all names when none is enabled, sorts them and joins them
// with " + ": B enabled, A enabled and C disabled give "A + B".
std::string AntivirusTag(const std::vector<AntivirusInfo>& antivirus) {
    std::vector<std::string> names;
    for (const auto& product : antivirus) {
        if (product.enabled) names.push_back(product.name);
    }
    if (names.empty()) {
        for (const auto& product : antivirus) names.push_back(product.name);
    }
    std::sort(names.begin(), names.end());
    std::string tag;
    for (const auto& name : names) {
        if (!tag.empty()) tag += " + ";
        tag += name;
    }
    return tag;
}

bool SentryCrashHandler::DebugEnabled() {
    return g_DebugLibSentry;
}

void SentryCrashHandler::Configure(CrashReporterSettings settings) {
    m_Settings = std::move(settings);
}

void SentryCrashHandler::Init(const std::shared_ptr<Options>& options,
                              const std::vector<AntivirusInfo>& antivirus) {
    namespace Crash = Kestro::Crash;
    Crash::Options reporter;
    // Debug mode lowers the library's level and turns on its debug output; otherwise the library
    // produces only warnings and worse.
    Crash::SetLevel(g_DebugLibSentry ? Crash::Level::Debug : Crash::Level::Warning);
    reporter.debug = g_DebugLibSentry;
    reporter.logger = &OnReporterLog;

    // The facts come only from the application's callback, since Options is opaque here; without a
    // callback they stay default-constructed.
    const CrashStartupFacts facts =
        m_Settings.describeOptions ? m_Settings.describeOptions(options) : CrashStartupFacts{};
    reporter.endpoint = m_Settings.endpoint;
    reporter.credential = m_Settings.credential;
    reporter.caBundlePath = m_Settings.caBundlePath;
    reporter.release = m_Settings.release;
    reporter.environment = facts.launcherEnv;

    // The settings file is not attached: it holds the user's tokens.
    const std::string logFile = Kestro::SpdlogLogger::Instance().GetLogFilePath();
    if (!logFile.empty()) reporter.attachments.push_back(logFile);
    // The extra log is attached only when there is a write location to join it to and only under a
    // plain file name.
    if (!facts.extraLogFile.empty() && !m_Settings.writeLocation.empty()) {
        if (IsPlainFileName(facts.extraLogFile)) {
            reporter.attachments.push_back(m_Settings.writeLocation + "/" + facts.extraLogFile);
        } else {
            KLOG_ERROR("Extra log file name {} is not a plain file name, not attached", facts.extraLogFile);
        }
    }

    // Without a write location there is no database path, so the layer is never started and the
    // user, tags and contexts below are skipped; the logging above has already happened.
    if (m_Settings.writeLocation.empty()) {
        KLOG_ERROR("sentry: failed to get log path");
        return;
    }
    reporter.databasePath = m_Settings.writeLocation + "/crashhandler";
    Crash::Init(std::move(reporter));

    // The launcher's user id takes precedence over the machine UUID; a launcher id that does not
    // parse gives nil, no user is set, and the machine UUID is not tried.
    std::array<std::uint8_t, 16> user{};
    if (!facts.launcherUserId.empty()) {
        user = ParseUuid(facts.launcherUserId);
    } else if (facts.machineUuid) {
        user = *facts.machineUuid;
    }
    if (!IsNil(user)) {
        const std::string id = UuidText(user);
        KLOG_INFO("Using Sentry with ID {}", id);
        Crash::SetUser({{"id", id}});
    }

    Crash::SetTag("vm.provider", VmProviderName(facts.vmProvider));
    // Only an object becomes the start-up context, with its leaves flattened to strings.
    if (facts.startupOptions.is_object()) {
        Crash::SetContext("Renderer Startup Options", ToReporterObject(facts.startupOptions));
    }

    // With no antivirus entries, neither the log line nor the tag is produced.
    if (!antivirus.empty()) {
        KLOG_INFO("Antivirus: {}", AntivirusSummary(antivirus));
        Crash::SetTag("antivirus", AntivirusTag(antivirus));
    }
}

void SentryCrashHandler::Cleanup() {
    // Any nonzero result from Shutdown is treated as a failure.
    if (Kestro::Crash::Shutdown() != 0) {
        KLOG_ERROR("Failed to shutdown sentry");
    } else {
        KLOG_INFO("Successfully shutdown sentry");
    }
}

void SentryCrashHandler::SetCtrlChanVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    const std::string version =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    KLOG_INFO("Streamer version {}", version);
    // 2, 5 and 11 give the context version "2.5.11".
    Kestro::Crash::SetContext("Streamer info", {{"version", version}});
}

void SentryCrashHandler::CaptureEvent(const std::string& message, const nlohmann::json& status,
                                      const nlohmann::json& tags, const std::string& level) {
    // The keys keep insertion order: message, level, tags, contexts; status becomes the "status"
    // context with string leaves.
    ReporterJson event = ReporterJson::object();
    event["message"] = message;
    event["level"] = level;
    event["tags"] = ToReporterObject(tags);
    event["contexts"] = {{"status", ToReporterObject(status)}};
    Kestro::Crash::CaptureEvent(std::move(event));
}

void SentryCrashHandler::AddGPUInformation(const nlohmann::json& information) {
    if (!information.is_object()) {
        KLOG_ERROR("GPU information must be a JSON object, ignoring: {}", Compact(information));
        return;
    }
    // The lock covers both the merge and the publishing, so calls cannot interleave and each
    // published context holds the whole merged map.
    std::lock_guard lock(m_GpuMutex);
    // A later call overwrites matching top-level keys and keeps the others, so the GPU facts
    // accumulate across calls.
    for (const auto& [key, value] : information.items()) m_GpuInformation[key] = value;
    Kestro::Crash::SetContext("GPU", ToReporterObject(m_GpuInformation));
    // Each scalar also becomes a tag: a string as it is, anything else as its compact dump, so
    // 4096 gives "4096"; objects and arrays appear only in the context.
    for (const auto& [key, value] : m_GpuInformation.items()) {
        if (value.is_object() || value.is_array()) continue;
        Kestro::Crash::SetTag(key, value.is_string() ? value.get<std::string>() : Compact(value));
    }
}

}  // namespace QOZ
