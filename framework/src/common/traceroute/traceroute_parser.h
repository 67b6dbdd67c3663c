// Turns the text output of a system traceroute program into the hop JSON:
// an array of {"hop", "ip", "latencies": [{"latency"[, "annotation"]}]}
// records, one per answering address of a hop and one with an empty "ip"
// for a hop nobody answered. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

class TraceRouteParser {
  public:
    virtual ~TraceRouteParser() = default;

    // Reads the output line by line and each line probe by probe. Throws
    // std::runtime_error on a hop number outside int32 or a time that cannot
    // be read; nothing of the partial parse is returned then.
    virtual nlohmann::json parse(std::string_view output) const;
    // Inclusive bounds on the program version this parser reads (byte-wise
    // comparison); empty means unbounded.
    virtual std::string minVersion() const = 0;
    virtual std::string maxVersion() const = 0;
};

// Debian's "Modern traceroute for Linux" with -n: every version so far prints
// the same lines.
class LinuxTraceRouteParser : public TraceRouteParser {
  public:
    std::string minVersion() const override { return {}; }
    std::string maxVersion() const override { return {}; }
};

namespace KestroTraceroute {

// True when `text` is an address inet_pton accepts (IPv4 or IPv6).
bool IsIpLiteral(std::string_view text);

// Milliseconds cut to three decimals through single precision, the way every
// traceroute result reports them (1.004 gives 1.003). Throws
// std::runtime_error when `text` is not a finite non-negative number or is
// too large to keep in microseconds.
double ParseLatency(std::string_view text);

}  // namespace KestroTraceroute
