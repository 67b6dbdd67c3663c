// A traceroute made of TCP connection attempts with a rising hop limit: no
// program and no privilege needed, but it learns only how long each hop took,
// never the hop's address ("ip" is always "0.0.0.0").
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace KestroPoorTraceroute {

enum class AttemptStatus {
    Reached,      // the destination answered (connected, or refused the port)
    Unreachable,  // a router on the way answered
    TimedOut,     // nothing within the wait
    Fatal,        // the run cannot go on
};

struct AttemptOutcome {
    AttemptStatus status = AttemptStatus::Fatal;
    std::chrono::milliseconds elapsed{0};
};

// One connection attempt to `address` with hop limit `ttl`, waiting at most
// `wait`. Runs on the traceroute's thread.
using Attempt = std::function<AttemptOutcome(const sockaddr_storage& address, socklen_t length, int ttl,
                                             std::chrono::milliseconds wait)>;

struct Options {
    Attempt attempt;  // empty: a real non-blocking TCP connect
    std::chrono::milliseconds wait{1000};
    int maxTtl = 255;
    int attemptsPerTtl = 3;
};

// The real attempt: non-blocking connect with the hop limit of the address's
// family, waited for with poll.
AttemptOutcome ConnectAttempt(const sockaddr_storage& address, socklen_t length, int ttl,
                              std::chrono::milliseconds wait);

// Tells the run whether it was asked to stop; checked before every attempt.
using StopCheck = std::function<bool()>;

// The hop records, or an empty array when the host does not resolve, a fatal
// attempt ends the run, a stop is asked, or maxTtl is passed. Blocking.
nlohmann::json Run(const std::string& host, int32_t port, const Options& options, const StopCheck& stopped);

}  // namespace KestroPoorTraceroute
