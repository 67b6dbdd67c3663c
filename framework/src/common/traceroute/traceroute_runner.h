// Runs a system traceroute program to a host and hands its output, read by
// the first parser that accepts the program's version, to a callback.
//
// Threads: run/runAsync/buildCommand/getVersion may be called from any
// thread (they block for the version probe, at most kProbeLimitMs); the
// completion of an asynchronous run calls the callback on the process
// runner's "UvProcessMgr" thread. A runner must outlive every run it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "traceroute/traceroute_parser.h"
#include "uv_wrapper/program.h"

// (status, result): status 0 with the hop array; otherwise the program's exit
// status or -1, with a null result.
using TraceRouteCallback = std::function<void(int32_t, const nlohmann::json&)>;

namespace KestroTraceroute {

// Longest host text accepted (a DNS name's limit).
inline constexpr std::size_t kMaxHostLength = 253;

// An IP literal, or a DNS name of letters, digits, '-' and '.' whose labels
// are 1..63 bytes and never start with '-'. Anything else could become an
// option of the program or a lookup of something that is not a host.
bool IsValidHost(std::string_view host);

}  // namespace KestroTraceroute

class TraceRouteRunner {
  public:
    struct Limits {
        int64_t runMs = 300000;  // the whole traceroute
        int64_t probeMs = 2000;  // the version probe
    };

    TraceRouteRunner(std::string program, std::string portOption, std::vector<std::string> defaultArgs,
                     std::vector<std::unique_ptr<TraceRouteParser>> parsers, Limits limits);
    virtual ~TraceRouteRunner() = default;
    TraceRouteRunner(const TraceRouteRunner&) = delete;
    TraceRouteRunner& operator=(const TraceRouteRunner&) = delete;

    // The program's version text, or "unavailable".
    virtual std::string getVersion() = 0;

    // -1 when nothing was started (program unavailable, host refused); the
    // callback then never runs. Synchronous: 0 after the callback ran on this
    // thread. Asynchronous: the process runner's run id.
    int64_t run(const std::string& host, int32_t port, bool async, TraceRouteCallback callback);
    int64_t runAsync(const std::string& host, int32_t port, TraceRouteCallback callback);
    // Synchronous; the callback's status (-1 when nothing ran); `out` receives
    // the hop array on 0 and is left alone otherwise.
    int32_t run(nlohmann::json& out, const std::string& host, int32_t port);

    // Empty when the version is "unavailable" (the runner then stays
    // unavailable) or the host is refused.
    std::vector<std::string> buildCommand(const std::string& host, int32_t port, const std::string& version);
    // 0 when a parser filled `out`; otherwise the exit status, or -1 (timed
    // out, ended by a signal, no parser for the version, unreadable output).
    int32_t parseResult(nlohmann::json& out, const KestroUtils::Program::Result& result,
                        const std::string& version) const;

    std::string getProgram() const { return m_Program; }
    bool isAvailable() const { return m_Available.load(); }

  protected:
    const Limits& limits() const { return m_Limits; }

  private:
    void complete(const KestroUtils::Program::Result& result, const std::string& version,
                  const TraceRouteCallback& callback) const;

    std::atomic<bool> m_Available{true};
    std::string m_Program;
    std::string m_PortOption;
    std::vector<std::string> m_DefaultArgs;
    std::vector<std::unique_ptr<TraceRouteParser>> m_Parsers;
    Limits m_Limits;
};

// Debian's traceroute: "traceroute -n -w 2 -I [-p P] -- host"; ICMP probes
// need raw sockets, so without that privilege it sends UDP probes.
class LinuxTraceRouteRunner : public TraceRouteRunner {
  public:
    struct Options {
        std::string program = "traceroute";
        // Empty: decided once per process by opening a raw ICMP socket.
        std::optional<bool> icmp;
        Limits limits;
    };

    LinuxTraceRouteRunner();
    explicit LinuxTraceRouteRunner(Options options);

    // Runs "<program> -V" (at most limits().probeMs) and reads "Modern
    // traceroute for Linux, version X" from its first line.
    std::string getVersion() override;
};

namespace KestroTraceroute {

// Whether this process may open raw ICMP sockets; probed once, the answer
// logged once when it is no.
bool CanUseIcmp();

}  // namespace KestroTraceroute
