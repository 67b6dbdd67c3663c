/*
 * Builds and runs a system traceroute command and turns its outcome into a status and hop JSON.
 * Each run checks the host, probes the program's version and builds the argument list. It then
 * runs the program either synchronously or through the asynchronous process runner, and both paths
 * end in complete, which uses the first parser whose version bounds hold the probed version. A
 * failed version probe leaves the runner unavailable for every later run. LinuxTraceRouteRunner
 * supplies the port option, the default arguments, one unbounded parser and the banner-reading
 * version probe.
 */
#include "traceroute/traceroute_runner.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include "logger/logger.h"

namespace KestroTraceroute {

bool IsValidHost(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostLength) {
        return false;
    }
    if (IsIpLiteral(host)) {
        return true;
    }
    // Outside an IP literal, the name must be dot-separated labels of letters, digits and hyphens,
    // with no hyphen opening a label. A trailing dot is allowed, so "example.com." passes, while
    // "a..b", ".a" and "-a.b" fail.
    std::size_t labelLength = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '.') {
            if (labelLength == 0) {
                return false;
            }
            labelLength = 0;
            continue;
        }
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && !(c == '-' && labelLength > 0)) {
            return false;
        }
        // The count is bytes since the last dot, so a 64-byte label fails on its last byte.
        if (++labelLength > 63) {
            return false;
        }
    }
    return true;
}

bool CanUseIcmp() {
    // This is computed once, on the first call; static initialization is thread-safe, and the
    // warning is logged at most once. Opening a raw ICMP socket is only a privilege test, so the
    // socket is closed at once.
    static const bool allowed = [] {
        int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) {
            KLOG_WARN("No privilege for ICMP probes: traceroute sends UDP probes");
            return false;
        }
        ::close(fd);
        return true;
    }();
    return allowed;
}

}  // namespace KestroTraceroute

TraceRouteRunner::TraceRouteRunner(std::string program, std::string portOption,
                                   std::vector<std::string> defaultArgs,
                                   std::vector<std::unique_ptr<TraceRouteParser>> parsers, Limits limits)
    : m_Program(std::move(program)),
      m_PortOption(std::move(portOption)),
      m_DefaultArgs(std::move(defaultArgs)),
      m_Parsers(std::move(parsers)),
      m_Limits(limits) {}

std::vector<std::string> TraceRouteRunner::buildCommand(const std::string& host, int32_t port,
                                                        const std::string& version) {
    // Clearing m_Available here makes every later run skip the version probe and refuse at once.
    if (version == "unavailable") {
        m_Available = false;
        return {};
    }
    if (!KestroTraceroute::IsValidHost(host)) {
        KLOG_ERROR("Traceroute refused host of {} bytes: not an IP address or host name", host.size());
        return {};
    }
    // For LinuxTraceRouteRunner without ICMP and with port 443, the command is {program, -n, -w,
    // 2, -p, 443, --, host}.
    std::vector<std::string> command{m_Program};
    command.insert(command.end(), m_DefaultArgs.begin(), m_DefaultArgs.end());
    if (port >= 0) {
        if (!m_PortOption.empty()) {
            command.push_back(m_PortOption);
            command.push_back(std::to_string(port));
        } else {
            KLOG_ERROR("Traceroute program `{}` does not support port specification", m_Program);
        }
    }
    // The host is checked above; "--" keeps it an operand all the same.
    command.push_back("--");
    command.push_back(host);
    return command;
}

int32_t TraceRouteRunner::parseResult(nlohmann::json& out, const KestroUtils::Program::Result& result,
                                      const std::string& version) const {
    // This is checked before the exit status, so a killed or timed-out program gives -1 whatever
    // code it exited with.
    if (result.timedOut || result.termSignal != 0) {
        // What a killed run printed is only part of the path.
        KLOG_ERROR("Traceroute command `{}` did not finish (timed out: {}, signal {})", m_Program, result.timedOut,
                   result.termSignal);
        return -1;
    }
    if (result.exitStatus != 0) {
        KLOG_ERROR("Traceroute command `{}` failed with code {}. Error stream returned: {}", m_Program,
                   result.exitStatus, result.err);
        // The program's own nonzero exit code is passed on as the status, in place of -1.
        return result.exitStatus;
    }
    for (const auto& parser : m_Parsers) {
        std::string minVersion = parser->minVersion();
        std::string maxVersion = parser->maxVersion();
        // The first parser whose bounds hold wins. Bounds compare byte by byte, not by number, so
        // "2.10" sorts below "2.9".
        if ((minVersion.empty() || version >= minVersion) && (maxVersion.empty() || version <= maxVersion)) {
            try {
                out = parser->parse(result.out);
                return 0;
            } catch (const std::exception& e) {
                KLOG_ERROR("Exception while parsing traceroute result: {}", e.what());
                return -1;
            }
        }
    }
    return -1;
}

void TraceRouteRunner::complete(const KestroUtils::Program::Result& result, const std::string& version,
                                const TraceRouteCallback& callback) const {
    nlohmann::json out;
    int32_t status = parseResult(out, result, version);
    // Any failure reaches the callback as its status with a null JSON, never with a partial hop
    // list.
    if (status != 0) {
        KLOG_ERROR("Failed to parse traceroute result");
        callback(status, nlohmann::json());
        return;
    }
    callback(0, out);
}

int64_t TraceRouteRunner::run(const std::string& host, int32_t port, bool async, TraceRouteCallback callback) {
    // Refuse a bad host before anything runs, the version probe included.
    if (!KestroTraceroute::IsValidHost(host)) {
        KLOG_ERROR("Traceroute refused host of {} bytes: not an IP address or host name", host.size());
        return -1;
    }
    // The version is probed again on every run while the runner is available, and this blocks the
    // calling thread for up to the probe limit.
    std::string version = m_Available ? getVersion() : std::string("unavailable");
    std::vector<std::string> command = buildCommand(host, port, version);
    if (command.empty()) {
        return -1;
    }
    if (!async) {
        // This blocks for up to runMs. The return value is 0 however the program ended, and the
        // status goes only to the callback.
        KestroUtils::Program::Result result = KestroUtils::RunProgram(command, m_Limits.runMs);
        complete(result, version, callback);
        return 0;
    }
    // Returns what RunProgramAsync returns for the run. The completion captures this, so the
    // runner must outlive every asynchronous run it starts.
    return KestroUtils::RunProgramAsync(
        command,
        [this, version, callback = std::move(callback)](const KestroUtils::Program::Result& result) {
            complete(result, version, callback);
        },
        m_Limits.runMs);
}

int64_t TraceRouteRunner::runAsync(const std::string& host, int32_t port, TraceRouteCallback callback) {
    return run(host, port, true, std::move(callback));
}

int32_t TraceRouteRunner::run(nlohmann::json& out, const std::string& host, int32_t port) {
    // The status stays -1 when run refuses before starting a program and so never calls back. out
    // is only written when the status is 0.
    int32_t status = -1;
    run(host, port, false, [&](int32_t received, const nlohmann::json& result) {
        status = received;
        if (received == 0) {
            out = result;
        }
    });
    return status;
}

namespace {

std::vector<std::string> LinuxDefaultArgs(bool icmp) {
    // -n keeps addresses numeric, which the parser needs, -w 2 waits two seconds per probe, and -I
    // sends ICMP probes.
    std::vector<std::string> args{"-n", "-w", "2"};
    if (icmp) {
        args.push_back("-I");
    }
    return args;
}

std::vector<std::unique_ptr<TraceRouteParser>> LinuxParsers() {
    std::vector<std::unique_ptr<TraceRouteParser>> parsers;
    parsers.push_back(std::make_unique<LinuxTraceRouteParser>());
    return parsers;
}

}  // namespace

LinuxTraceRouteRunner::LinuxTraceRouteRunner() : LinuxTraceRouteRunner(Options{}) {}

LinuxTraceRouteRunner::LinuxTraceRouteRunner(Options options)
    : TraceRouteRunner(options.program, "-p",
                       LinuxDefaultArgs(options.icmp ? *options.icmp : KestroTraceroute::CanUseIcmp()),
                       LinuxParsers(), options.limits) {}

std::string LinuxTraceRouteRunner::getVersion() {
    // The probe is bounded by probeMs. A timeout, a signal or a nonzero exit gives "unavailable",
    // which buildCommand turns into a runner disabled for good.
    KestroUtils::Program::Result result = KestroUtils::RunProgram({getProgram(), "-V"}, limits().probeMs);
    if (result.timedOut || result.termSignal != 0 || result.exitStatus != 0) {
        return "unavailable";
    }
    // Debian 2.1.2 prints its banner on the error stream.
    const std::string& text = result.err.empty() ? result.out : result.err;
    // Only the first line is read; text with no newline is taken whole.
    std::string firstLine = text.substr(0, text.find('\n'));
    static constexpr std::string_view kBanner = "Modern traceroute for Linux, version ";
    // The banner must be followed by at least one byte: "Modern traceroute for Linux, version
    // 2.1.2" yields "2.1.2".
    if (firstLine.size() <= kBanner.size() || firstLine.compare(0, kBanner.size(), kBanner) != 0) {
        return "unavailable";
    }
    std::string version = firstLine.substr(kBanner.size());
    // A version with a blank after it, or with a CR left from CRLF output, is refused rather than
    // compared as a version string.
    if (version.find_first_of(" \t\r") != std::string::npos) {
        return "unavailable";
    }
    return version;
}
