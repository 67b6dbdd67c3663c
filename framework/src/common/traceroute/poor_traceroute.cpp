/*
 * Estimates the hop count to a TCP endpoint by making connect attempts with a rising IP hop limit.
 * ConnectAttempt makes one bounded non-blocking connect and sorts its result into reached,
 * unreachable, timed out or fatal. Run resolves the host once, then for each hop limit from 1
 * calls the attempt function several times and collects the latencies.
 */
#include "traceroute/poor_traceroute.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "traceroute/traceroute_runner.h"

namespace KestroPoorTraceroute {

namespace {

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

AttemptOutcome ConnectAttempt(const sockaddr_storage& address, socklen_t length, int ttl,
                              std::chrono::milliseconds wait) {
    const auto start = std::chrono::steady_clock::now();
    // The socket is non-blocking so the connect can be bounded by poll; a failure to create it is
    // fatal to the whole run.
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        int error = errno;
        KLOG_ERROR("Failed to create socket for poor traceroute : {} ({})", std::strerror(error), error);
        return {AttemptStatus::Fatal, Since(start)};
    }
    // The hop limit lives in a different option for each family.
    if (address.ss_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    }
    AttemptOutcome outcome;
    int error = 0;
    // An immediate success counts as reached, and any failure other than in-progress goes straight
    // to the switch below.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        error = 0;
    } else if (errno != EINPROGRESS) {
        error = errno;
    } else {
        pollfd poller{fd, POLLOUT, 0};
        int ready;
        // A poll interrupted by a signal is retried with the full wait again.
        do {
            ready = ::poll(&poller, 1, static_cast<int>(wait.count()));
        } while (ready < 0 && errno == EINTR);
        // No writability within the wait is a timeout, and Run records no latency for it.
        if (ready == 0) {
            ::close(fd);
            return {AttemptStatus::TimedOut, Since(start)};
        }
        if (ready < 0) {
            int pollError = errno;
            KLOG_ERROR("Poor traceroute wait poll failed with error : {} ({})", pollError, std::strerror(pollError));
            ::close(fd);
            return {AttemptStatus::Fatal, Since(start)};
        }
        // Once poll reports the socket writable, SO_ERROR holds the connect's own result, which is
        // 0 on success.
        socklen_t size = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
    }
    outcome.elapsed = Since(start);
    ::close(fd);
    switch (error) {
        case 0:
        case ECONNREFUSED:  // the destination itself answered with a reset
            outcome.status = AttemptStatus::Reached;
            break;
        // A router on the way rejected the probe, so the destination was not reached at this hop
        // limit.
        case EHOSTUNREACH:
        case ENETUNREACH:
            outcome.status = AttemptStatus::Unreachable;
            break;
        default:
            KLOG_ERROR("Poor traceroute socket error on connect: {} ({})", error, std::strerror(error));
            outcome.status = AttemptStatus::Fatal;
            break;
    }
    return outcome;
}

nlohmann::json Run(const std::string& host, int32_t port, const Options& options, const StopCheck& stopped) {
    KLOG_INFO("Try poor traceroute to {}:{}", host, port);
    // Invalid hosts and ports outside 0 to 65535 give an empty array, logged like a lookup failure
    // with the host cut to 64 characters.
    if (!KestroTraceroute::IsValidHost(host) || port < 0 || port > 65535) {
        KLOG_ERROR("Poor traceroute could not get address info for {} : {}", host.substr(0, 64), "refused host");
        return nlohmann::json::array();
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0 || found == nullptr) {
        KLOG_ERROR("Poor traceroute could not get address info for {} : {}", host, ::gai_strerror(gai));
        return nlohmann::json::array();
    }
    sockaddr_storage address{};
    // Only the first resolved address is used, copied into storage that fits either family, with
    // the length clamped to that storage.
    socklen_t length = static_cast<socklen_t>(std::min<std::size_t>(found->ai_addrlen, sizeof(address)));
    std::memcpy(&address, found->ai_addr, length);
    ::freeaddrinfo(found);

    const Attempt& attempt = options.attempt ? options.attempt : Attempt(ConnectAttempt);
    nlohmann::json result = nlohmann::json::array();
    for (int ttl = 1; ttl <= options.maxTtl; ++ttl) {
        nlohmann::json latencies = nlohmann::json::array();
        // If attemptsPerTtl is 0, no attempt runs and this stays TimedOut, so every hop is
        // recorded empty and the run ends with an empty array.
        AttemptStatus last = AttemptStatus::TimedOut;
        for (int i = 0; i < options.attemptsPerTtl; ++i) {
            // A stop request before any attempt discards the hops collected so far.
            if (stopped && stopped()) {
                KLOG_INFO("Poor traceroute asked to be stopped");
                return nlohmann::json::array();
            }
            AttemptOutcome outcome = attempt(address, length, ttl, options.wait);
            last = outcome.status;
            if (outcome.status == AttemptStatus::Fatal) {
                KLOG_ERROR("Poor traceroute encountered a fatal error");
                return nlohmann::json::array();
            }
            if (outcome.status == AttemptStatus::TimedOut) {
                break;
            }
            // Reached and Unreachable attempts both add their latency in whole milliseconds.
            latencies.push_back({{"latency", static_cast<double>(outcome.elapsed.count())}});
        }
        result.push_back({{"hop", ttl}, {"ip", "0.0.0.0"}, {"latencies", std::move(latencies)}});
        // Only the last attempt's status ends the run. With three attempts per hop limit,
        // Unreachable, Unreachable, Reached returns here, while Reached, Reached, Unreachable goes
        // on to the next hop limit.
        if (last == AttemptStatus::Reached) {
            return result;
        }
    }
    // Running out of hop limits without reaching the host also discards the collected hops.
    KLOG_ERROR("Poor traceroute went crazy and never reached the host");
    return nlohmann::json::array();
}

}  // namespace KestroPoorTraceroute
